#include "presentation/modules/code_entry/code_entry_view.h"

#include "core/localization/app_localization.h"
#include "features/auth/code_entry_bloc.h"
#include "presentation/app/route_names.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/gradient_background.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/code_entry/auth_top_bar.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/width_range.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nimbra {

namespace {
constexpr int kPageMargin = 20;
constexpr int kFormMaxWidth = 440;
}  // namespace

std::optional<QString> CodeEntryView::clipboardText() {
    const QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) return std::nullopt;
    const QString text = clipboard->text();
    if (text.isNull()) return std::nullopt;
    return text;
}

CodeEntryView::CodeEntryView(std::unique_ptr<CodeEntryBloc> bloc, const AppContext &context, QWidget *parent)
    : QWidget(parent), localization_(context.texts), bloc_(std::move(bloc)) {
    setObjectName(QStringLiteral("code_entry"));
    const auto tr = [this](const char *key) { return localization_->tr(QString::fromLatin1(key)); };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *background = new GradientBackground(Backdrop::planet, this);
    outer->addWidget(background);

    auto *column = new QVBoxLayout(background);
    column->setContentsMargins(kPageMargin, 14, kPageMargin, 0);
    column->setSpacing(0);
    column->addWidget(new AuthTopBar(tr("appTitle"), background));

    // The form sits low, under the planet, and scrolls when the window is too short.
    auto *scroll = new QScrollArea(background);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    column->addWidget(scroll, 1);

    auto *page = new QWidget(scroll);
    auto *pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(0, 0, 0, 24);
    pageColumn->addStretch(1);

    form_ = new QWidget(page);
    auto *formColumn = new QVBoxLayout(form_);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(8);
    auto *title = new TextLabel(tr("tg_code_title"), TextStyle::title, TextTone::primary, form_);
    title->setWordWrap(true);
    auto *subtitle = new TextLabel(tr("tg_code_subtitle"), TextStyle::body, TextTone::secondary, form_);
    subtitle->setWordWrap(true);
    field_ = new AppTextField(form_);
    field_->setPlaceholder(tr("tg_code_textfield_hint_text"));
    field_->setPasteText(tr("tg_code_paste_button_title"));
    field_->setPastesFromClipboard(false);  // the controller reads the clipboard
    activate_ = new AppButton(tr("tg_code_enter_button_title"), ButtonVariant::primary, form_);
    activate_->setLeadingIcon(Icon::rocket);
    activate_->setEnabled(false);
    field_->setObjectName(QStringLiteral("codeField"));
    activate_->setObjectName(QStringLiteral("activateButton"));
    formColumn->addWidget(title);
    formColumn->addWidget(subtitle);
    formColumn->addSpacing(8);
    formColumn->addWidget(field_);
    formColumn->addWidget(activate_);
    // The controls keep their height; the page scrolls instead of squeezing them.
    field_->setMinimumHeight(field_->sizeHint().height());
    activate_->setMinimumHeight(activate_->sizeHint().height());
    pageColumn->addWidget(form_);
    pageColumn_ = pageColumn;
    scroll->setWidget(page);
    setTabOrder(field_->lineEdit(), activate_);

    // Typing and the clear control (which empties the text) both arrive here.
    connect(field_, &AppTextField::textChanged, this, [this](const QString &text) {
        // The controller's code only matches the field once nothing typed is on its way:
        // typing back to that code while an earlier keystroke is queued must still be sent.
        if (text == bloc_->state().code && sentCodes_.isEmpty()) return;
        sentCodes_.append(text);
        bloc_->add(CodeChangedEvent{text});
    });
    connect(field_, &AppTextField::pasteRequested, this, [this] { bloc_->add(GetClipboardEvent{}); });
    connect(field_, &AppTextField::submitted, this, [this](const QString &text) {
        if (!text.trimmed().isEmpty()) submit();
    });
    connect(activate_, &QAbstractButton::clicked, this, [this] { submit(); });

    states_ = bloc_->stateChanges().listen([this](const CodeEntryState &state) { render(state); });
    effects_ = bloc_->sideEffects().listen([this, tr](const CodeEntrySideEffect &effect) {
        // Shown even by a page on its way out: the notice was taken and does not come again.
        if (std::holds_alternative<ShowStorageResetNotice>(effect)) {
            auto *notice = DialogFrame::information(window(), tr("secure_storage_reset_title"),
                                                    tr("secure_storage_reset_message"), tr("ok"));
            notice->setObjectName(QStringLiteral("storageResetNotice"));
            notice->open();
            return;
        }
        // Only the page on top leads on; a replaced page may linger until deleted.
        AppNavigator *navigator = AppNavigator::of(this);
        if (navigator && navigator->currentPage() != this) return;
        field_->lineEdit()->clearFocus();
        if (const auto *activation = std::get_if<NavigateToActivation>(&effect)) {
            if (navigator) navigator->pushReplacementNamed(routes::kActivation, activation->code);
        } else if (std::holds_alternative<ShowInvalidCodeNotificationSideEffect>(effect)) {
            ToastHost::forWindow(window())->postReplacing(
                Toast{ToastKind::error, tr("tg_code_invalid_dialog_title"), tr("tg_code_invalid_dialog_message")});
        }
    });
    render(bloc_->state());
}

CodeEntryView::~CodeEntryView() {
    states_ = {};
    effects_ = {};
    if (bloc_) bloc_->close();
}

void CodeEntryView::render(const CodeEntryState &state) {
    // The controller handles events after they are sent, so while someone types its
    // state trails the field: an echo of what was typed never replaces the text, only a
    // code from elsewhere (the clipboard, a deep link) does.
    if (field_->text() == state.code) {
        sentCodes_.clear();
    } else if (!sentCodes_.contains(state.code)) {
        sentCodes_.clear();
        field_->setText(state.code);
    }
    activate_->setEnabled(state.isSubmitEnabled());
}

void CodeEntryView::submit() {
    if (!bloc_->state().isSubmitEnabled()) return;
    field_->lineEdit()->clearFocus();
    bloc_->add(SubmitCodeEvent{});
}

void CodeEntryView::mousePressEvent(QMouseEvent *event) {
    // A click beside the field lets go of it.
    field_->lineEdit()->clearFocus();
    QWidget::mousePressEvent(event);
}

void CodeEntryView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Full width on phones; a readable column on wider windows.
    // Side margins centre the column, so the form keeps its height-for-width layout
    // (an aligned item would be sized from its plain size hint and clip wrapped text).
    const int available = width() - 2 * kPageMargin;
    const int formWidth = widthRangeFor(width()) >= WidthRange::tablet ? std::min(kFormMaxWidth, available) : available;
    const int side = std::max(0, (available - formWidth) / 2);
    pageColumn_->setContentsMargins(side, 0, side, 24);
}

}  // namespace nimbra

/*
 * Builds the feedback screen and binds it to a FeedbackBloc. Text changes, clicks and keys become
 * controller events, and the controller's states and side effects come back through render and the
 * effect handler. Each field follows the controller's state until the user types in it, and
 * filling_ keeps render's own writes from being sent back as events. The messenger card follows
 * the configuration in the application state when the context provides one. On destruction the
 * subscriptions are released before the controller is closed.
 */
#include "presentation/modules/feedback/feedback_view.h"

#include "core/localization/app_localization.h"
#include "domain/main_app_config.h"
#include "features/user_feedback/feedback_bloc.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/card.h"
#include "presentation/design_system/chevron_row.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/overlay.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/feedback/or_divider.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"
#include "presentation/theme/width_range.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

using namespace feedback_bloc;

namespace {
constexpr int kPageMargin = 20;
constexpr int kFormMaxWidth = 440;
}  // namespace

FeedbackView::FeedbackView(std::unique_ptr<FeedbackBloc> bloc, const AppContext &context, QWidget *parent)
    : QWidget(parent), localization_(context.texts), bloc_(std::move(bloc)) {
    setObjectName(QStringLiteral("feedbackView"));
    repaintOnThemeChange(this);

    auto *column = new QVBoxLayout(this);
    // The top margin and the spacing keep the app bar off the window edge and apart from the
    // scrolling form.
    column->setContentsMargins(0, tokens::space8, 0, 0);
    column->setSpacing(tokens::space8);

    // App bar.
    auto *bar = new QHBoxLayout();
    bar->setContentsMargins(tokens::space8, 0, tokens::space8, 0);
    bar->setSpacing(tokens::space4);
    auto *back = new IconButton(Icon::back, text("back"), this);
    back->setObjectName(QStringLiteral("feedbackBack"));
    connect(back, &QAbstractButton::clicked, this, [this] { bloc_->add(NavigateBackEvent{}); });
    bar->addWidget(back);
    auto *title = new TextLabel(text("feedback"), TextStyle::title, TextTone::primary, this);
    title->setObjectName(QStringLiteral("feedbackTitle"));
    // Eliding keeps a long translated title on one line beside the back button.
    title->setElided(true);
    bar->addWidget(title, 1);
    column->addLayout(bar);

    // The form scrolls when the window is too short for it.
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    column->addWidget(scroll, 1);
    auto *page = new QWidget(scroll);
    pageColumn_ = new QVBoxLayout(page);
    // The side margins set here are replaced in resizeEvent as soon as the view gets its size.
    pageColumn_->setContentsMargins(kPageMargin, tokens::space8, kPageMargin, tokens::space24);
    pageColumn_->setSpacing(tokens::space4);

    // Each call adds a caption, its field and a gap below, in that order, and returns the field so
    // the caller can keep it.
    const auto addField = [&](const char *key, const char *objectName) {
        auto *label = new TextLabel(text(key), TextStyle::label, TextTone::secondary, page);
        // The extra indent lines the caption up with the field's visible edge, which sits inside
        // its focus margin.
        label->setContentsMargins(tokens::focusMargin + 4, 0, 0, 0);
        auto *field = new AppTextField(page);
        field->setObjectName(QLatin1String(objectName));
        field->lineEdit()->setAccessibleName(text(key));
        field->setMinimumHeight(field->sizeHint().height());
        // With the line edit as buddy, the caption's shortcut moves the keyboard into the field.
        label->setBuddy(field->lineEdit());
        pageColumn_->addWidget(label);
        pageColumn_->addWidget(field);
        pageColumn_->addSpacing(tokens::space8);
        return field;
    };
    name_ = addField("name", "feedbackName");
    email_ = addField("email", "feedbackEmail");
    email_->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    message_ = addField("message_text", "feedbackMessage");

    send_ = new AppButton(text("send"), ButtonVariant::primary, page);
    send_->setObjectName(QStringLiteral("feedbackSend"));
    send_->setMinimumHeight(send_->sizeHint().height());
    pageColumn_->addSpacing(tokens::space8);
    pageColumn_->addWidget(send_);

    // The divider and the card below are shown or hidden together by showMessengers.
    or_ = new OrDivider(text("or"), page);
    or_->setObjectName(QStringLiteral("feedbackOr"));
    pageColumn_->addSpacing(tokens::space12);
    pageColumn_->addWidget(or_);
    pageColumn_->addSpacing(tokens::space12);
    auto *card = new Card(page);
    card->setContentsMargins(4, 4, 4, 4);
    auto *rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Every messenger row gets the same support icon; only the caption and the object name differ.
    const auto addMessenger = [&](const char *key, const char *objectName) {
        auto *row = new ChevronRow(text(key), card);
        row->setObjectName(QLatin1String(objectName));
        row->setLeadingIcon(Icon::support);
        rows->addWidget(row);
        return row;
    };
    whatsApp_ = addMessenger("whatsapp", "feedbackWhatsApp");
    telegram_ = addMessenger("telegram", "feedbackTelegram");
    messengers_ = card;
    // In line with the fields' and the button's visible edges, inside their focus margins.
    auto *cardRow = new QHBoxLayout();
    cardRow->setContentsMargins(tokens::focusMargin, 0, tokens::focusMargin, 0);
    cardRow->addWidget(card);
    pageColumn_->addLayout(cardRow);
    pageColumn_->addStretch(1);
    scroll->setWidget(page);

    // The tab chain runs name, address, message, send, then the two messenger rows, matching the
    // order they are laid out in.
    setTabOrder(name_->lineEdit(), email_->lineEdit());
    setTabOrder(email_->lineEdit(), message_->lineEdit());
    setTabOrder(message_->lineEdit(), send_);
    setTabOrder(send_, whatsApp_);
    setTabOrder(whatsApp_, telegram_);

    // Every change goes to the controller; one the controller brought in does not go back.
    const auto follow = [this](AppTextField *field, bool &typed, auto makeEvent) {
        // typed is a reference to one of the member flags, so it stays valid for as long as the
        // view lives. Once set, render stops writing that field, which keeps user input from being
        // overwritten by a state that is still catching up.
        connect(field, &AppTextField::textChanged, this, [this, &typed, makeEvent](const QString &text) {
            // render sets filling_ around its own setText calls, so text the controller brought in
            // is neither sent back nor counted as typing.
            if (filling_) return;
            typed = true;
            bloc_->add(makeEvent(text));
        });
    };
    follow(name_, nameTyped_, [](const QString &text) { return FeedbackEvent(NameChangedEvent{text}); });
    follow(email_, emailTyped_, [](const QString &text) { return FeedbackEvent(EmailChangedEvent{text}); });
    follow(message_, messageTyped_, [](const QString &text) { return FeedbackEvent(MessageChangedEvent{text}); });
    // Enter moves on: name, address, message, then the send button.
    connect(name_, &AppTextField::submitted, this, [this] { email_->lineEdit()->setFocus(Qt::TabFocusReason); });
    connect(email_, &AppTextField::submitted, this, [this] { message_->lineEdit()->setFocus(Qt::TabFocusReason); });
    connect(message_, &AppTextField::submitted, this, [this] { send_->setFocus(Qt::TabFocusReason); });
    connect(send_, &QAbstractButton::clicked, this, [this] { send(); });
    connect(whatsApp_, &QAbstractButton::clicked, this, [this] { bloc_->add(WhatsAppTappedEvent{}); });
    connect(telegram_, &QAbstractButton::clicked, this, [this] { bloc_->add(TelegramTappedEvent{}); });

    // The current configuration is applied first and later changes are followed. Without an
    // application state, both messenger rows, the divider and the card stay hidden.
    if (const std::shared_ptr<AppStateSource> &app = context.appState) {
        showMessengers(app->state().mainAppConfig);
        appStates_ = app->stateChanges().listen([this](const AppState &state) { showMessengers(state.mainAppConfig); });
    } else {
        showMessengers(std::nullopt);
    }

    states_ = bloc_->stateChanges().listen([this](const FeedbackState &state) { render(state); });
    effects_ = bloc_->sideEffects().listen([this](const FeedbackSideEffect &effect) {
        // Each alert is given translation keys, which showAlert looks up itself.
        if (std::holds_alternative<ShowInvalidFormDialog>(effect)) {
            showAlert(QStringLiteral("invalid_form_dialog_title"), QStringLiteral("invalid_form_dialog_text"));
        } else if (std::holds_alternative<ShowFeedbackSendErrorDialog>(effect)) {
            showAlert(QStringLiteral("feedback_dialog_error_title"), QStringLiteral("feedback_dialog_error_text"));
        } else if (std::holds_alternative<ShowFeedbackSendSuccessToast>(effect)) {
            // postReplacing is given an empty second line, so the success toast shows only its
            // title.
            ToastHost::forWindow(window())->postReplacing(
                Toast{ToastKind::success, text("feedback_sent_success_toast"), QString()});
        } else if (std::holds_alternative<ClearTextFields>(effect)) {
            clearFields();
        } else if (std::holds_alternative<NavigateBack>(effect)) {
            // Only the page on top leaves; a page on its way out may still linger.
            AppNavigator *navigator = AppNavigator::of(this);
            // canPop stops a pop when this is the only page. The currentPage check ignores an
            // effect that reaches a page that has already been replaced.
            if (navigator && navigator->currentPage() == this && navigator->canPop()) navigator->pop();
        }
    });
    // The first state is drawn at once rather than waiting for the controller's next change.
    render(bloc_->state());
    // Giving focus to the view puts it in the name field.
    setFocusProxy(name_);
}

// The three subscriptions are dropped before the controller is closed, and close is skipped when
// there is no controller.
FeedbackView::~FeedbackView() {
    states_ = {};
    effects_ = {};
    appStates_ = {};
    if (bloc_) bloc_->close();
}

// Each label, caption and toast text is looked up by key in the localization it was given, at the
// time it is asked for.
QString FeedbackView::text(const char *key) const { return localization_->tr(QString::fromLatin1(key)); }

// Only untyped fields take the state's texts. The error text and the busy state are applied on
// every state.
void FeedbackView::render(const FeedbackState &state) {
    filling_ = true;
    if (!nameTyped_) name_->setText(state.name);
    if (!emailTyped_) email_->setText(state.email);
    if (!messageTyped_) message_->setText(state.message);
    filling_ = false;
    email_->setErrorText(state.errorEmail ? text("feedback_email_error") : QString());
    // A rejected address takes the keyboard, so it can be put right at once.
    if (state.errorEmail && !showsEmailError_) email_->lineEdit()->setFocus(Qt::OtherFocusReason);
    showsEmailError_ = state.errorEmail;
    send_->setBusy(state.isLoading);
}

void FeedbackView::showMessengers(const std::optional<MainAppConfig> &config) {
    bool telegram = false;
    bool whatsApp = false;
    if (config) {
        // Both flags are built up across the whole list, so duplicate entries or an unknown
        // messenger type change nothing.
        for (const Messenger &messenger : config->feedbackConfig.messengers()) {
            telegram = telegram || messenger.type == MessengerType::telegram;
            whatsApp = whatsApp || messenger.type == MessengerType::whatsapp;
        }
    }
    whatsApp_->setVisible(whatsApp);
    // The WhatsApp row sits above the Telegram row, so its divider appears only when both rows are
    // shown.
    whatsApp_->setShowsDivider(whatsApp && telegram);
    telegram_->setVisible(telegram);
    or_->setVisible(telegram || whatsApp);
    messengers_->setVisible(telegram || whatsApp);
}

// The box is opened without blocking, is window-modal and deletes itself on close. OK is both the
// default and the escape button, so Enter and Esc each dismiss it.
void FeedbackView::showAlert(const QString &titleKey, const QString &textKey) {
    auto *box = new QMessageBox(QMessageBox::Warning, localization_->tr(titleKey), localization_->tr(textKey),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("feedbackAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *ok = box->addButton(text("ok"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->open();
}

// filling_ is false here, so any textChanged these emit goes through the handlers set up with
// follow, marking the field as typed and sending an empty text.
void FeedbackView::clearFields() {
    // Sent like typing, so the controller's texts empty too.
    for (AppTextField *field : {name_, email_, message_}) field->setText(QString());
}

void FeedbackView::send() {
    // While a send is running, a further click adds no second SendFeedbackEvent.
    if (bloc_->state().isLoading) return;
    bloc_->add(SendFeedbackEvent{});
}

void FeedbackView::keyPressEvent(QKeyEvent *event) {
    // Esc and the platform's back key close what floats on top, then leave the screen.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        // The event is accepted either way, so Esc never reaches the parent once this view has it.
        if (!Overlay::closeTopmostIn(window())) bloc_->add(NavigateBackEvent{});
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FeedbackView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The whole rectangle is filled with the theme background on each paint, so a theme change
    // shows at the next repaint.
    painter.fillRect(rect(), themeColors().background);
}

void FeedbackView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Full width on phones; a readable column, centred, on wider windows.
    const int available = width() - 2 * kPageMargin;
    const int formWidth = widthRangeFor(width()) >= WidthRange::tablet ? std::min(kFormMaxWidth, available) : available;
    // kPageMargin is added back because these margins replace the page's own. If 1000 px counts as
    // tablet or wider, available is 960, the form is 440 and side is 20 + 260 = 280. At 400 px on
    // a phone, side stays 20.
    const int side = kPageMargin + std::max(0, (available - formWidth) / 2);
    pageColumn_->setContentsMargins(side, tokens::space8, side, tokens::space24);
}

}  // namespace nimbra

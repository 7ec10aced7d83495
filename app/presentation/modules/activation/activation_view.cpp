/*
 * Shows activation progress in a card: a title, a percentage, a progress bar and, on error, a
 * subtitle with website and retry buttons. The view owns an ActivationBloc. Button clicks become
 * bloc events, each state goes to render, and side effects replace the route or open a URL. render
 * decides the text and which widgets are visible from the status. The destructor drops both
 * subscriptions before closing the bloc.
 */
#include "presentation/modules/activation/activation_view.h"

#include "core/localization/app_localization.h"
#include "features/auth/activation_bloc.h"
#include "presentation/app/route_names.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/card.h"
#include "presentation/design_system/gradient_background.h"
#include "presentation/design_system/icons.h"
#include "presentation/design_system/progress_bar.h"
#include "presentation/design_system/text_label.h"
#include "presentation/modules/code_entry/auth_top_bar.h"
#include "presentation/modules/splash/url_launcher.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"
#include "presentation/theme/width_range.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace nimbra {

namespace {
constexpr int kPageMargin = 20;
constexpr int kBlockMaxWidth = 480;

// The check beside "100%" once the subscription is active.
class CheckMark final : public QWidget {
public:
    // CheckMark is a fixed 28 px square painted with the theme's success colour, and it repaints
    // on theme changes.
    explicit CheckMark(QWidget *parent) : QWidget(parent) {
        setFixedSize(28, 28);
        repaintOnThemeChange(this);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintIcon(painter, Icon::checkCircleFilled, QRectF(rect()), themeColors().success);
    }
};
}  // namespace

int ActivationView::percentFor(double progress) {
    // Progress is clamped to 0–1 and then rounded: 0.456 gives 46, 1.3 gives 100 and −0.2 gives 0.
    return static_cast<int>(std::lround(std::clamp(progress, 0.0, 1.0) * 100.0));
}

ActivationView::ActivationView(std::unique_ptr<ActivationBloc> bloc, const AppContext &context, QWidget *parent)
    : QWidget(parent), localization_(context.texts), bloc_(std::move(bloc)) {
    setObjectName(QStringLiteral("activation"));
    const auto tr = [this](const char *key) { return localization_->tr(QString::fromLatin1(key)); };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *background = new GradientBackground(Backdrop::activation, this);
    outer->addWidget(background);
    auto *column = new QVBoxLayout(background);
    column->setContentsMargins(kPageMargin, 14, kPageMargin, 28);
    column->setSpacing(0);
    column->addWidget(new AuthTopBar(tr("appTitle"), background));
    // The only stretch sits above the card, which pushes the card down to the page's bottom
    // margin.
    column->addStretch(1);

    block_ = new Card(background, CardStyle::elevated);
    auto *blockColumn = new QVBoxLayout(block_);
    blockColumn->setSpacing(10);
    title_ = new TextLabel(QString(), TextStyle::title, TextTone::primary, block_);
    title_->setWordWrap(true);
    title_->setObjectName(QStringLiteral("activationTitle"));
    subtitle_ = new TextLabel(tr("activation_error_subtitle"), TextStyle::body, TextTone::secondary, block_);
    subtitle_->setWordWrap(true);
    auto *percentRow = new QHBoxLayout();
    percentRow->setSpacing(8);
    check_ = new CheckMark(block_);
    percent_ = new TextLabel(QString(), TextStyle::display, TextTone::accent, block_);
    percent_->setObjectName(QStringLiteral("percent"));
    percentRow->addWidget(check_, 0, Qt::AlignVCenter);
    percentRow->addWidget(percent_, 0, Qt::AlignVCenter);
    percentRow->addStretch(1);
    progress_ = new ProgressBar(block_);
    website_ = new AppButton(tr("activation_go_to_website"), ButtonVariant::primary, block_);
    website_->setLeadingIcon(Icon::globe);
    retry_ = new AppButton(tr("activation_try_again"), ButtonVariant::text, block_);
    website_->setObjectName(QStringLiteral("activationWebsite"));
    retry_->setObjectName(QStringLiteral("activationRetry"));
    blockColumn->addWidget(title_);
    blockColumn->addWidget(subtitle_);
    blockColumn->addLayout(percentRow);
    blockColumn->addWidget(progress_);
    blockColumn->addSpacing(4);
    blockColumn->addWidget(website_);
    blockColumn->addWidget(retry_);
    // Left alignment keeps the layout from stretching the card, whose width resizeEvent sets.
    column->addWidget(block_, 0, Qt::AlignLeft);

    connect(website_, &QAbstractButton::clicked, this, [this] { bloc_->add(GoToWebsiteEvent{}); });
    connect(retry_, &QAbstractButton::clicked, this, [this] { bloc_->add(RetryActivationEvent{}); });
    // The subscription handle is stored so the destructor can end it; every new state is rendered.
    states_ = bloc_->stateChanges().listen([this](const ActivationState &state) { render(state); });
    effects_ = bloc_->sideEffects().listen([this](const ActivationSideEffect &effect) {
        // Only the page on top leads on; a replaced page may linger until deleted.
        AppNavigator *navigator = AppNavigator::of(this);
        // Without a navigator, the effect still runs: navigation is skipped, but a website effect
        // still opens its URL.
        if (navigator && navigator->currentPage() != this) return;
        if (std::holds_alternative<NavigateToHome>(effect)) {
            if (navigator) navigator->pushReplacementNamed(routes::kHome);
        } else if (std::holds_alternative<NavigateToCodeEntry>(effect)) {
            if (navigator) navigator->pushReplacementNamed(routes::kCodeEntry);
        } else if (const auto *website = std::get_if<OpenWebsite>(&effect)) {
            UrlLauncher::open(QUrl(website->url));
        }
    });
    // The current state is rendered once so the card is filled before any change arrives.
    render(bloc_->state());
}

ActivationView::~ActivationView() {
    // The subscriptions are released first, so closing the bloc cannot call back into a view that
    // is being destroyed.
    states_ = {};
    effects_ = {};
    if (bloc_) bloc_->close();
}

void ActivationView::render(const ActivationState &state) {
    const auto tr = [this](const char *key) { return localization_->tr(QString::fromLatin1(key)); };
    const bool loading = state.status == ActivationStatus::loading;
    const bool success = state.status == ActivationStatus::success;
    const bool error = state.status == ActivationStatus::error;
    // Any status other than loading or success gets the error title.
    title_->setText(loading ? tr("activation_loading_title")
                            : success ? tr("activation_success_title") : tr("activation_error_title"));
    subtitle_->setVisible(error);
    check_->setVisible(success);
    percent_->setVisible(!error);
    // Success always shows 100 %, whatever the reported progress.
    percent_->setText(QString::number(success ? 100 : percentFor(state.progress)) + QLatin1Char('%'));
    progress_->setVisible(!error);
    // The bar receives the raw, unclamped progress, or 1.0 on success.
    progress_->setValue(success ? 1.0 : state.progress);
    website_->setVisible(error);
    retry_->setVisible(error);
    // Focus moves to the website button only when neither button already has it, so a repeated
    // error render does not take focus away from retry.
    if (error && !website_->hasFocus() && !retry_->hasFocus()) website_->setFocus(Qt::OtherFocusReason);
}

void ActivationView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const int available = width() - 2 * kPageMargin;
    // At tablet widths and wider the card is min(480, width − 40); a 1000 px window gives 480.
    // Narrower ranges use the full width less the margins.
    block_->setFixedWidth(widthRangeFor(width()) >= WidthRange::tablet ? std::min(kBlockMaxWidth, available) : available);
}

}  // namespace nimbra

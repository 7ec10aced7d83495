/*
 * Shows the app icon on a themed background and reacts to the splash controller's side effects.
 * Navigation effects replace this page with home or code entry, an error effect opens a
 * window-modal alert, and a support effect opens its link. The subscription lives as long as the
 * view and is dropped in the destructor before the controller closes.
 */
#include "presentation/modules/splash/splash_view.h"

#include "core/localization/app_localization.h"
#include "features/splash/splash_bloc.h"
#include "presentation/app/route_names.h"
#include "presentation/design_system/app_icon.h"
#include "presentation/modules/splash/url_launcher.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"

#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

namespace {
constexpr int kIconSize = 160;
}

SplashView::SplashView(std::unique_ptr<SplashBloc> bloc, const AppContext &context, QWidget *parent)
    : QWidget(parent), localization_(context.texts), bloc_(std::move(bloc)) {
    setObjectName(QStringLiteral("splash"));
    repaintOnThemeChange(this);
    auto *layout = new QVBoxLayout(this);
    auto *icon = new AppIcon(kIconSize, this);
    icon->setFixedSize(kIconSize, kIconSize);
    layout->addWidget(icon, 0, Qt::AlignCenter);

    effects_ = bloc_->sideEffects().listen([this](const SplashSideEffect &effect) {
        // Only the page on top leads on; a replaced page may linger until deleted.
        AppNavigator *navigator = AppNavigator::of(this);
        // With no navigator the check passes, so the alert and link effects still work and only
        // the navigation is skipped.
        if (navigator && navigator->currentPage() != this) return;
        if (std::holds_alternative<NavigateToHome>(effect)) {
            if (navigator) navigator->pushReplacementNamed(routes::kHome);
        } else if (std::holds_alternative<NavigateToCodeEntry>(effect)) {
            if (navigator) navigator->pushReplacementNamed(routes::kCodeEntry);
        } else if (std::holds_alternative<ShowErrorDialog>(effect)) {
            showErrorDialog();
        } else if (const auto *support = std::get_if<OpenTelegramSupport>(&effect)) {
            UrlLauncher::open(QUrl(support->url));
        }
    });
}

SplashView::~SplashView() {
    // Unsubscribing first keeps the listener, which captures this, from running while the
    // controller closes.
    effects_ = {};
    if (bloc_) bloc_->close();
}

void SplashView::showErrorDialog() {
    // dialog_ is a QPointer and the box deletes itself on close, so it reads null again once the
    // alert is dismissed and a later error can open a new one.
    if (dialog_) return;
    auto *box = new QMessageBox(QMessageBox::Warning, localization_->tr(QStringLiteral("splash_error_title")),
                                localization_->tr(QStringLiteral("splash_error_text")), QMessageBox::NoButton, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Cancel has no handler: its reject role just closes the box, and Escape maps to it.
    QPushButton *cancel = box->addButton(localization_->tr(QStringLiteral("cancel")), QMessageBox::RejectRole);
    QPushButton *support = box->addButton(localization_->tr(QStringLiteral("contact_support")), QMessageBox::AcceptRole);
    box->setDefaultButton(support);
    box->setEscapeButton(cancel);
    // The splash stays behind the alert: without the service a new user can only ask
    // for help or start again later.
    connect(support, &QPushButton::clicked, this, [this] { bloc_->add(ContactSupportTappedEvent{}); });
    dialog_ = box;
    box->open();
}

void SplashView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), themeColors().background);
}

}  // namespace nimbra

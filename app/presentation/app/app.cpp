#include "presentation/app/app.h"

#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "di/service_registry.h"
#include "core/event_bus/event_bus.h"
#include "core/managers/analytics_manager.h"
#include "features/app/app_bloc.h"
#include "features/servers/servers_repository.h"
#include "features/srs_files/srs_files_service.h"
#include "features/srs_files/srs_update_service.h"
#include "features/subscription/subscription_use_case.h"
#include "features/vpn_connection/vpn_manager.h"
#include "presentation/app/system_color_scheme.h"
#include "presentation/app/system_theme.h"
#include "presentation/app/close_request_handler.h"
#include "presentation/app/window_bounds_keeper.h"
#include "presentation/app/window_manager.h"
#include "presentation/app/window_reveal.h"
#include "core/event_bus_events/app_events.h"
#include "presentation/app/theme_listener.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"

#include <QCoro/QCoroSignal>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// The native confirmation before closing with the VPN on. A plain coroutine (its
// arguments live in its frame), so nothing it uses goes away while the dialog is up.
QCoro::Task<bool> askToClose(QPointer<QWidget> owner, std::shared_ptr<AppLocalization> texts) {
    // Not deleted on close: the wait below resumes through a queued call tied to the box,
    // and a deletion on close is posted before "finished", so the answer would never
    // come. The box goes once it is in.
    QPointer<QMessageBox> box = new QMessageBox(owner.data());
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(texts->tr(QStringLiteral("close_dialog_title")));
    box->setText(texts->tr(QStringLiteral("close_dialog_message")));
    QPushButton *yes = box->addButton(texts->tr(QStringLiteral("close_dialog_positive_button")), QMessageBox::AcceptRole);
    box->addButton(texts->tr(QStringLiteral("cancel")), QMessageBox::RejectRole);
    auto chosen = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [chosen, yes](QAbstractButton *button) {
        *chosen = button == yes;
    });
    box->open();
    auto finished = qCoro(box.data(), &QMessageBox::finished);
    co_await std::move(finished);
    if (box) box->deleteLater();
    co_return *chosen && !owner.isNull();
}

CloseRequestHandler::Confirm confirmClose(QPointer<QWidget> owner, std::shared_ptr<AppLocalization> texts) {
    return [owner, texts] { return askToClose(owner, texts); };
}

}  // namespace

App::App(ServiceRegistry &registry, AbstractWindowManager *window, AppTheme initialTheme, QWidget *parent)
    : QWidget(parent), initialTheme_(std::move(initialTheme)) {
    setObjectName(QStringLiteral("app"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    bounds_ = std::make_unique<WindowBoundsKeeper>(window, registry.get<Preferences>(), registry.get<Scheduler>());
    close_ = std::make_unique<CloseRequestHandler>(CloseRequestHandler::Dependencies{
        window, bounds_.get(), registry.get<AbstractVpnManager>(), registry.get<Logger>(), registry.get<Scheduler>(),
        confirmClose(QPointer<QWidget>(this), registry.get<AppLocalization>())});
    window->setPreventClose(true);

    AppBlocInputs inputs;
    inputs.initialTheme = ThemeSelection{initialTheme_.type,
                                         initialTheme_.colors == AppColors::light() ? ColorSet::light : ColorSet::dark};
    inputs.systemIsDark = [] { return systemIsDark(); };
    bloc_ = std::make_unique<AppBloc>(registry.get<AbstractAnalyticsManager>(), registry.get<EventBus>(),
                                      registry.get<Logger>(), registry.get<Preferences>(),
                                      registry.get<AbstractServersRepository>(), registry.get<AbstractSrsFilesService>(),
                                      registry.get<AbstractSrsUpdateService>(),
                                      registry.get<AbstractSubscriptionUseCase>(), registry.get<AbstractVpnManager>(),
                                      registry.get<Scheduler>(), std::move(inputs));
    // The controller starts its own bring-up when created; a second one would set up the
    // core twice and clear the system proxy again under a connection already starting.

    theme_ = std::make_unique<ThemeController>(*registry.get<Scheduler>(), initialTheme_);
    theme_->makeCurrent();
    // The controller's theme becomes the colours in use, animated over 200 ms.
    stateSubscription_ = bloc_->stateChanges().listen([this](const AppState &state) {
        const AppTheme wanted{state.theme.type,
                              state.theme.colors == ColorSet::light ? AppColors::light() : AppColors::dark()};
        if (!(theme_->theme() == wanted)) theme_->setTheme(wanted);
    });
    themeListener_ = new ThemeListener(
        [this] { return bloc_->state().theme.type == ThemeType::auto_; },
        [this](bool dark) { bloc_->add(app_bloc::SelectThemeEvent{dark ? ThemeType::dark : ThemeType::light, true}); },
        SystemColorScheme::instance(), this);
    auto bus = registry.get<EventBus>();
    lifecycle_ = new AppLifecycleObserver([bus] { bus->fire(OnResumeLifecycleEvent{}); },
                                          [bus] { bus->fire(OnPauseLifecycleEvent{}); }, this);

    auto texts = registry.get<AppLocalization>();
    localeSubscription_ = texts->localeChanges().listen([this, texts](const QString &) {
        if (QWidget *top = this->window()) top->setWindowTitle(texts->tr(QStringLiteral("appTitle")));
    });

    navigator_ = new AppNavigator(registry.get<AppRouter>(), this);
    layout->addWidget(navigator_);
    navigator_->pushNamed(QStringLiteral("/splash"));
    close_->listen(this);
}

App::~App() {
    // The controller goes before the widgets that listen to it.
    stateSubscription_.cancel();
    localeSubscription_.cancel();
}

void App::keepRevealer(std::unique_ptr<WindowRevealer> revealer) { revealer_ = std::move(revealer); }

}  // namespace nimbra

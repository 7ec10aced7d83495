/*
 * Reads the screens' dependencies out of the registry and bundles them into AppDependencies: the
 * shared context services, the controller factories, the connection manager and the notification
 * service. Each function resolves through get, so a missing registration throws Error at this
 * point. An asynchronous entry whose instance has not been created yet also throws here.
 */
#include "di/screen_dependencies.h"

#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/preferences.h"
#include "features/notifications/notification_service.h"
#include "features/vpn_connection/vpn_manager.h"

namespace nimbra {

AppContext appContextFrom(ServiceRegistry &registry) {
    AppContext context;
    context.logger = registry.get<Logger>();
    context.bus = registry.get<EventBus>();
    context.scheduler = registry.get<Scheduler>();
    context.analytics = registry.get<AbstractAnalyticsManager>();
    context.preferences = registry.get<Preferences>();
    context.texts = registry.get<AppLocalization>();
    return context;
}

ControllerFactories controllerFactoriesFrom(ServiceRegistry &registry) {
    ControllerFactories controllers;
    // Each factory is copied out of its registered pointer, so the bundle holds its own copy. The
    // template arguments must match the registration exactly, because the registry keys on the
    // exact type.
    controllers.app = *registry.get<BlocFactory<AppBloc, AppBlocInputs>>();
    controllers.splash = *registry.get<BlocFactory<SplashBloc>>();
    controllers.codeEntry = *registry.get<BlocFactory<CodeEntryBloc, CodeEntryBloc::ClipboardReader>>();
    controllers.activation = *registry.get<BlocFactory<ActivationBloc, QString>>();
    controllers.home = *registry.get<BlocFactory<HomeBloc>>();
    controllers.servers = *registry.get<BlocFactory<ServersBloc>>();
    controllers.feedback = *registry.get<BlocFactory<FeedbackBloc, FeedbackBloc::LinkOpener>>();
    return controllers;
}

AppDependencies appDependenciesFrom(ServiceRegistry &registry) {
    return AppDependencies{appContextFrom(registry), controllerFactoriesFrom(registry),
                           registry.get<AbstractVpnManager>(), registry.get<AbstractNotificationService>()};
}

}  // namespace nimbra

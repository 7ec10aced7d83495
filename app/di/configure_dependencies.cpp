/*
 * Fills the service registry at startup. Each service is registered as an eager singleton built on
 * the spot, as a lazy singleton built by its lambda on first request, or as a factory whose lambda
 * runs for each requester; the controller factories are added last. Most lambdas resolve their
 * dependencies only when they run, so their registration order does not matter among themselves.
 * The exceptions are the eager Preferences, which resolves the key-value store, the secure storage
 * and the clock at once, and the controller observer, which is awaited. The startup options are
 * read during this call and captured by value.
 */
#include "di/configure_dependencies.h"

#include "core/async/scheduler.h"
#include "core/bloc/bloc_factory.h"
#include "core/constants/app_paths.h"
#include "core/constants/build_settings.h"
#include "core/localization/app_localization.h"
#include "core/platform/start_arguments.h"
#include "core/platform/tun_rights.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/keychain_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "di/app_modules.h"
#include "core/utils/app_assets.h"
#include "features/app/app_bloc.h"
#include "features/auth/activation_bloc.h"
#include "features/auth/auth_services.h"
#include "features/auth/code_entry_bloc.h"
#include "features/home/home_bloc.h"
#include "features/servers/servers_bloc.h"
#include "features/splash/splash_bloc.h"
#include "features/black_list/black_list_repository.h"
#include "features/geosite/geo_site_repository.h"
#include "features/per_app_proxy/apps_repository.h"
#include "features/per_app_proxy/per_app_proxy_service.h"
#include "features/per_app_proxy/url_proxy_repository.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "features/srs_files/srs_files_service.h"
#include "features/system_proxy/system_proxy_service.h"
#include "features/vpn_config/vpn_config_repository.h"
#include "features/launch/launch_use_case.h"
#include "features/network_monitor/connectivity_service.h"
#include "features/network_monitor/network_monitor.h"
#include "features/notifications/notification_service.h"
#include "features/notifications/system_notifications.h"
#include "features/singbox/command_clients.h"
#include "features/singbox/singbox_service.h"
#include "features/srs_files/srs_update_service.h"
#include "features/timer/timer_control.h"
#include "features/timer/timer_factory.h"
#include "features/vpn_connection/vpn_manager.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/servers/ping_cache.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "features/user_feedback/feedback_bloc.h"
#include "features/user_feedback/email_composer.h"
#include "features/user_feedback/feedback_attachments.h"
#include "features/user_feedback/log_environment_source.h"
#include "features/user_feedback/user_feedback_use_case.h"

namespace nimbra {

namespace {

// The feedback use case over the core's log readers, the host's save dialog and the
// system's mail program; its version comes from the package information.
QCoro::Task<std::shared_ptr<AbstractUserFeedbackUseCase>> makeUserFeedbackUseCase(ServiceRegistry &r) {
    // Runs each time a feedback use case is requested, so the package information and the support
    // address are read then.
    const PackageInfo package = PackageInfo::fromVersion(projectVersion());
    co_return std::make_shared<UserFeedbackUseCase>(UserFeedbackUseCase::Dependencies{
        r.get<Logger>(), r.get<SingboxService>(), std::make_shared<SystemLogEnvironmentSource>(package),
        r.get<AbstractPlatformChannel>(), makeSystemEmailComposer(), r.get<Clock>(), r.get<AbstractSecureStorage>(),
        defaultFeedbackAttachmentsFolder(), buildSetting(BuildSetting::supportEmail)});
}

}  // namespace

QCoro::Task<> configureDependencies(ServiceRegistry &registry, DependencyOptions options) {
    const LoggerModule loggerModule;
    const EventBusModule eventBusModule;

    // Time first: every timer and "now" below goes through it.
    auto scheduler = std::make_shared<QtScheduler>();
    registry.registerSingleton<Scheduler>(scheduler);
    registry.registerSingleton<Clock>(std::make_shared<SystemClock>());

    // The key-value store and the secure storage behind the preferences.
    registry.registerSingleton<KeyValueStore>(std::make_shared<KeyValueStore>(AppPaths::preferencesFile()));
    // The options' choice is captured now, so which master key store gets built is fixed at
    // registration, even though the store is built on first request.
    registry.registerLazySingleton<AbstractMasterKeyStore>(
        [inMemory = options.inMemoryKeystore](ServiceRegistry &) -> std::shared_ptr<AbstractMasterKeyStore> {
            if (inMemory) return std::make_shared<InMemoryMasterKeyStore>();
            return std::make_shared<KeychainMasterKeyStore>(AppPaths::dataDir());
        });
    // Its first request comes right away, from the eager Preferences registration, and that
    // request also builds the master key store.
    registry.registerLazySingleton<AbstractSecureStorage>([](ServiceRegistry &r) {
        return std::make_shared<SecureStorage>(AppPaths::secureStorageFile(), r.get<AbstractMasterKeyStore>(), r.get<Clock>());
    });

    // Eager singletons.
    registry.registerSingleton<Preferences>(std::make_shared<Preferences>(
        registry.get<KeyValueStore>(), registry.get<AbstractSecureStorage>(), registry.get<Clock>()));

    // Lazy singletons: event bus, logger.
    registry.registerLazySingleton<EventBus>([eventBusModule](ServiceRegistry &) { return eventBusModule.eventBus(); });
    // Its first request comes from the observer awaited below.
    registry.registerLazySingleton<Logger>([loggerModule](ServiceRegistry &) { return loggerModule.logger(); });

    // The controller observer, awaited here so that every controller created from now
    // on reports its errors to the log.
    registry.registerLazySingletonAsync<BlocObserver>(
        [loggerModule](ServiceRegistry &r) { return loggerModule.blocObserver(r.get<Logger>()); });
    // Awaiting builds the observer now, which creates the logger and installs the observer
    // globally, so controllers made after this report their errors to that logger.
    co_await registry.getAsync<BlocObserver>();

    // From here on, factories run their lambda on each request and hand out a new instance each
    // time.
    registry.registerFactory<AbstractRemoteConfigUseCase>(
        [](ServiceRegistry &) { return std::make_shared<RemoteConfigUseCase>(); });
    registry.registerFactory<AbstractUrlProxyRepository>([](ServiceRegistry &r) {
        // Each instance gets its own AppAssets over the assets folder.
        return std::make_shared<UrlProxyRepository>(r.get<Preferences>(), AppAssets(AppPaths::assetsDir()));
    });
    registry.registerFactory<AbstractDecrypter>([](ServiceRegistry &) { return std::make_shared<Decrypter>(); });
    registry.registerFactory<AbstractBlackListRepository>([](ServiceRegistry &r) {
        return std::make_shared<BlackListRepository>(r.get<Preferences>(), AppAssets(AppPaths::assetsDir()));
    });
    // Each interceptor gets a decrypter of its own, because the decrypter is a factory too.
    registry.registerFactory<DecryptInterceptor>([](ServiceRegistry &r) {
        return std::make_shared<DecryptInterceptor>(r.get<AbstractDecrypter>(), r.get<Logger>());
    });

    // One analytics manager, shared by the notification services and the controllers.
    registry.registerLazySingleton<AbstractAnalyticsManager>(
        [](ServiceRegistry &r) { return std::make_shared<AnalyticsManager>(r.get<Logger>()); });

    // A new instance per requester; the server list and the status cache they share
    // are process-wide.
    registry.registerFactory<AbstractServersRepository>([](ServiceRegistry &r) {
        return std::make_shared<ServersRepository>(r.get<Preferences>(), r.get<Logger>());
    });
    // One delay cache for the process: the home screen and every servers list share it,
    // and results outlive the list that measured them.
    registry.registerLazySingleton<PingCache>([](ServiceRegistry &) { return std::make_shared<PingCache>(); });
    // Routing profiles, SRS files and geo sites are each one shared instance once they are first
    // requested.
    registry.registerLazySingleton<AbstractRoutingProfilesRepository>(
        [](ServiceRegistry &r) { return std::make_shared<RoutingProfilesRepository>(r.get<Preferences>()); });
    registry.registerLazySingleton<AbstractSrsFilesService>([](ServiceRegistry &r) {
        return std::make_shared<SrsFilesService>(r.get<Logger>(), AppAssets(AppPaths::assetsDir()));
    });
    registry.registerLazySingleton<AbstractGeoSiteRepository>([](ServiceRegistry &r) {
        return std::make_shared<GeoSiteRepository>(r.get<Preferences>(), r.get<EventBus>(), AppAssets(AppPaths::assetsDir()));
    });

    // Subscription repositories are made anew on each request, so each subscription use case gets
    // its own.
    registry.registerFactory<AbstractSubscriptionRepository>([](ServiceRegistry &r) {
        return std::make_shared<SubscriptionRepository>(r.get<Preferences>(), r.get<Logger>());
    });
    // The caller's platform channel when the options carry one, otherwise a detached one; either
    // way it is registered now, and every requester gets that same object.
    registry.registerSingleton<AbstractPlatformChannel>(
        options.platformChannel ? options.platformChannel : std::make_shared<DetachedPlatformChannel>());
    registry.registerFactory<AbstractAppsRepository>(
        [](ServiceRegistry &r) { return std::make_shared<AppsRepository>(r.get<AbstractPlatformChannel>()); });
    registry.registerFactory<AbstractSubscriptionUseCase>([](ServiceRegistry &r) {
        return std::make_shared<SubscriptionUseCase>(r.get<Logger>(), r.get<AbstractSubscriptionRepository>(),
                                                     r.get<Clock>());
    });

    registry.registerFactory<AbstractRegionService>(
        [](ServiceRegistry &r) { return std::make_shared<RegionService>(r.get<Logger>()); });
    registry.registerFactory<AbstractPerAppProxyService>([](ServiceRegistry &r) {
        return std::make_shared<PerAppProxyService>(r.get<Preferences>(), r.get<AbstractAppsRepository>());
    });
    registry.registerFactory<AbstractAuthRepository>([](ServiceRegistry &) { return std::make_shared<AuthRepository>(); });
    registry.registerFactory<AuthInterceptor>(
        [](ServiceRegistry &r) { return std::make_shared<AuthInterceptor>(r.get<AbstractSecureStorage>()); });
    registry.registerFactory<AbstractAuthUserUseCase>(
        [](ServiceRegistry &r) { return std::make_shared<AuthUseCase>(r.get<Logger>()); });

    // One system proxy service: the VPN config repositories and the VPN manager get the same
    // instance, which keeps its saved state in savedSystemProxyFile.
    registry.registerLazySingleton<AbstractSystemProxyService>([](ServiceRegistry &r) {
        return std::make_shared<SystemProxyService>(r.get<AbstractSecureStorage>(), r.get<Preferences>(), r.get<Logger>(),
                                                    r.get<AbstractPlatformChannel>(), AppPaths::savedSystemProxyFile());
    });
    // Each repository resolves new servers, black list and URL proxy repositories, since those are
    // factories, but shares the SRS, geo site and system proxy singletons; the last two fields
    // stay default-constructed.
    registry.registerFactory<AbstractVpnConfigRepository>([](ServiceRegistry &r) {
        return std::make_shared<VpnConfigRepository>(VpnConfigRepository::Dependencies{
            r.get<AbstractServersRepository>(), r.get<AbstractBlackListRepository>(), r.get<AbstractUrlProxyRepository>(),
            r.get<AbstractSrsFilesService>(), r.get<AbstractGeoSiteRepository>(), r.get<AbstractSystemProxyService>(),
            r.get<Preferences>(), r.get<AbstractSecureStorage>(), r.get<Logger>(), r.get<Clock>(),
            AppAssets(AppPaths::assetsDir()), {}, {}});
    });

    // The connection timer: one count-up control under the name the factory hands out.
    registry.registerLazySingleton<AbstractTimerControl>([](ServiceRegistry &r) {
        return std::make_shared<TimerControl>(r.get<EventBus>(), r.get<Preferences>(), r.get<Logger>(), r.get<Scheduler>());
    });
    // The unnamed registration above and this named one each build their own TimerControl, so they
    // are two separate controls when both are requested.
    registry.registerLazySingleton<AbstractTimerControl>(
        [](ServiceRegistry &r) {
            return std::make_shared<TimerControl>(r.get<EventBus>(), r.get<Preferences>(), r.get<Logger>(), r.get<Scheduler>());
        },
        QString::fromLatin1(TimerFactory::kNormalTimerName));
    // The factory is handed the control registered under kNormalTimerName.
    registry.registerLazySingleton<AbstractTimerFactory>([](ServiceRegistry &r) {
        return std::make_shared<TimerFactory>(r.get<AbstractTimerControl>(QString::fromLatin1(TimerFactory::kNormalTimerName)));
    });
    registry.registerFactory<AbstractLaunchUseCase>(
        [](ServiceRegistry &r) { return std::make_shared<LaunchUseCaseImpl>(r.get<Preferences>()); });
    // The monitor owns a connectivity service made just for it.
    registry.registerLazySingleton<AbstractNetworkMonitor>(
        [](ServiceRegistry &) { return std::make_shared<NetworkMonitor>(std::make_shared<QtConnectivityService>()); });
    // One notification facility for the process (on Windows it holds the notification
    // area's icon); the service around it is made anew for each requester.
    registry.registerLazySingleton<AbstractSystemNotifications>([](ServiceRegistry &) {
        return makeSystemNotifications(AppPaths::assetsDir() + QStringLiteral("/images/app_icon_light.svg"));
    });
    // Each notification service resolves the single analytics manager and the single system
    // notification facility.
    registry.registerFactory<AbstractNotificationService>([](ServiceRegistry &r) {
        return std::make_shared<NotificationService>(r.get<Logger>(), r.get<AbstractAnalyticsManager>(),
                                                     r.get<AbstractSystemNotifications>());
    });

    // The core and the tunnel.
    registry.registerFactory<AbstractCommandClientFactory>(
        [](ServiceRegistry &r) { return std::make_shared<CommandClientFactory>(r.get<Logger>(), r.get<Scheduler>()); });
    // One core service: its library path, data folder and command socket are fixed when it is
    // first built.
    registry.registerLazySingleton<SingboxService>([](ServiceRegistry &r) {
        return std::make_shared<FFISingboxService>(FFISingboxService::Dependencies{
            r.get<AbstractCommandClientFactory>(), r.get<Logger>(), r.get<Preferences>(), r.get<Scheduler>(),
            r.get<AbstractPlatformChannel>(), CoreLibrary::defaultPath(), AppPaths::dataDir(), commandSocket()});
    });
    // An asynchronous factory: each getAsync builds a new use case through
    // makeUserFeedbackUseCase.
    registry.registerFactoryAsync<AbstractUserFeedbackUseCase>(
        [](ServiceRegistry &r) { return makeUserFeedbackUseCase(r); });
    // Parsed once here; the connect flag and the whole arguments are captured by value below.
    const StartArguments start = StartArguments::parse(options.startArguments);
    registry.registerLazySingleton<AbstractVpnManager>([connect = start.connect](ServiceRegistry &r) {
        auto manager = std::make_shared<VpnManager>(VpnManager::Dependencies{
            r.get<SingboxService>(), r.get<AbstractTimerFactory>(), r.get<AbstractVpnConfigRepository>(),
            r.get<AbstractServersRepository>(), r.get<Preferences>(), r.get<AbstractSecureStorage>(),
            r.get<AbstractSystemProxyService>(), r.get<Logger>(), r.get<EventBus>(), r.get<Scheduler>()});
        // The connect request is issued when the manager is first built, not during this call, and
        // only when the start arguments asked for it.
        if (connect) manager->requestConnectAtStart();
        return manager;
    });
    // Whether the TUN mode lacks administrator rights, and the restart that gets them.
    registry.registerLazySingleton<AbstractTunRights>([start](ServiceRegistry &) { return makeTunRights(start); });
    registry.registerLazySingleton<AbstractSrsUpdateService>([](ServiceRegistry &r) {
        // Building the SRS update service builds the VPN manager too. The service then holds the
        // manager only weakly, so the status callback does not keep it alive and reports
        // Disconnected once it is gone.
        std::weak_ptr<AbstractVpnManager> vpn = r.get<AbstractVpnManager>();
        return std::make_shared<SrsUpdateService>(
            r.get<Preferences>(),
            [vpn] {
                const auto manager = vpn.lock();
                return manager ? manager->currentStatus() : ConnectionStatus::Disconnected;
            },
            r.get<EventBus>(), r.get<Logger>(), r.get<Clock>(), AppAssets(AppPaths::assetsDir()),
            SrsUpdateService::Options{SrsUpdateService::defaultBundleUrl(), {}, {}});
    });

    // The localisation layer remembers its language in the key-value store.
    registry.registerLazySingleton<AppLocalization>([](ServiceRegistry &r) {
        // Both lambdas hold the store's pointer, so the store lives as long as the locale memory;
        // the language is kept under the key "locale".
        auto store = r.get<KeyValueStore>();
        LocaleMemory memory{
            [store]() { return store->getString(QStringLiteral("locale")); },
            [store](QString locale) { return store->setString(QStringLiteral("locale"), std::move(locale)); },
        };
        auto logger = r.get<Logger>();
        return std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, AppPaths::assetsDir() + QStringLiteral("/translations")),
            std::move(memory));
    });

    // The controller factories resolve their services only when a controller is made, so
    // registering them after the services is enough.
    registerControllerFactories(registry);
}

void registerControllerFactories(ServiceRegistry &registry) {
    ServiceRegistry &r = registry;  // outlives every factory it holds
    // Each controller factory resolves its services when a controller is made, not here; AppBloc
    // also receives the caller's inputs.
    registry.registerSingleton(std::make_shared<BlocFactory<AppBloc, AppBlocInputs>>([&r](AppBlocInputs inputs) {
        return std::make_unique<AppBloc>(r.get<AbstractAnalyticsManager>(), r.get<EventBus>(), r.get<Logger>(),
                                         r.get<Preferences>(), r.get<AbstractServersRepository>(),
                                         r.get<AbstractSrsFilesService>(), r.get<AbstractSrsUpdateService>(),
                                         r.get<AbstractSubscriptionUseCase>(), r.get<AbstractVpnManager>(),
                                         r.get<Scheduler>(), std::move(inputs));
    }));
    // SplashBloc takes no inputs from its caller; all its services come from the registry.
    registry.registerSingleton(std::make_shared<BlocFactory<SplashBloc>>([&r] {
        return std::make_unique<SplashBloc>(SplashBloc::Dependencies{
            r.get<AbstractAnalyticsManager>(),
            r.get<AbstractAuthUserUseCase>(),
            r.get<EventBus>(),
            r.get<AbstractLaunchUseCase>(),
            r.get<AbstractRemoteConfigUseCase>(),
            r.get<AbstractServersRepository>(),
            r.get<AbstractSubscriptionRepository>(),
            r.get<AbstractSubscriptionUseCase>(),
        });
    }));
    // The clipboard reader is supplied by whoever asks for the controller.
    registry.registerSingleton(std::make_shared<BlocFactory<CodeEntryBloc, CodeEntryBloc::ClipboardReader>>(
        [&r](CodeEntryBloc::ClipboardReader clipboard) {
            return std::make_unique<CodeEntryBloc>(r.get<EventBus>(), r.get<Logger>(), std::move(clipboard),
                                                   r.get<Preferences>());
        }));
    // The activation code comes from the caller and is moved into the controller.
    registry.registerSingleton(std::make_shared<BlocFactory<ActivationBloc, QString>>([&r](QString code) {
        return std::make_unique<ActivationBloc>(r.get<AbstractAnalyticsManager>(), std::move(code), r.get<EventBus>(),
                                                r.get<Logger>(), r.get<AbstractSubscriptionRepository>(),
                                                r.get<AbstractSubscriptionUseCase>(), r.get<Scheduler>());
    }));
    registry.registerSingleton(std::make_shared<BlocFactory<HomeBloc>>([&r] {
        // Looked up once, so the manager handed to the controller is the one whose status seeds
        // it.
        auto vpn = r.get<AbstractVpnManager>();
        HomeBloc::Dependencies d;
        d.analytics = r.get<AbstractAnalyticsManager>();
        d.eventBus = r.get<EventBus>();
        d.logger = r.get<Logger>();
        d.preferences = r.get<Preferences>();
        d.serversRepository = r.get<AbstractServersRepository>();
        d.subscriptionRepository = r.get<AbstractSubscriptionRepository>();
        d.subscriptionUseCase = r.get<AbstractSubscriptionUseCase>();
        d.vpnManager = vpn;
        d.scheduler = r.get<Scheduler>();
        d.tunRights = r.get<AbstractTunRights>();
        // The cache is resolved when the controller is made; the callback merges the home screen's
        // pings into the cache the servers lists also read.
        d.shareServerPings = [cache = r.get<PingCache>()](const QMap<QString, PingResult> &pings) {
            cache->mergeExternal(pings);
        };
        // The status now is the application controller's too: both follow the manager.
        return std::make_unique<HomeBloc>(std::move(d), vpn->currentStatus());
    }));
    registry.registerSingleton(std::make_shared<BlocFactory<ServersBloc>>([&r] {
        // As with the home controller, one manager lookup supplies both the dependency and the
        // starting status.
        auto vpn = r.get<AbstractVpnManager>();
        return std::make_unique<ServersBloc>(
            ServersBloc::Dependencies{vpn, r.get<AbstractServersRepository>(), r.get<AbstractSubscriptionRepository>(),
                                      r.get<Preferences>(), r.get<EventBus>(), r.get<Logger>(),
                                      r.get<AbstractAnalyticsManager>(), r.get<Scheduler>(), r.get<PingCache>()},
            vpn->currentStatus());
    }));
    registry.registerSingleton(std::make_shared<BlocFactory<FeedbackBloc, FeedbackBloc::LinkOpener>>(
        [&r](FeedbackBloc::LinkOpener openLink) {
            // The use case is looked up only when a message goes out: the registry builds it
            // asynchronously, and a registry without one fails that send, not the screen.
            FeedbackBloc::UseCaseSource useCase = [&r] { return r.getAsync<AbstractUserFeedbackUseCase>(); };
            // The link opener comes from the caller; the support chat address is read when the
            // controller is made.
            return std::make_unique<FeedbackBloc>(
                FeedbackBloc::Dependencies{std::move(useCase), r.get<Preferences>(), r.get<AbstractAnalyticsManager>(),
                                           buildSetting(BuildSetting::supportChatUrl)},
                std::move(openLink));
        }));
}

}  // namespace nimbra

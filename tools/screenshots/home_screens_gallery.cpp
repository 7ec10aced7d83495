/*
 * Registers screenshot scenes of the home screen and of the servers panel, all driven by fixed
 * fixtures. These are fifteen VPN entries (one group plus fourteen servers), a delay per server
 * title, a subscription link and test doubles for the repositories and the VPN manager.
 * HomeSceneServices owns those doubles, a temporary storage directory and a manual scheduler, and
 * each screen takes ownership of its services by parenting. Virtual time moves only through
 * runFor, which steps the manual clock in 10 ms slices while pumping Qt events. Servers scenes
 * that act after showing find their panel by type and their scheduler by object name.
 */
#include "home_screens_gallery.h"

#include "core/async/scheduler.h"
#include "core/constants/app_paths.h"
#include "core/event_bus/event_bus.h"
#include "features/servers/servers_events.h"
#include "features/timer/timer_events.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "features/home/home_bloc.h"
#include "features/servers/ping_cache.h"
#include "features/servers/servers_bloc.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "features/vpn_connection/vpn_manager.h"
#include "home_doubles.h"
#include "presentation/app/app_context.h"
#include "presentation/modules/home/home_view.h"
#include "presentation/design_system/text_field.h"
#include "presentation/modules/servers/servers_panel.h"
#include "screenshot_runner.h"
#include "servers_doubles.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

namespace nimbra::screenshots {

namespace {

// Equals 1 073 741 824 bytes; the traffic figures in the gallery are multiples or fractions of it.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

// The id doubles as the entry's ip and is the value favourites are matched on here.
VpnConfiguration fixtureServer(const QString &id, const QString &code, const QString &title,
                               const QString &description = {}) {
    UserVpnConfiguration user;
    user.ip = id;
    user.region.countryCode = code;
    user.title = title;
    user.description = description;
    // The repository marks favourites; these two are the fixture's.
    user.isFavorite = id == QLatin1String("de-1") || id == QLatin1String("sg-1");
    // A single ss-type detail whose link carries the title after the '#'.
    user.configurations.append(
        VpnConfigurationDetails{QStringLiteral("ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#") + title, ProtocolType::ss});
    return VpnConfiguration(user);
}

QList<VpnConfiguration> fixtureServers() {
    // Index 0 is a group whose detail is a JSON outbound list naming three server titles rather
    // than a link. Index 1 is Helsinki and index 2 is Frankfurt, which the scenes pick by
    // position.
    UserVpnConfiguration group;
    group.ip = QStringLiteral("auto");
    group.region.countryCode = QStringLiteral("unknown");
    group.title = QStringLiteral("Auto · fastest");
    group.description = QStringLiteral("Picks the quickest server for you");
    group.configurations.append(VpnConfigurationDetails{
        QStringLiteral(R"({"type":"urltest","tag":"Auto","outbounds":["Helsinki","Frankfurt","Amsterdam"]})"),
        ProtocolType::ss});
    return {VpnConfiguration(group),
            fixtureServer("fi-1", "FI", "Helsinki", "Streaming · 10 Gbit/s"),
            fixtureServer("de-1", "DE", "Frankfurt", "Low latency"),
            fixtureServer("nl-1", "NL", "Amsterdam"),
            fixtureServer("us-1", "US", "New York", "Far away, still fast"),
            fixtureServer("jp-1", "JP", "Tokyo"),
            fixtureServer("gb-1", "GB", "London"),
            fixtureServer("tr-1", "TR", "Istanbul"),
            fixtureServer("se-1", "SE", "Stockholm", "Nordic backbone"),
            fixtureServer("pl-1", "PL", "Warsaw"),
            fixtureServer("es-1", "ES", "Madrid", "Good for Europe and Latin America"),
            fixtureServer("ca-1", "CA", "Toronto"),
            fixtureServer("sg-1", "SG", "Singapore", "Asia-Pacific hub"),
            fixtureServer("eu-1", "EU", "Europe · roaming", "Moves between EU locations"),
            fixtureServer("xx-1", "XX", "Lab server", "A country without a flag picture")};
}

// Delays of every level, as the servers list and the home badge read them.
QMap<QString, PingResult> fixturePings() {
    // Keyed by server title, not id, and the group entry has no key. The values are strings: most
    // are figures from tens to thousands, and they also include a zero and a non-numeric '---'.
    return {{"Helsinki", {"85", "http"}},  {"Frankfurt", {"42", "http"}}, {"Amsterdam", {"230", "http"}},
            {"New York", {"1250", "http"}}, {"Tokyo", {"---", "http"}},   {"London", {"640", "http"}},
            {"Istanbul", {"0", "http"}},  {"Stockholm", {"96", "http"}}, {"Warsaw", {"140", "http"}},
            {"Madrid", {"310", "http"}},   {"Toronto", {"880", "http"}},  {"Singapore", {"1800", "http"}},
            {"Europe · roaming", {"120", "http"}}, {"Lab server", {"55", "http"}}};
}

// Keeps a scene's services, storage and virtual clock alive as long as its screen.
class HomeSceneServices final : public QObject {
public:
    // When onboardingDone is set, home onboarding is stored as completed before any screen exists,
    // and events are pumped until the write is ready. The onboarding scene passes false and skips
    // the write.
    explicit HomeSceneServices(bool onboardingDone) {
        localization = std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, AppPaths::assetsDir() + QStringLiteral("/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
                         [](QString) -> QCoro::Task<> { co_return; }});
        auto init = localization->initialize(QStringLiteral("en-US"));
        preferences = std::make_shared<Preferences>(
            std::make_shared<KeyValueStore>(QDir(storage.path()).filePath(QStringLiteral("preferences.json"))),
            std::make_shared<SecureStorage>(QDir(storage.path()).filePath(QStringLiteral("secure.bin")),
                                            std::make_shared<InMemoryMasterKeyStore>()),
            scheduler);
        // Each call to fixtureServers builds a new list; the selected server is its index 1,
        // Helsinki.
        servers->all = fixtureServers();
        servers->selected = fixtureServers().at(1);
        subscription->url = QStringLiteral("https://sub.nimbra.example/s/demo");
        // The delay tests answer with the fixture's delays on the scene's virtual clock.
        vpn->results = fixturePings();
        vpn->pingDuration = Milliseconds(0);
        if (onboardingDone) {
            auto storing = preferences->setHomeOnboardingCompleted();
            while (!storing.isReady()) QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    }
    // Members are built in declaration order before the constructor body runs, so logger,
    // scheduler and storage exist when localization and preferences are made there.
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<AbstractAnalyticsManager> analytics = std::make_shared<AnalyticsManager>(logger);
    std::shared_ptr<test::home::FixedServersRepository> servers = std::make_shared<test::home::FixedServersRepository>();
    std::shared_ptr<test::FixedSubscriptionRepository> subscription = std::make_shared<test::FixedSubscriptionRepository>();
    std::shared_ptr<test::home::RecordingSubscriptionUseCase> account =
        std::make_shared<test::home::RecordingSubscriptionUseCase>();
    // A manager that never starts a tunnel: the scene sets the status it pictures.
    std::shared_ptr<test::PingVpnManager> vpn = std::make_shared<test::PingVpnManager>(scheduler);
    std::shared_ptr<PingCache> pingCache = std::make_shared<PingCache>();
    std::shared_ptr<AppLocalization> localization;
    // Declared before preferences, so it is destroyed after them and its files are removed only
    // once preferences are gone.
    QTemporaryDir storage;
    std::shared_ptr<Preferences> preferences;
};

// Pumps events, then steps the clock 10 ms, for t from 0 through ms inclusive. runFor(…, 100)
// makes 11 steps and advances 110 ms, and 600 makes 61 steps, or 610 ms. The final processEvents
// delivers what the last step queued.
void runFor(ManualScheduler &scheduler, qint64 ms) {
    for (qint64 t = 0; t <= ms; t += 10) {
        QCoreApplication::processEvents();
        scheduler.advance(Milliseconds(10));
    }
    QCoreApplication::processEvents();
}

// Brace lists in the gallery fill the fields in this order: status, timer, announce, expiry, used,
// limit. onboarding and pingTesting stay false unless set afterwards.
struct HomeScene {
    ConnectionStatus status = ConnectionStatus::Disconnected;
    // Empty means no timer tick is fired.
    QString timer;
    std::optional<QString> announce;
    std::optional<QDateTime> expiry;
    std::optional<qint64> used;
    std::optional<qint64> limit;
    // True builds the services without storing onboarding as completed.
    bool onboarding = false;
    bool pingTesting = false;
};

// What the scene's screens get besides their controller; the scene sets the application
// state itself.
AppContext sceneContext(const HomeSceneServices &services) {
    AppContext context;
    context.logger = services.logger;
    context.bus = services.bus;
    context.scheduler = services.scheduler;
    context.analytics = services.analytics;
    context.preferences = services.preferences;
    context.texts = services.localization;
    return context;
}

QWidget *homeScreen(const HomeScene &scene) {
    // Onboarding is stored as done unless the scene asks for it.
    auto *services = new HomeSceneServices(!scene.onboarding);
    // Set before the blocs are built, since the home bloc's manager and the docked panel both read
    // this status.
    services->vpn->status = scene.status;
    // The cache starts full, so the lists have delays before any ping event is fired.
    services->pingCache->mergeExternal(fixturePings());

    HomeBloc::Dependencies d;
    d.analytics = services->analytics;
    d.eventBus = services->bus;
    d.logger = services->logger;
    d.preferences = services->preferences;
    d.serversRepository = services->servers;
    d.subscriptionRepository = services->subscription;
    d.subscriptionUseCase = services->account;
    d.vpnManager = services->vpn;
    d.scheduler = services->scheduler;
    // Subscription checks never count as failed, and shared pings are dropped.
    d.subscriptionCheckFailed = [] { return false; };
    d.shareServerPings = [](const QMap<QString, PingResult> &) {};
    HomeView::Hooks hooks;
    hooks.openUrl = [](const QUrl &) {};
    // The hook keeps a raw pointer. The services become children of the view, so they last as long
    // as the view that calls the hook.
    HomeSceneServices *raw = services;
    hooks.makeDockedList = [raw](QWidget *parent) -> QWidget * {
        // Each call builds its own ServersBloc from the scene's services, then seeds the panel
        // with the scene status and Helsinki as the selected server.
        auto bloc = std::make_unique<ServersBloc>(
            ServersBloc::Dependencies{raw->vpn, raw->servers, raw->subscription, raw->preferences, raw->bus,
                                      raw->logger, raw->analytics, raw->scheduler, raw->pingCache},
            raw->vpn->status);
        auto *panel = new ServersPanel(std::move(bloc), sceneContext(*raw), false, parent);
        AppState app;
        app.connectionStatus = raw->vpn->status;
        app.selectedServer = fixtureServers().at(1);
        panel->setAppState(app);
        return panel;
    };
    auto *view = new HomeView(std::make_unique<HomeBloc>(std::move(d), scene.status), sceneContext(*services),
                              std::move(hooks));
    // From here the view owns the services and deletes them with itself.
    services->setParent(view);

    AppState app;
    app.connectionStatus = scene.status;
    app.subscriptionAnnounce = scene.announce;
    app.subscriptionExpireDate = scene.expiry;
    app.trafficUsedBytes = scene.used;
    app.trafficLimitBytes = scene.limit;
    app.selectedServer = fixtureServers().at(1);
    view->setAppState(app);
    // About 100 ms of virtual time (110 by runFor's stepping) settles the initial state before the
    // events below.
    runFor(*services->scheduler, 100);
    // The delays arrive over the bus as a ping update. The optional timer tick and ping tap
    // follow, and 600 more milliseconds let them all take effect.
    services->bus->fire(OnServersPingUpdated(fixturePings()));
    if (!scene.timer.isEmpty()) services->bus->fire(OnTimerTick(scene.timer));
    if (scene.pingTesting) view->bloc().add(home_bloc::PingSelectedServerTappedEvent{});
    runFor(*services->scheduler, 600);
    return view;
}

// Relative to the wall clock when the scene is built, so the days remaining read the same whenever
// the run happens.
QDateTime daysFromNow(int days) { return QDateTime::currentDateTime().addDays(days); }

// The "/servers" page: the panel with its back button, delays of every level and two
// favourites; `prepare` steps below show the search, the favourites tab and the sort sheet.
QWidget *serversScreen(ConnectionStatus status) {
    // Always with onboarding done; the selected server is index 2, Frankfurt, one of the two
    // favourites.
    auto *services = new HomeSceneServices(true);
    services->vpn->status = status;
    services->pingCache->mergeExternal(fixturePings());
    auto bloc = std::make_unique<ServersBloc>(
        ServersBloc::Dependencies{services->vpn, services->servers, services->subscription, services->preferences,
                                  services->bus, services->logger, services->analytics, services->scheduler,
                                  services->pingCache},
        status);
    auto *panel = new ServersPanel(std::move(bloc), sceneContext(*services), true);
    // The name is how sceneScheduler reaches these services from a later step. homeScreen sets no
    // name, so its scenes have no scheduler to find.
    services->setObjectName(QStringLiteral("sceneServices"));
    services->setParent(panel);
    AppState app;
    app.connectionStatus = status;
    app.selectedServer = fixtureServers().at(2);
    panel->setAppState(app);
    runFor(*services->scheduler, 600);
    return panel;
}

ManualScheduler *sceneScheduler(QWidget *window) {
    // The services object has no meta-object of its own, so it is found by name.
    auto *services = static_cast<HomeSceneServices *>(window->findChild<QObject *>(QStringLiteral("sceneServices")));
    // Yields nullptr when no child has the name, and the callers then skip the clock run.
    return services ? services->scheduler.get() : nullptr;
}

}  // namespace

void addHomeScreensGallery(ScreenshotRunner &runner) {
    const QString announce = QStringLiteral("Scheduled maintenance on Sunday 02:00–03:00 UTC. Connections may drop briefly.");
    runner.add({QStringLiteral("home_disconnected"),
                [=](const SceneContext &) {
                    // 46 × kGiB / 10 in integer arithmetic is 4 939 212 390 bytes, about 4.6 of a
                    // 5 GiB limit, with the announcement and an expiry three days out.
                    return homeScreen({ConnectionStatus::Disconnected, {}, announce, daysFromNow(3), 46 * kGiB / 10,
                                       5 * kGiB});
                },
                nullptr});
    runner.add({QStringLiteral("home_connecting"),
                [=](const SceneContext &) {
                    return homeScreen({ConnectionStatus::Connecting, {}, std::nullopt, daysFromNow(24), 12 * kGiB,
                                       100 * kGiB});
                },
                nullptr});
    runner.add({QStringLiteral("home_connected"),
                [=](const SceneContext &) {
                    // A fixed far-off expiry and no traffic limit; 3 × kGiB / 2 is 1.5 GiB used.
                    return homeScreen({ConnectionStatus::Connected, QStringLiteral("00:12:47"), announce,
                                       QDateTime(QDate(2099, 12, 31), QTime(0, 0)), 3 * kGiB / 2, std::nullopt});
                },
                nullptr});
    runner.add({QStringLiteral("home_traffic_used_up"),
                [=](const SceneContext &) {
                    // Used equals the limit, 5 GiB each.
                    return homeScreen({ConnectionStatus::Disconnected, {}, std::nullopt, daysFromNow(1), 5 * kGiB,
                                       5 * kGiB});
                },
                nullptr});
    runner.add({QStringLiteral("home_side_menu"),
                [=](const SceneContext &) {
                    return homeScreen({ConnectionStatus::Connected, QStringLiteral("01:02:03"), std::nullopt,
                                       daysFromNow(40), kGiB, 50 * kGiB});
                },
                [](QWidget *window, const SceneContext &) {
                    // The side menu is opened on the built screen, and no clock run follows.
                    if (auto *view = window->findChild<HomeView *>()) view->openSideMenu();
                }});
    runner.add({QStringLiteral("servers_list"),
                [](const SceneContext &) { return serversScreen(ConnectionStatus::Disconnected); }, nullptr});
    runner.add({QStringLiteral("servers_search"),
                [](const SceneContext &) { return serversScreen(ConnectionStatus::Connected); },
                [](QWidget *window, const SceneContext &context) {
                    auto *panel = window->findChild<ServersPanel *>();
                    if (!panel) return context.fail(QStringLiteral("no servers panel"));
                    // The search text is set directly on the field; the clock then runs 600 ms so
                    // the panel can act on it.
                    panel->searchField()->setText(QStringLiteral("an"));
                    if (ManualScheduler *scheduler = sceneScheduler(window)) runFor(*scheduler, 600);
                }});
    runner.add({QStringLiteral("servers_favorites"),
                [](const SceneContext &) { return serversScreen(ConnectionStatus::Disconnected); },
                [](QWidget *window, const SceneContext &context) {
                    auto *panel = window->findChild<ServersPanel *>();
                    if (!panel) return context.fail(QStringLiteral("no servers panel"));
                    // The tab is switched programmatically rather than by a click.
                    panel->setCurrentTab(ServersPanel::Tab::favorites);
                    if (ManualScheduler *scheduler = sceneScheduler(window)) runFor(*scheduler, 600);
                }});
    runner.add({QStringLiteral("servers_sort_sheet"),
                [](const SceneContext &) { return serversScreen(ConnectionStatus::Disconnected); },
                [](QWidget *window, const SceneContext &context) {
                    auto *panel = window->findChild<ServersPanel *>();
                    // A false return from openSortSheet fails the scene, the same as a missing
                    // panel.
                    if (!panel || !panel->openSortSheet()) return context.fail(QStringLiteral("no sort sheet"));
                    if (ManualScheduler *scheduler = sceneScheduler(window)) runFor(*scheduler, 600);
                }});
    runner.add({QStringLiteral("home_onboarding"),
                [=](const SceneContext &) {
                    // Six fields are given in brace order and onboarding is set afterwards, so the
                    // services skip storing onboarding as completed.
                    HomeScene scene{ConnectionStatus::Disconnected, {}, std::nullopt, daysFromNow(30), kGiB, 50 * kGiB};
                    scene.onboarding = true;
                    return homeScreen(scene);
                },
                nullptr});
}

}  // namespace nimbra::screenshots

/*
 * Tests the home screen's formatting and layout rules directly, then a HomeView built over a real
 * HomeBloc whose services are recording or fixed doubles. The fixture's open() assembles the
 * controller's dependencies and the screen's context and hooks, shows the window and waits until
 * the server lookup has run. The tests then feed the screen through the app-state signal or the
 * event bus. settle() advances virtual time, runs events and flushes deferred deletions before
 * each check.
 */
#include "core/constants/app_paths.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "features/servers/servers_events.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/home/home_bloc.h"
#include "features/subscription/subscription_repository.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/art.h"
#include "presentation/design_system/bottom_sheet.h"
#include "presentation/design_system/connect_button.h"
#include "presentation/design_system/delay_badge.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/home/home_formatting.h"
#include "presentation/modules/home/home_layout.h"
#include "presentation/modules/home/home_view.h"
#include "presentation/modules/home/home_widgets.h"
#include "presentation/modules/home/start_error_dialog.h"
#include "presentation/theme/theme_controller.h"
#include "home_doubles.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "recording_vpn_manager.h"
#include "test_support.h"
#include "tun_rights_doubles.h"

#include <QApplication>
#include <QBuffer>
#include <QTest>

using namespace nimbra;
using namespace nimbra::test::home;
using namespace std::chrono_literals;

namespace {

// One binary gigabyte; the traffic texts below show such amounts as "GB" with one decimal.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

TEST(HomeFormattingTest, ExpiryTrafficAndSizesFollowTheirRules) {
    // The translation returns each key unchanged, so the expected texts are the keys themselves.
    const Translate tr = [](const QString &key) { return key; };
    // No expiry gives an empty text, and a date far in the future counts as unlimited. Any other
    // date shows the day, the month as a "month_N" key, then the year.
    EXPECT_EQ(HomeFormatting::expiryText(std::nullopt, tr), QString());
    EXPECT_EQ(HomeFormatting::expiryText(QDateTime(QDate(2099, 12, 31), QTime(0, 0)), tr),
              QStringLiteral("subscription_card_unlimited"));
    EXPECT_EQ(HomeFormatting::expiryText(QDateTime(QDate(2026, 3, 5), QTime(12, 0)), tr), QStringLiteral("5 month_3 2026"));
    EXPECT_EQ(HomeFormatting::expiryText(QDateTime(QDate(2027, 12, 31), QTime(23, 0)), tr),
              QStringLiteral("31 month_12 2027"));

    struct Traffic {
        std::optional<qint64> used, limit;
        QString text;
        bool exhausted;
    };
    // A limit of 0 or none means unlimited, shown as ∞ and never exhausted. Otherwise usage at or
    // above the limit is exhausted, and a missing usage counts as 0.0.
    const Traffic traffic[] = {
        {5 * kGiB, 0, QStringLiteral("∞"), false},
        {5 * kGiB, std::nullopt, QStringLiteral("∞"), false},
        {5 * kGiB, 5 * kGiB, QStringLiteral("5.0 / 5.0 GB"), true},
        {6 * kGiB, 5 * kGiB, QStringLiteral("6.0 / 5.0 GB"), true},
        {kGiB * 3 / 2, 50 * kGiB, QStringLiteral("1.5 / 50.0 GB"), false},
        {std::nullopt, 10 * kGiB, QStringLiteral("0.0 / 10.0 GB"), false},
    };
    for (const Traffic &t : traffic) {
        EXPECT_EQ(HomeFormatting::trafficText(t.used, t.limit), t.text);
        EXPECT_EQ(HomeFormatting::trafficExhausted(t.used, t.limit), t.exhausted) << t.text.toStdString();
    }

    // Below 100 of a unit the figure stays in that unit, and bytes have no decimals. From 100 it
    // moves to the next unit in tenths, so 100 bytes is 0.1 KB, 99 KiB is 99.0 KB and 200 GiB is
    // 0.2 TB.
    EXPECT_EQ(VpnStatsFormatter::formatDataSize(0), QStringLiteral("0 B"));
    EXPECT_EQ(VpnStatsFormatter::formatDataSize(99), QStringLiteral("99 B"));
    EXPECT_EQ(VpnStatsFormatter::formatDataSize(100), QStringLiteral("0.1 KB"));
    EXPECT_EQ(VpnStatsFormatter::formatDataSize(100 * 1024), QStringLiteral("0.1 MB"));
    EXPECT_EQ(VpnStatsFormatter::formatDataSize(99 * 1024), QStringLiteral("99.0 KB"));
    EXPECT_EQ(VpnStatsFormatter::formatDataSize(200 * kGiB), QStringLiteral("0.2 TB"));
    // Speeds use the same units with a "/S" suffix: 3 MiB per second reads "3.0 MB/S".
    EXPECT_EQ(VpnStatsFormatter::formatSpeed(50), QStringLiteral("50 B/S"));
    EXPECT_EQ(VpnStatsFormatter::formatSpeed(3 * 1024 * 1024), QStringLiteral("3.0 MB/S"));

    const QString en = QStringLiteral("en-US");
    UserVpnConfiguration user;
    // With nothing set, or with a code that names no country, the name is the "earth" key. A known
    // code gives the country's name in the given locale; a stored country name overrides that, and
    // a title overrides both.
    EXPECT_EQ(HomeFormatting::serverName(VpnConfiguration(user), tr, en), QStringLiteral("earth"));
    user.region.countryCode = QStringLiteral("ZZ");
    EXPECT_EQ(HomeFormatting::serverName(VpnConfiguration(user), tr, en), QStringLiteral("earth")) << "unknown code";
    user.region.countryCode = QStringLiteral("de");
    EXPECT_EQ(HomeFormatting::serverName(VpnConfiguration(user), tr, en), QStringLiteral("Germany"));
    user.countryName = QStringLiteral("Deutschland");
    EXPECT_EQ(HomeFormatting::serverName(VpnConfiguration(user), tr, en), QStringLiteral("Deutschland"));
    user.title = QStringLiteral("Frankfurt #2");
    EXPECT_EQ(HomeFormatting::serverName(VpnConfiguration(user), tr, en), QStringLiteral("Frankfurt #2"));
}

TEST(HomeLayoutRules, DockWidthScaleAndStartErrorCodes) {
    // The list gets the width times the fraction, rounded, kept at least 370 and at most the width
    // minus 327, and 370 wins when those bounds cross. For example, 1000 × 0.9 = 900 is cut to
    // 673, while 600 × 0.9 = 540 would be cut to 273 but is raised to 370.
    EXPECT_EQ(HomeDock::dockedListWidth(1280, 0.5), 640);
    EXPECT_EQ(HomeDock::dockedListWidth(801, 0.1), 370) << "never narrower than 370";
    EXPECT_EQ(HomeDock::dockedListWidth(1000, 0.9), 673) << "327 always stay for the home content";
    EXPECT_EQ(HomeDock::dockedListWidth(600, 0.9), 370) << "370 wins when the window is too narrow for both";
    // By these cases, a first argument of 760 gives 1.0, 380 gives 0.5 and a negative one gives 0.
    EXPECT_DOUBLE_EQ(HomeScale::scaleFor(760, 420), 1.0);
    EXPECT_DOUBLE_EQ(HomeScale::scaleFor(380, 420), 0.5);
    EXPECT_DOUBLE_EQ(HomeScale::scaleFor(-5, 420), 0.0);
    // Each start error that has its own dialog maps to a title key; the unspecified and
    // missing-core codes map to none.
    EXPECT_EQ(startErrorTitleOf(ErrorCode::vpnAlwaysOnBlocked), QStringLiteral("vpn_always_on_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::vpnConsentAutoDenied), QStringLiteral("vpn_consent_auto_denied_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::vpnPermissionDenied), QStringLiteral("vpn_consent_denied_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::serviceBlocked), QStringLiteral("vpn_start_blocked_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::tunUnavailable), QStringLiteral("vpn_tun_unavailable_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::tunnelLost), QStringLiteral("vpn_tunnel_lost_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::commandPortTaken), QStringLiteral("vpn_command_port_taken_title"));
    EXPECT_EQ(startErrorTitleOf(ErrorCode::unspecified), std::nullopt) << "told by a toast";
    EXPECT_EQ(startErrorTitleOf(ErrorCode::coreMissing), std::nullopt) << "told by a toast";
}

// The root view's controller as the screen follows it: the fixture's signal, and a count
// of the requests to turn the tunnel off.
class FixtureAppState final : public AppStateSource {
public:
    // Holds references to the fixture's signal and counter, so the fixture must outlive every view
    // built on this source.
    FixtureAppState(Signal<AppState> &changes, int &turnOffs) : changes_(changes), turnOffs_(turnOffs) {}
    // Always returns a default AppState; every later state arrives through the signal.
    const AppState &state() const override { return initial_; }
    Signal<AppState> &stateChanges() override { return changes_; }
    void turnOffVpn() override { ++turnOffs_; }

private:
    AppState initial_;
    Signal<AppState> &changes_;
    int &turnOffs_;
};

class HomeViewTest : public test::TempDirTest {
protected:
    // Onboarding is stored as completed before any view is built, so the controller reads it as
    // done when it starts.
    HomeViewTest() {
        setUiScheduler(scheduler.get());
        theme.makeCurrent();
        test::await(prefs->setHomeOnboardingCompleted());
    }
    ~HomeViewTest() override {
        // Deleting the window also deletes the HomeView parented to it.
        delete window;
        setUiScheduler(nullptr);
    }

    // Each call builds a new window and view; the lost-tunnel and port tests delete the previous
    // window before calling it again.
    void open(int width = 420, int height = 760) {
        HomeBloc::Dependencies d;
        d.analytics = analytics;
        d.eventBus = bus;
        d.logger = logger;
        d.preferences = prefs;
        d.serversRepository = servers;
        // The only real repository here, built over the same preferences as the rest.
        d.subscriptionRepository = std::make_shared<SubscriptionRepository>(prefs, logger);
        d.subscriptionUseCase = useCase;
        d.vpnManager = vpn;
        d.scheduler = scheduler;
        d.tunRights = rights;
        // Subscription checks are reported as never having failed, and shared pings go nowhere.
        d.subscriptionCheckFailed = [] { return false; };
        d.shareServerPings = [](const QMap<QString, PingResult> &) {};
        AppContext context;
        context.logger = logger;
        context.bus = bus;
        context.scheduler = scheduler;
        context.analytics = analytics;
        context.preferences = prefs;
        context.texts = texts;
        // Each open gets a fresh source tied to the fixture's signal and turn-off counter.
        context.appState = std::make_shared<FixtureAppState>(appStates, turnOffs);
        context.closeApp = [this] { ++appCloses; };
        HomeView::Hooks hooks;
        // Counts how often the docked list is built; an empty widget is enough for the layout
        // checks.
        hooks.makeDockedList = [this](QWidget *parent) {
            ++docksMade;
            return new QWidget(parent);
        };
        hooks.openUrl = [this](const QUrl &url) { opened << url.toString(); };
        window = new QWidget();
        window->resize(width, height);
        // The controller starts out Disconnected.
        view = new HomeView(std::make_unique<HomeBloc>(std::move(d), ConnectionStatus::Disconnected), context,
                            std::move(hooks), window);
        view->resize(window->size());
        window->show();
        // Waits until the controller has asked the servers repository and finished loading, so the
        // card reflects the selected server.
        ASSERT_TRUE(test::spinUntil([&] { return servers->lookups > 0 && !view->bloc().state().isServerLoading; }));
        settle();
    }
    // Only the width changes, and the view is resized along with the window because it sits in no
    // layout.
    void resize(int width) {
        window->resize(width, window->height());
        view->resize(window->size());
        settle();
    }
    void settle(Milliseconds time = 0ms) {
        scheduler->advance(time);
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        // Deferred deletes are flushed so that closed overlays and dialogs are destroyed and their
        // QPointers read null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Only the status is set; every other field of the emitted state is default.
    void setStatus(ConnectionStatus status) {
        AppState state;
        state.connectionStatus = status;
        appStates.emit(state);
        settle();
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ThemeController theme{*scheduler};
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    // Records VPN calls such as enableVpn and ping requests; its ping delay runs on the manual
    // scheduler.
    std::shared_ptr<test::RecordingVpnManager> vpn = std::make_shared<test::RecordingVpnManager>(scheduler);
    std::shared_ptr<RecordingSubscriptionUseCase> useCase = std::make_shared<RecordingSubscriptionUseCase>();
    std::shared_ptr<FixedServersRepository> servers = std::make_shared<FixedServersRepository>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<test::FakeTunRights> rights;  // none: the rights never stand in the way
    // No tables: every text is its key.
    std::shared_ptr<AppLocalization> texts =
        std::make_shared<AppLocalization>(logger, AppLocalizationAssetLoader(logger, temp.path()), LocaleMemory{});
    Signal<AppState> appStates;
    QWidget *window = nullptr;
    HomeView *view = nullptr;
    int docksMade = 0;
    int turnOffs = 0;
    int appCloses = 0;
    QStringList opened;
};

TEST_F(HomeViewTest, TheDelayBadgeShowsMillisecondsOnceAndAReloadForPlaceholders) {
    // The selected server is named "Finland", the key the ping updates below are filed under.
    servers->selected = shadowsocks(QStringLiteral("Finland"));
    open();
    DelayBadge *badge = view->delayBadge();
    ASSERT_TRUE(badge->isVisible());
    struct Case {
        QString delay;
        QString shown;
        PingLevel level;
    };
    // The badge adds " ms" only to a bare number and keeps a unit that is already given; zero and
    // dashes show no figure, only the reload control.
    const Case cases[] = {
        {"85", "85 ms", PingLevel::good},     {"120MS", "120MS", PingLevel::good}, {"450 ms", "450 ms", PingLevel::medium},
        {"1500", "1500 ms", PingLevel::bad},  {"0", "", PingLevel::unknown},       {"—", "", PingLevel::unknown},
        {"---", "", PingLevel::unknown},
    };
    for (const Case &c : cases) {
        // Pings arrive through the event bus keyed by server name, and the wait makes sure the
        // controller has taken each one before the badge is read.
        bus->fire(OnServersPingUpdated({{QStringLiteral("Finland"), PingResult{c.delay, "http"}}}));
        ASSERT_TRUE(test::spinUntil([&] { return view->bloc().state().selectedServerPing == c.delay; }));
        settle();
        EXPECT_EQ(badge->shownText(), c.shown) << c.delay.toStdString();
        EXPECT_EQ(badge->level(), c.level) << c.delay.toStdString();
    }

    // A tap starts a test; the badge shimmers and a second tap does nothing.
    vpn->pingDelay = 2s;
    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return badge->isTesting(); }));
    QTest::mouseClick(badge, Qt::LeftButton);
    settle();
    // One ping request despite two taps.
    EXPECT_EQ(vpn->pingCalls, 1);
    // Advancing past the 2 s finishes the test, and the badge stops testing.
    settle(2s);
    ASSERT_TRUE(test::spinUntil([&] { return !badge->isTesting(); }));
}

TEST_F(HomeViewTest, NoBadgeWithoutAServerAndTheCardFallsBackToTheApplicationsServer) {
    // With no server selected, the card shows the "earth" key and no badge.
    open();
    EXPECT_FALSE(view->delayBadge()->isVisible());
    EXPECT_EQ(view->serverNameLabel()->text(), QStringLiteral("earth"));
    AppState state;
    state.selectedServer = shadowsocks(QStringLiteral("Oslo"));
    appStates.emit(state);
    settle();
    EXPECT_EQ(view->serverNameLabel()->text(), QStringLiteral("Oslo"));
    EXPECT_TRUE(view->delayBadge()->isVisible());

    // A description longer than the card is one elided line inside the window.
    state.selectedServer->user.description = QStringLiteral("Shadowsocks AES-256-GCM, ").repeated(8);
    // Repeated eight times, the description is far wider than the card.
    appStates.emit(state);
    settle();
    TextLabel *description = view->serverDescriptionLabel();
    ASSERT_TRUE(description->isVisible());
    // Unelided, the label would ask for its whole text's width, and the card and the
    // window's layout with it.
    QWidget *card = description->parentWidget();
    EXPECT_LE(card->minimumSizeHint().width(), card->width());
}

TEST_F(HomeViewTest, AnUntitledServerIsNamedAfterItsCountryInTheInterfacesLanguage) {
    open();
    struct Case {
        QString code, english, russian;
    };
    const Case cases[] = {
        {QStringLiteral("DE"), QStringLiteral("Germany"), QStringLiteral("Германия")},
        {QStringLiteral("fi"), QStringLiteral("Finland"), QStringLiteral("Финляндия")},
        {QStringLiteral("KR"), QStringLiteral("South Korea"), QStringLiteral("Южная Корея")},
        {QStringLiteral("NL"), QStringLiteral("Netherlands"), QStringLiteral("Нидерланды")},
    };
    for (const QString &locale : {QStringLiteral("en-US"), QStringLiteral("ru-RU")}) {
        // The locale changes before the states are emitted, so each state is named in that
        // locale's language.
        test::await(texts->setLocale(locale));
        for (const Case &c : cases) {
            AppState state;
            state.selectedServer = shadowsocks(QStringLiteral("untitled"));
            // With the title cleared, the country code alone names the server, in either case.
            state.selectedServer->user.title.clear();
            state.selectedServer->user.region.countryCode = c.code;
            appStates.emit(state);
            settle();
            EXPECT_EQ(view->serverNameLabel()->text(), locale == QStringLiteral("ru-RU") ? c.russian : c.english)
                << locale.toStdString() << " " << c.code.toStdString();
        }
    }
}

TEST_F(HomeViewTest, TheServerCardShowsTheRegionsFlagImageAndFallsBackToTheCountrysFlag) {
    // A flag the country pictures never show: plain green.
    QImage green(8, 8, QImage::Format_ARGB32);
    // Green marks the fetched image, so a green centre means that image is still on show.
    green.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(green.save(&buffer, "PNG"));
    test::LocalHttpServer flags;
    // Serves the green PNG; /slow.png is the address the "still under way" case uses.
    flags.route("/green.png", {200, {{"Content-Type", "image/png"}}, png, false});
    flags.route("/slow.png", {200, {}, {}, true});
    // The shipped country pictures.
    struct ShippedAssets {
        // For this test the assets folder points at the pictures in the source tree. The
        // destructor restores it and clears the cache on every exit, including after a failed
        // assertion.
        QString previous = AppPaths::assetsDir();
        ShippedAssets() {
            AppPaths::setAssetsDir(qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets"));
            Art::clearCache();
        }
        ~ShippedAssets() {
            AppPaths::setAssetsDir(previous);
            Art::clearCache();
        }
    } assets;

    open();
    auto *flag = view->findChild<RoundedFlag *>();
    ASSERT_TRUE(flag);
    // Settles, then grabs the flag as drawn and reads the colour at its centre.
    const auto centre = [&] {
        settle();
        const QImage shown = flag->grab().toImage();
        return shown.pixelColor(shown.rect().center());
    };
    // Selects a server with the given country code and flag image address.
    const auto show = [&](const QString &code, const QString &flagImage) {
        AppState state;
        state.selectedServer = shadowsocks(QStringLiteral("Berlin"));
        state.selectedServer->user.region = RegionResponse{code, flagImage};
        appStates.emit(state);
        settle();
    };

    show(QStringLiteral("DE"), flags.url(QStringLiteral("/green.png")).toString());
    EXPECT_TRUE(test::spinUntil([&] { return centre() == QColor(Qt::green); }, 400)) << "the fetched flag is shown";
    // The request count after the first fetch, so it can show that a repeat of the same address
    // adds none.
    const qsizetype fetches = flags.requests().size();
    show(QStringLiteral("DE"), flags.url(QStringLiteral("/green.png")).toString());
    EXPECT_EQ(flags.requests().size(), fetches) << "a state change with the same address fetches nothing";
    EXPECT_EQ(centre(), QColor(Qt::green));

    struct Case {
        const char *what;
        QString code, flagImage;
        FlagPicture::Kind kind;
    };
    // Each case must show the country picture for its code, or the app icon when there is none,
    // and must never leave the earlier green flag on screen.
    const Case fallBacks[] = {
        {"no flag image", QStringLiteral("FI"), QString(), FlagPicture::Kind::country},
        {"an address that answers 404", QStringLiteral("DE"), flags.url(QStringLiteral("/missing.png")).toString(),
         FlagPicture::Kind::country},
        {"a fetch still under way", QStringLiteral("NL"), flags.url(QStringLiteral("/slow.png")).toString(),
         FlagPicture::Kind::country},
        {"no picture for the code", QStringLiteral("unknown"), flags.url(QStringLiteral("/gone.png")).toString(),
         FlagPicture::Kind::appIcon},
    };
    for (const Case &c : fallBacks) {
        const qsizetype asked = flags.requests().size();
        show(c.code, c.flagImage);
        // When an address is given, the test waits until the server sees the request, so the
        // fallback is checked after the fetch has begun.
        if (!c.flagImage.isEmpty()) {
            ASSERT_TRUE(test::spinUntil([&] { return flags.requests().size() > asked; }, 400)) << c.what;
        }
        settle();
        // The shown picture is whatever resolveFlag gives for the code.
        EXPECT_EQ(flag->picture(), resolveFlag(c.code)) << c.what;
        EXPECT_EQ(flag->picture().kind, c.kind) << c.what;
        EXPECT_NE(centre(), QColor(Qt::green)) << c.what << ": the earlier server's flag must not stay";
    }
}

TEST_F(HomeViewTest, TheInfoCardShowsTrafficInTheWarningColourOnceUsedUpAndAnUnlimitedExpiry) {
    open();
    AppState state;
    // The usage equals the limit, so the traffic counts as exhausted and is shown in the warning
    // tone.
    state.trafficUsedBytes = 5 * kGiB;
    state.trafficLimitBytes = 5 * kGiB;
    state.subscriptionExpireDate = QDateTime(QDate(2099, 12, 31), QTime(0, 0));
    state.subscriptionAnnounce = QStringLiteral("Maintenance on Sunday");
    appStates.emit(state);
    settle();
    EXPECT_EQ(view->trafficValue()->text(), QStringLiteral("5.0 / 5.0 GB"));
    EXPECT_EQ(view->trafficValue()->tone(), TextTone::warning);
    EXPECT_EQ(view->expiryValue()->text(), QStringLiteral("subscription_card_unlimited"));
    EXPECT_TRUE(view->announceLabel()->isVisible());

    // A limit of 0 means unlimited, shown as ∞ in the primary tone, and an empty announcement
    // hides its label.
    state.trafficLimitBytes = 0;
    state.subscriptionAnnounce = QString();
    appStates.emit(state);
    settle();
    EXPECT_EQ(view->trafficValue()->text(), QStringLiteral("∞"));
    EXPECT_EQ(view->trafficValue()->tone(), TextTone::primary);
    EXPECT_FALSE(view->announceLabel()->isVisible());
}

TEST_F(HomeViewTest, TheListDocksFrom801PixelsAndTheDraggedWidthIsStored) {
    // At 800 pixels the list stays undocked and unbuilt, and the favourites button shows.
    open(800, 760);
    EXPECT_FALSE(view->isDocked());
    EXPECT_EQ(view->dockedList(), nullptr);
    EXPECT_TRUE(view->favoritesButton()->isVisible());

    resize(801);
    ASSERT_TRUE(view->isDocked());
    ASSERT_NE(view->dockedList(), nullptr);
    EXPECT_TRUE(view->dockedList()->isVisible());
    // 801 × 0.5 = 400.5, which rounds to 401.
    EXPECT_EQ(view->dockedList()->width(), 401) << "half of 801, rounded";
    EXPECT_FALSE(view->favoritesButton()->isVisible()) << "no favourites button beside a docked list";
    EXPECT_EQ(view->dockHandle()->cursor().shape(), Qt::SplitHCursor);
    EXPECT_EQ(view->dockHandle()->width(), 10);

    resize(1280);
    // At 1280 pixels the same half gives 640.
    EXPECT_EQ(view->dockedList()->width(), 640);
    DockHandle *handle = view->dockHandle();
    // The handle follows the drag, so the pointer is tracked in screen coordinates.
    const QPointF grip = QPointF(handle->rect().center());
    const QPointF start = handle->mapToGlobal(grip);
    const QPointF end = start + QPointF(-200, 0);
    auto send = [&](QEvent::Type type, QPointF global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, handle->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // Dragging 200 pixels to the left narrows the list from 640 to 440, so the list sits to the
    // left of the handle.
    send(QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view->dockedList()->width(), 440) << "the list follows while dragging";
    EXPECT_FALSE(test::await(prefs->dockedServerListFraction()).has_value()) << "stored only at the end";
    // The release stores the fraction 440 / 1280 = 0.34375.
    send(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
    settle();
    EXPECT_EQ(view->dockedList()->width(), 440);
    EXPECT_DOUBLE_EQ(view->dockFraction(), 440.0 / 1280.0);
    // The stored value appears asynchronously, hence the wait.
    ASSERT_TRUE(test::spinUntil([&] { return test::await(prefs->dockedServerListFraction()).has_value(); }, 100));
    EXPECT_DOUBLE_EQ(*test::await(prefs->dockedServerListFraction()), 440.0 / 1280.0);

    // Back below 801 pixels, the list is hidden rather than destroyed.
    resize(800);
    EXPECT_FALSE(view->isDocked());
    EXPECT_FALSE(view->dockedList()->isVisible());
    EXPECT_EQ(docksMade, 1) << "the list is built once and kept";
}

TEST_F(HomeViewTest, ConnectTapsWhileConnectingDoNothingAndAConnectedTapTurnsOff) {
    open();
    EXPECT_TRUE(view->connectButton()->isVisible());
    // Two quick taps; the count below shows they led to a single enable call.
    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.contains("enableVpn"); }));
    settle();
    // While connecting, the button shows the busy picture and a further tap does nothing.
    setStatus(ConnectionStatus::Connecting);
    EXPECT_EQ(view->connectButton()->picture(), ConnectPicture::busy);
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("connecting"));
    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(vpn->calls.count("enableVpn"), 1);

    // Once connected, a tap asks the app state to turn the tunnel off instead of calling the VPN
    // manager again.
    setStatus(ConnectionStatus::Connected);
    EXPECT_EQ(view->connectButton()->picture(), ConnectPicture::on);
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("connected"));
    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(turnOffs, 1);
    EXPECT_EQ(vpn->calls.count("enableVpn"), 1);
}

TEST_F(HomeViewTest, EscapeClosesOnlyTheTopmostOverlayAndNeverQuits) {
    open();
    // An exit message, if any, would be a toast on the window's host.
    const auto exitMessageShown = [&] { return ToastHost::forWindow(window)->current().has_value(); };
    // Twice within 2 s on the bare screen: no question, no message, no exit.
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(view, Qt::Key_Escape);
        settle(500ms);
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(exitMessageShown());

    // A dialog over the side menu. Esc where the focus stayed, in the menu below, closes
    // the dialog on top; Esc on the screen then closes the menu.
    QPointer<SideDrawer> drawer = view->openSideMenu();
    settle(400ms);
    // The side menu is open, and an information dialog now opens on top of it.
    QPointer<DialogFrame> dialog = DialogFrame::information(window, "title", "message", "ok");
    dialog->open();
    settle(400ms);
    QTest::keyClick(drawer, Qt::Key_Escape);
    settle(400ms);
    EXPECT_TRUE(dialog.isNull()) << "the dialog on top closed";
    ASSERT_FALSE(drawer.isNull());
    EXPECT_TRUE(drawer->isOpen()) << "the menu below stays";
    QTest::keyClick(view, Qt::Key_Escape);
    settle(400ms);
    EXPECT_TRUE(drawer.isNull());

    // Where back is blocked (a step that must finish), Esc leaves the sheet open.
    QPointer<BottomSheet> sheet = BottomSheet::information(window, "title", "applying", "ok");
    // With back blocked, the sheet ignores Esc whether it is sent to the sheet or to the view.
    sheet->setBackBlocked(true);
    sheet->open();
    settle(400ms);
    QTest::keyClick(sheet, Qt::Key_Escape);
    QTest::keyClick(view, Qt::Key_Escape);
    settle(400ms);
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isOpen());
    sheet->setBackBlocked(false);
    QTest::keyClick(view, Qt::Key_Escape);
    settle(400ms);
    EXPECT_TRUE(sheet.isNull());

    // Two more Esc presses with no overlay left still do not quit.
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::keyClick(view, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(exitMessageShown());
}

TEST_F(HomeViewTest, StartErrorsOpenTheirDialogAndRetryConnects) {
    open();
    // Permission denied offers cancel and retry, and retry calls enableVpn.
    bus->fire(VpnStartFailed(ErrorCode::vpnPermissionDenied));
    ASSERT_TRUE(test::spinUntil([&] { return view->startErrorDialog() != nullptr; }));
    // Settles the dialog before its buttons are collected.
    settle(300ms);
    DialogFrame *dialog = view->startErrorDialog();
    QStringList buttons;
    AppButton *retry = nullptr;
    for (auto *button : dialog->findChildren<AppButton *>()) {
        buttons << button->text();
        if (button->text() == QStringLiteral("retry")) retry = button;
    }
    EXPECT_EQ(buttons, (QStringList{"cancel", "retry"}));
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.contains("enableVpn"); }));
    settle(300ms);

    // A blocked service offers cancel and a button to allow background work, instead of retry.
    bus->fire(VpnStartFailed(ErrorCode::serviceBlocked));
    ASSERT_TRUE(test::spinUntil([&] { return view->startErrorDialog() != nullptr; }));
    settle(300ms);
    buttons.clear();
    for (auto *button : view->startErrorDialog()->findChildren<AppButton *>()) buttons << button->text();
    EXPECT_EQ(buttons, (QStringList{"cancel", "allow_background_work"}));
    view->startErrorDialog()->close();
    settle(300ms);

    // A missing core has no dialog title, so it is reported by a toast whose text is the
    // "vpn_start_failed" key.
    bus->fire(VpnStartFailed(ErrorCode::coreMissing));
    ASSERT_TRUE(test::spinUntil([&] { return ToastHost::forWindow(window)->current().has_value(); }));
    EXPECT_EQ(ToastHost::forWindow(window)->current()->text, QStringLiteral("vpn_start_failed"));
}

// Without administrator rights a connect in TUN mode asks first; "cancel" connects
// nothing and frees the button, "restart as administrator" restarts and closes the
// application.
TEST_F(HomeViewTest, WithoutTunRightsTheConnectButtonAsksAndARestartClosesTheApplication) {
    // Created before open(), so the controller is built with rights that the connect below does
    // not get past.
    rights = std::make_shared<test::FakeTunRights>();
    servers->selected = group();
    open();
    const auto buttonsOf = [](DialogFrame *dialog) {
        QMap<QString, AppButton *> buttons;
        for (auto *button : dialog->findChildren<AppButton *>()) buttons.insert(button->text(), button);
        return buttons;
    };

    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return view->tunRightsDialog() != nullptr; }));
    settle(300ms);
    QStringList labels;
    for (auto *label : view->tunRightsDialog()->findChildren<TextLabel *>()) labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("tun_rights_title"))) << labels.join(" | ").toStdString();
    // The message and the system-proxy hint share one label, separated by a blank line.
    EXPECT_TRUE(labels.contains(QStringLiteral("tun_rights_message\n\ntun_rights_system_proxy_hint")))
        << labels.join(" | ").toStdString();
    QStringList order;
    for (auto *button : view->tunRightsDialog()->findChildren<AppButton *>()) order << button->text();
    EXPECT_EQ(order, (QStringList{"cancel", "tun_rights_use_system_proxy", "tun_rights_restart"}));
    auto buttons = buttonsOf(view->tunRightsDialog());
    // Cancel closes the dialog with no VPN call and no relaunch, and the button answers the next
    // tap.
    QTest::mouseClick(buttons.value(QStringLiteral("cancel")), Qt::LeftButton);
    settle(300ms);
    EXPECT_EQ(view->tunRightsDialog(), nullptr);
    EXPECT_TRUE(vpn->calls.isEmpty()) << vpn->calls.join(',').toStdString();
    EXPECT_TRUE(rights->relaunches.isEmpty());

    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return view->tunRightsDialog() != nullptr; })) << "the button answers again";
    settle(300ms);
    buttons = buttonsOf(view->tunRightsDialog());
    ASSERT_TRUE(buttons.contains(QStringLiteral("tun_rights_restart")));
    QTest::mouseClick(buttons.value(QStringLiteral("tun_rights_restart")), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return appCloses == 1; }));
    // Restart asks for exactly one relaunch, with true, and closes the application through the
    // context's closeApp.
    EXPECT_EQ(rights->relaunches, QList<bool>{true});
    EXPECT_TRUE(vpn->calls.isEmpty()) << vpn->calls.join(',').toStdString();
}

// A tunnel the core lost is told in the user's language, with a way back in; a plain
// disconnect opens nothing.
TEST_F(HomeViewTest, ALostTunnelOpensItsTranslatedDialogAndReconnectConnects) {
    for (const auto &[locale, title, firstWords, reconnect, close] : std::vector<std::tuple<QString, QString, QString, QString, QString>>{
             {"en-US", "The tunnel was lost", "The network tunnel stopped (its device or routes were removed)", "Reconnect", "Close"},
             {"ru-RU", "Туннель потерян", "Сетевой туннель остановился (его устройство или маршруты были удалены)", "Переподключиться", "Закрыть"}}) {
        SCOPED_TRACE(locale.toStdString());
        // Uses the real translation files from the source tree, with a locale memory that stores
        // nothing, so initialize() takes the given locale.
        texts = std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [](QString) -> QCoro::Task<> { co_return; }});
        test::await(texts->initialize(locale));
        // The view takes its texts when it opens, so each locale gets a new window and view;
        // deleting the old window deletes its view too.
        delete window;
        // Cleared so that the enableVpn check below sees only this round's call.
        vpn->calls.clear();
        open();
        setStatus(ConnectionStatus::Connected);
        setStatus(ConnectionStatus::Disconnected);
        EXPECT_EQ(view->startErrorDialog(), nullptr) << "a disconnect alone is no loss";

        // The lost-tunnel event opens the dialog, whose title and opening words are checked in the
        // locale's own language.
        bus->fire(VpnTunnelLost(QStringLiteral("route removed")));
        ASSERT_TRUE(test::spinUntil([&] { return view->startErrorDialog() != nullptr; }, 2000));
        settle(300ms);
        QStringList labels;
        for (auto *label : view->startErrorDialog()->findChildren<TextLabel *>()) labels << label->text();
        EXPECT_TRUE(labels.contains(title)) << labels.join(" | ").toStdString();
        EXPECT_TRUE(std::any_of(labels.cbegin(), labels.cend(), [&](const QString &l) { return l.startsWith(firstWords); }))
            << labels.join(" | ").toStdString();
        QStringList buttons;
        AppButton *again = nullptr;
        for (auto *button : view->startErrorDialog()->findChildren<AppButton *>()) {
            buttons << button->text();
            if (button->text() == reconnect) again = button;
        }
        // Close comes first and reconnect last.
        EXPECT_EQ(buttons, (QStringList{close, reconnect}));
        ASSERT_NE(again, nullptr);
        QTest::mouseClick(again, Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.contains("enableVpn"); }, 2000));
        settle(300ms);
    }
}

// Another program on the core's port stops the start: the user is told so in their
// language, with the port named, rather than given a bare failure.
TEST_F(HomeViewTest, ACommandPortTakenByAnotherProgramOpensItsTranslatedDialog) {
    for (const auto &[locale, title, firstWords] : std::vector<std::tuple<QString, QString, QString>>{
             {"en-US", "Another program holds the port Nimbra VPN needs", "Port 8965 on this computer is taken by another program"},
             {"ru-RU", "Порт Nimbra VPN занят другой программой", "Порт 8965 на этом компьютере занят другой программой"}}) {
        SCOPED_TRACE(locale.toStdString());
        // The same translation setup as in the lost-tunnel test, with a fresh view for each
        // locale.
        texts = std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [](QString) -> QCoro::Task<> { co_return; }});
        test::await(texts->initialize(locale));
        delete window;
        open();
        // This code has its own title, so it opens a dialog and posts no toast.
        bus->fire(VpnStartFailed(ErrorCode::commandPortTaken));
        ASSERT_TRUE(test::spinUntil([&] { return view->startErrorDialog() != nullptr; }, 2000));
        settle(300ms);
        QStringList labels;
        for (auto *label : view->startErrorDialog()->findChildren<TextLabel *>()) labels << label->text();
        EXPECT_TRUE(labels.contains(title)) << labels.join(" | ").toStdString();
        EXPECT_TRUE(std::any_of(labels.cbegin(), labels.cend(), [&](const QString &l) { return l.startsWith(firstWords); }))
            << labels.join(" | ").toStdString();
        EXPECT_FALSE(ToastHost::forWindow(window)->current().has_value()) << "told by its dialog, not the generic toast";
    }
}

}  // namespace

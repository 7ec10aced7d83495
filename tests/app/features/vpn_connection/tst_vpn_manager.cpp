/*
 * Tests VpnManager, which joins a core service, a connection timer, a configuration source, the
 * system proxy, preferences and the event bus into connect, disconnect, state following and delay
 * tests. Two tests load the real core library through FFISingboxService and its command channel.
 * The rest use SilentCore, a scripted core whose status callback the test fires by hand, to replay
 * any order of core states. VpnManagerTest records every VpnStateChanged status and counts
 * VpnStartFailed events. ScriptedConfigs supplies the link and full JSON, and a ManualScheduler
 * decides when delays and timeouts fire.
 */
#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "domain/ping_result.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "features/singbox/command_clients.h"
#include "features/singbox/singbox_service.h"
#include "features/system_proxy/system_proxy_service.h"
#include "features/timer/timer_control.h"
#include "features/timer/timer_factory.h"
#include "features/vpn_config/vpn_config_repository.h"
#include "features/vpn_connection/vpn_manager.h"
#include "fake_platform_channel.h"
#include "log_text.h"
#include "test_support.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <iostream>

using namespace nimbra;
using test::await;

namespace {

// The configuration source: what the builder would hand the manager.
class ScriptedConfigs final : public AbstractVpnConfigRepository {
public:
    // The selected link. Left empty, it makes enableVpn log that the config could not be built,
    // with no start.
    std::optional<QString> url;
    // The full JSON configuration that the manager hands to the core.
    std::optional<QString> full;
    // Copies: QCoro 0.8 would move a member named in co_return.
    QCoro::Task<std::optional<QString>> getSelectedServerConfigUrl() override { co_return std::optional<QString>(url); }
    // This method is not a coroutine, so the throw happens at the call. The manager tests never
    // use the compact form.
    QCoro::Task<OstrelConfig> loadConfig() override { throw Error(QStringLiteral("no compact form here")); }
    QCoro::Task<std::optional<QString>> loadFullJsonConfig() override { co_return std::optional<QString>(full); }
};

// Port 0 lets the system pick a free loopback port. The probe closes on return and leaves the
// number for the test to use.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A minimal full configuration: a loopback mixed inbound on the given port, and a mainSelector
// with one member. A member that names no outbound gives a config the core refuses.
QString configWithMixedPort(quint16 port, const char *selectorMember = "direct") {
    return dumpJson(Json{{"log", {{"level", "debug"}}},
                         {"inbounds", Json::array({Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
                         {"outbounds", Json::array({Json{{"type", "selector"}, {"tag", "mainSelector"}, {"outbounds", Json::array({selectorMember})}},
                                                    Json{{"type", "direct"}, {"tag", "direct"}}})},
                         {"route", {{"final", "mainSelector"}}}});
}

class VpnManagerTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The subscriptions are kept in fields so that they stay alive for the whole test.
        subscription = bus->on<VpnStateChanged>([this](const VpnStateChanged &e) { states.append(e.status); });
        failed = bus->on<VpnStartFailed>([this](const VpnStartFailed &) { ++startFailures; });
        // The fake host answers both system-proxy calls with success, so setting and clearing the
        // proxy never fails here.
        host->answer("set_system_proxy", true);
        host->answer("clear_system_proxy", true);
    }

    // Waits for a count, not just for presence, because a status can come more than once. After
    // one connect and disconnect, for example, Disconnected has been seen twice.
    void waitForState(ConnectionStatus status, qsizetype count = 1) {
        ASSERT_TRUE(test::spinUntil([&] { return states.count(status) >= count; }))
            << "waiting for " << connectionStatusName(status).toStdString() << "\n" << logText();
    }
    // The core service shows Connecting, waits 800 ms on the scheduler, then starts.
    void passStartDelay() {
        // The delay timer is registered asynchronously, so the test waits until it exists before
        // moving the manual clock 800 ms on.
        ASSERT_TRUE(test::spinUntil([&] { return scheduler->pendingTimers() > 0; }));
        scheduler->advance(std::chrono::milliseconds(800));
    }
    std::string logText() const { return test::logText(*logger); }
    // Counts exact message matches, so a repeated line shows as more than one.
    int logged(const QString &text) const {
        int count = 0;
        for (const auto &record : logger->history()) count += record.message == text;
        return count;
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<AbstractSecureStorage> storage =
        std::make_shared<SecureStorage>(path("secure.bin"), std::make_shared<InMemoryMasterKeyStore>());
    std::shared_ptr<Preferences> prefs =
        std::make_shared<Preferences>(std::make_shared<KeyValueStore>(path("prefs.json")), storage, scheduler);
    std::shared_ptr<test::FakePlatformChannel> host = std::make_shared<test::FakePlatformChannel>();
    std::shared_ptr<ScriptedConfigs> configs = std::make_shared<ScriptedConfigs>();
    QList<ConnectionStatus> states;
    int startFailures = 0;
    Subscription subscription;
    Subscription failed;
};

// The program that took the command channel's port first, run as a child of this binary:
// it appends whatever any client sends to the report file, closes a request once its
// argument is in (so a client never waits on it), and ends when a connection sends "END".
TEST(CommandPortSquatter, Serve) {
    // Without NIMBRA_SQUAT_PORT, as in a normal run, this test skips. The parent test sets the
    // variable when it launches this binary as a child.
    const QByteArray port = qgetenv("NIMBRA_SQUAT_PORT");
    if (port.isEmpty()) GTEST_SKIP() << "runs only as the squatting child";
    QFile report(qEnvironmentVariable("NIMBRA_SQUAT_REPORT"));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly | QIODevice::Append));
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, port.toUShort()));
    // The parent waits for this line on stdout before it goes on.
    std::cout << "listening" << std::endl;
    bool done = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Each connection gets its own buffer, shared with its read handler, so bytes collect
            // across reads.
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, received] {
                const QByteArray bytes = socket->readAll();
                received->append(bytes);
                // END must be the first bytes of a connection, and that connection's data is not
                // reported.
                if (received->startsWith("END")) {
                    done = true;
                    return;
                }
                report.write(bytes);
                report.flush();
                // A command byte, a 4-byte length, the argument; `log` (0) comes without one.
                if (received->at(0) == 0 ||
                    (received->size() >= 5 && received->size() >= 5 + qFromBigEndian<quint32>(received->constData() + 1)))
                    socket->close();
            });
        }
    });
    // The child stays in the event loop until END arrives, then passes and exits with code 0.
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
}

// Another program holds the port: the client says so and sends it nothing, neither the
// links and control secret of a delay test nor a start.
TEST_F(VpnManagerTest, ACommandPortTakenByAnotherProgramIsNeverUsed) {
    // The squatter binds a free port, and the core's command channel is then pointed at that same
    // port.
    const quint16 port = freePort();
    const QString report = path("squatter.bin");
    QProcess squatter;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NIMBRA_SQUAT_PORT"), QString::number(port));
    env.insert(QStringLiteral("NIMBRA_SQUAT_REPORT"), report);
    squatter.setProcessEnvironment(env);
    // Launches this same test binary, filtered to the Serve test, as the squatting child.
    squatter.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CommandPortSquatter.Serve")});
    QByteArray squatterOutput;
    // Collects stdout until "listening" appears, or stops if the child exits first, so a failed
    // start is reported with its output.
    ASSERT_TRUE(test::spinUntil([&] {
        squatterOutput += squatter.readAllStandardOutput();
        return squatterOutput.contains("listening") || squatter.state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(squatterOutput.contains("listening")) << squatterOutput.toStdString();

    // Moves the command channel onto the squatted port for the rest of this test.
    test::ScopedEnv movedChannel("OSTREL_COMMAND_PORT", QByteArray::number(port));
    auto clients = std::make_shared<CommandClientFactory>(logger, scheduler);
    auto core = std::make_shared<FFISingboxService>(FFISingboxService::Dependencies{
        clients, logger, prefs, scheduler, host, QStringLiteral(NIMBRA_CORE_LIBRARY), path("support"),
        SocketType{QStringLiteral("127.0.0.1"), port}});
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    std::optional<ErrorCode> failureCode;
    Subscription codes = bus->on<VpnStartFailed>([&](const VpnStartFailed &e) { failureCode = e.errorCode; });

    const QString taken = QStringLiteral("Port %1 on 127.0.0.1 (the core's command channel) is taken by another program").arg(port);
    // init must end with commandPortTaken, and the message starts with the text also checked in
    // the log.
    try {
        await(vpn.init());
        ADD_FAILURE() << "the setup went through on a taken port";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), ErrorCode::commandPortTaken);
        EXPECT_TRUE(error.message().startsWith(taken)) << error.message().toStdString();
    }
    EXPECT_TRUE(QString::fromStdString(logText()).contains(taken)) << logText();

    UserVpnConfiguration user;
    user.ip = QStringLiteral("1");
    const QString link = QStringLiteral("ss://YWVzLTI1Ni1nY206U1FVQVRURUQtU0VDUkVU@127.0.0.1:%1#Squatted").arg(freePort());
    user.configurations = {VpnConfigurationDetails{link, ProtocolType::ss}};
    // Delay tests through the manager throw, and the core's own TCP ping and log fetch return
    // empty. None of them sends anything to the port.
    EXPECT_THROW(await(vpn.getServersPing({VpnConfiguration(user)})), Error);
    EXPECT_TRUE(await(core->getTcpPing({link})).isEmpty());
    EXPECT_TRUE(await(core->getActualLogs()).isEmpty());

    // A connect ends at once, with the cause the window and the command line show.
    configs->url = QStringLiteral("  {\"type\":\"direct\",\"tag\":\"direct\"}");
    configs->full = configWithMixedPort(freePort());
    // enableVpn itself returns. The failure arrives as a VpnStartFailed event that carries the
    // same code.
    await(vpn.enableVpn());
    ASSERT_TRUE(test::spinUntil([&] { return startFailures == 1; }));
    EXPECT_EQ(failureCode, ErrorCode::commandPortTaken);

    // END shuts the child down. Its report must be empty, which shows that neither the links nor
    // the control token reached it.
    QTcpSocket end;
    end.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(test::spinUntil([&] { return end.state() == QAbstractSocket::ConnectedState; }));
    end.write("END");
    ASSERT_TRUE(test::spinUntil([&] { return squatter.state() == QProcess::NotRunning; }));
    EXPECT_EQ(squatter.exitCode(), 0) << squatter.readAll().toStdString();
    const QByteArray received = test::readFile(report);
    EXPECT_TRUE(received.isEmpty()) << "the squatter received " << received.size() << " bytes: " << received.toStdString();
    const ControlCredentials credentials = await(ensureControlCredentials(storage));
    EXPECT_FALSE(received.contains(credentials.token.toUtf8()));
}

// One core per process: the whole life of a connection in one test.
TEST_F(VpnManagerTest, ConnectsAndDisconnectsThroughTheRealCore) {
    auto clients = std::make_shared<CommandClientFactory>(logger, scheduler);
    auto core = std::make_shared<FFISingboxService>(FFISingboxService::Dependencies{
        clients, logger, prefs, scheduler, host, QStringLiteral(NIMBRA_CORE_LIBRARY), path("support"), commandSocket()});
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});

    // init stores the support directory as the base path and clears any system proxy left behind
    // before doing anything else.
    await(vpn.init());
    EXPECT_EQ(await(prefs->basePath()), path("support"));
    ASSERT_FALSE(host->calls.isEmpty());
    EXPECT_EQ(host->calls.first().first, QStringLiteral("clear_system_proxy")) << "a proxy left by a crash is cleared first";
    // Subscribing reports the current state, Disconnected, which becomes the first entry of
    // states.
    await(vpn.subscribeToVpnState());
    waitForState(ConnectionStatus::Disconnected);

    // Connect twice in a row: the second tap finds the manager busy.
    await(prefs->setCurrentTunnelMode(TunnelMode::both));
    const quint16 mixedPort = freePort();
    configs->url = QStringLiteral("  {\"type\":\"direct\",\"tag\":\"direct\"}");
    configs->full = configWithMixedPort(mixedPort);
    // Both calls start before the delay has passed. The second finds the manager busy and returns,
    // so "Try to enable VPN" is logged only once.
    auto first = vpn.enableVpn();
    auto second = vpn.enableVpn();
    // Moves past the 800 ms start delay so the core really starts.
    passStartDelay();
    await(std::move(first));
    await(std::move(second));
    waitForState(ConnectionStatus::Connected);
    EXPECT_EQ(logged(QStringLiteral("Try to enable VPN")), 1);
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Connected);
    // In mode both, the system proxy is set once the core is connected.
    ASSERT_TRUE(test::spinUntil([&] { return proxy->isSet() == true; })) << logText();
    // The host got the address from SystemProxyService's listenPort, not the mixed port in this
    // test's configuration.
    EXPECT_EQ(host->calls.last().second.toMap().value("server"), QStringLiteral("127.0.0.1:%1").arg(await(proxy->listenPort())));
    EXPECT_TRUE(await(prefs->timerStartTime()).has_value()) << "the connection timer runs";

    // The mixed inbound of the running core answers on loopback.
    QTcpSocket client;
    // Reaching the mixed inbound shows the core is running the supplied config.
    client.connectToHost(QHostAddress::LocalHost, mixedPort);
    EXPECT_TRUE(test::spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    client.abort();

    await(vpn.disableVpn());
    // Cleared when the core has stopped, not only once the state stream confirms: a
    // client quitting right after would otherwise leave the proxy on a dead port.
    EXPECT_EQ(proxy->isSet(), std::optional<bool>(false));
    // The second Disconnected closes the cycle. The list below pins the exact order.
    waitForState(ConnectionStatus::Disconnected, 2);
    const QList<ConnectionStatus> expected{ConnectionStatus::Disconnected, ConnectionStatus::Connecting,
                                           ConnectionStatus::Connected, ConnectionStatus::Disconnecting,
                                           ConnectionStatus::Disconnected};
    EXPECT_EQ(states, expected) << logText();
    EXPECT_FALSE(await(prefs->timerStartTime()).has_value());

    // A configuration the core refuses: back to Disconnected, then the failure.
    states.clear();
    // A selector member that names no outbound makes the core refuse the config.
    configs->full = configWithMixedPort(freePort(), "no-such-outbound");
    auto failing = vpn.enableVpn();
    passStartDelay();
    await(std::move(failing));
    waitForState(ConnectionStatus::Disconnected);
    ASSERT_TRUE(test::spinUntil([&] { return startFailures == 1; }));
    // A refused start still shows Connecting first, then Disconnected, then the failure event.
    EXPECT_EQ(states.first(), ConnectionStatus::Connecting);
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Disconnected);

    // Nothing selected: no start at all.
    states.clear();
    // Without a selected link, enableVpn logs and returns without trying to start.
    configs->url.reset();
    await(vpn.enableVpn());
    waitForState(ConnectionStatus::Disconnected);
    EXPECT_EQ(logged(QStringLiteral("Cannot enable VPN: failed to build config")), 1);

    // Delay tests through the core: every server answers under its tag.
    QList<VpnConfiguration> servers;
    for (int i = 0; i < 3; ++i) {
        UserVpnConfiguration user;
        user.ip = QString::number(i);
        user.configurations = {VpnConfigurationDetails{
            QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:%1#Server%2").arg(freePort()).arg(i), ProtocolType::ss}};
        servers.append(VpnConfiguration(user));
    }
    const auto pings = await(vpn.getServersPing(servers));
    EXPECT_EQ(pings.keys(), (QList<QString>{"Server0", "Server1", "Server2"}));
    EXPECT_EQ(await(vpn.getLinkHost(servers[0].user.configurations[0].url)), QStringLiteral("127.0.0.1"));
    // A link that cannot be parsed gives "Unknown" instead of an error.
    EXPECT_EQ(await(vpn.getLinkHost(QStringLiteral("nonsense://"))), QStringLiteral("Unknown"));
}

// A core service that reports what the test tells it and never confirms a stop. A start
// shows Connecting at once, as the real service does, and a refused one Disconnected.
class SilentCore final : public SingboxService {
public:
    // Set by subscribeToVpnState. The tests call it to fake the core's status frames.
    std::function<void(SingboxStatus)> onStatus;
    bool refuseStart = false;
    // What a refused start throws: the core's error text and its code.
    Error refusal{QStringLiteral("invalid configuration: route.final")};
    bool stopFails = false;
    QCoro::Task<> init() override { co_return; }
    QCoro::Task<> start(QString) override { return starting(); }
    QCoro::Task<> startJson(QString) override { return starting(); }
    // Reports Stopping first and may then throw, so the manager sees Stopping even when the stop
    // fails.
    QCoro::Task<> stop() override {
        onStatus(SingboxStatus::SingboxStopping);
        if (stopFails) throw Error(QStringLiteral("the core did not stop"));
        co_return;
    }
    // Keeps the callback and returns an empty subscription.
    Subscription subscribeToVpnState(std::function<void(SingboxStatus)> status, std::function<void(const QString &)>) override {
        onStatus = std::move(status);
        return {};
    }
    // No current state: subscribing adds nothing to states until a frame is sent.
    std::optional<SingboxStatus> getVpnState() override { return std::nullopt; }
    // Delay tests: the partial maps are handed to the listener, then the final one returned.
    QList<QMap<QString, PingResult>> partials;
    QMap<QString, PingResult> final;
    std::function<void(const QMap<QString, PingResult> &)> listener;
    // Each partial map goes to the listener in order before the final map is returned, replaying a
    // delay test that reports its progress.
    QCoro::Task<QMap<QString, PingResult>> getPingAll(QStringList, QString, int, QString) override {
        for (const auto &partial : partials) {
            if (listener) listener(partial);
        }
        co_return QMap<QString, PingResult>(final);
    }
    void setPingListener(std::function<void(const QMap<QString, PingResult> &)> l) override { listener = std::move(l); }
    QCoro::Task<QMap<QString, QString>> getTcpPing(QStringList) override { co_return {}; }
    Json getLinksOutboundsMap(const QStringList &) override { return Json::object(); }
    void testLink(const QString &) override {}
    QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString, QMap<QString, QString>) override { co_return FetchedUrl{}; }
    QCoro::Task<QString> getSingboxLog() override { co_return QString(); }
    QCoro::Task<QString> getStderrLog() override { co_return QString(); }
    QCoro::Task<QString> getNativeLog() override { co_return QString(); }
    // What the core's log command answers.
    QString logs;
    // Returns a copy of logs, so the test can change the field for a later check.
    QCoro::Task<QString> getActualLogs() override { co_return QString(logs); }
    QString getLogcat() override { return {}; }

private:
    // Reports Starting first, as the real service shows Connecting. A refused start then reports
    // Stopped and throws the configured refusal. Each call checks onStatus, since a start may come
    // before any subscription.
    QCoro::Task<> starting() {
        if (onStatus) onStatus(SingboxStatus::SingboxStarting);
        if (refuseStart) {
            if (onStatus) onStatus(SingboxStatus::SingboxStopped);
            throw refusal;
        }
        co_return;
    }
};

TEST_F(VpnManagerTest, ACoreThatNeverConfirmsADisconnectIsDeclaredDisconnectedAfter15Seconds) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    await(vpn.subscribeToVpnState());
    core->onStatus(SingboxStatus::SingboxStarted);
    core->onStatus(SingboxStatus::SingboxStarted);  // a repeat starts no second timer
    waitForState(ConnectionStatus::Connected);
    // SilentCore sends only Stopping on stop and never Stopped, so the manager waits in
    // Disconnecting.
    await(vpn.disableVpn());
    waitForState(ConnectionStatus::Disconnecting);
    // One millisecond short of 15 s the state is still Disconnecting. The last millisecond brings
    // the forced Disconnected.
    scheduler->advance(std::chrono::milliseconds(14'999));
    test::processEvents();
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Disconnecting);
    scheduler->advance(std::chrono::milliseconds(1));
    waitForState(ConnectionStatus::Disconnected);
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Disconnected);
    EXPECT_EQ(states, (QList<ConnectionStatus>{ConnectionStatus::Connected, ConnectionStatus::Disconnecting,
                                               ConnectionStatus::Disconnected}));

    // A late Disconnecting while disconnected is ignored.
    core->onStatus(SingboxStatus::SingboxStopping);
    test::processEvents();
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Disconnected);
}

TEST_F(VpnManagerTest, TheCoresOwnFramesOfARefusedStartDoNotStartItAgain) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    await(vpn.subscribeToVpnState());
    configs->url = QStringLiteral("{\"type\":\"direct\"}");
    configs->full = QStringLiteral("{}");
    core->refuseStart = true;
    // The refusal fires Starting and Stopped inside start, which gives Connecting then
    // Disconnected.
    await(vpn.enableVpn());
    ASSERT_TRUE(test::spinUntil([&] { return startFailures == 1; }));
    // The core's own Connecting and Disconnected for that start come in after the refusal.
    core->onStatus(SingboxStatus::SingboxStarting);
    core->onStatus(SingboxStatus::SingboxStopped);
    test::processEvents();
    // The late frames add nothing: no second Connecting and no second Disconnected.
    EXPECT_EQ(states, (QList<ConnectionStatus>{ConnectionStatus::Connecting, ConnectionStatus::Disconnected}));
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Disconnected);

    // The next attempt shows its own Connecting again.
    states.clear();
    // The refused start left no state behind, so a new enableVpn goes through.
    core->refuseStart = false;
    await(vpn.enableVpn());
    core->onStatus(SingboxStatus::SingboxStarting);  // the core's echo of the local one
    core->onStatus(SingboxStatus::SingboxStarted);
    waitForState(ConnectionStatus::Connected);
    EXPECT_EQ(states, (QList<ConnectionStatus>{ConnectionStatus::Connecting, ConnectionStatus::Connected}));
    EXPECT_EQ(startFailures, 1);
}

// The core drops a tunnel whose device or routes went away: the client follows it down
// and says why, but only for a disconnect nobody asked for.
TEST_F(VpnManagerTest, ATunnelTheCoreLostEndsDisconnectedAndIsReportedWithItsCause) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    QStringList causes;
    // VpnTunnelLost carries the cause taken from the core's log.
    Subscription lost = bus->on<VpnTunnelLost>([&](const VpnTunnelLost &e) { causes << e.cause; });
    // Every end the user did not ask for is announced, with a cause in the log or not.
    int drops = 0;
    Subscription dropped = bus->on<VpnConnectionDropped>([&](const VpnConnectionDropped &) { ++drops; });
    configs->url = QStringLiteral("{\"type\":\"direct\"}");
    await(prefs->setCurrentTunnelMode(TunnelMode::both));
    await(vpn.subscribeToVpnState());
    core->onStatus(SingboxStatus::SingboxStarted);
    waitForState(ConnectionStatus::Connected);
    ASSERT_TRUE(test::spinUntil([&] { return proxy->isSet() == true; }, 2000)) << logText();
    ASSERT_TRUE(await(prefs->timerStartTime()).has_value());

    // The cause is the text after "tunnel lost:" up to the semicolon, here "route removed".
    core->logs = QStringLiteral("INFO sing-box started\n"
                                "ERROR tunnel lost: route removed; the configuration is stopped so no traffic leaves outside it\n");
    // The core stops on its own, Stopping then Stopped, with no disableVpn call.
    core->onStatus(SingboxStatus::SingboxStopping);
    core->onStatus(SingboxStatus::SingboxStopped);
    waitForState(ConnectionStatus::Disconnected);
    ASSERT_TRUE(test::spinUntil([&] { return !causes.isEmpty(); }, 2000)) << logText();
    EXPECT_EQ(causes, QStringList{QStringLiteral("route removed")});
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(vpn.currentStatus(), ConnectionStatus::Disconnected);
    // A stop nobody asked for also clears the system proxy and the connection timer.
    EXPECT_EQ(proxy->isSet(), std::optional<bool>(false));
    EXPECT_FALSE(await(prefs->timerStartTime()).has_value()) << "the connection timer stopped";

    // The user's own disconnect is no loss, whatever the core's log still holds.
    core->onStatus(SingboxStatus::SingboxStarted);
    waitForState(ConnectionStatus::Connected, 2);
    // After the user's disableVpn, the old "tunnel lost" line still in the log is not reported
    // again.
    await(vpn.disableVpn());
    core->onStatus(SingboxStatus::SingboxStopped);
    waitForState(ConnectionStatus::Disconnected, 2);
    test::processEvents();
    EXPECT_EQ(causes.size(), 1);
    EXPECT_EQ(drops, 1) << "the user's own disconnect is no drop";

    // Connected again by the user, a core that stops on its own for another reason is a drop
    // that says nothing of a tunnel, even while its log still holds an earlier connection's loss.
    core->logs = QStringLiteral("INFO sing-box started\n"
                                "ERROR tunnel lost: route removed; the configuration is stopped\n"
                                "INFO sing-box started\n"
                                "ERROR core: unexpected error: boom\n");
    configs->full = QStringLiteral("{}");
    await(vpn.enableVpn());
    core->onStatus(SingboxStatus::SingboxStarted);
    waitForState(ConnectionStatus::Connected, 3);
    core->onStatus(SingboxStatus::SingboxStopped);
    waitForState(ConnectionStatus::Disconnected, 3);
    // The second unasked stop is announced as a drop with no VpnTunnelLost.
    ASSERT_TRUE(test::spinUntil([&] { return drops == 2; }, 2000)) << logText();
    test::processEvents();
    EXPECT_EQ(causes.size(), 1);
    // The message is logged once for each stop nobody asked for: the first loss and this one.
    EXPECT_EQ(logged(QStringLiteral("The core ended the connection on its own")), 2) << "the loss was looked for";
}

// Tunnel and system proxy together: the proxy points programs at a core whose tunnel is
// up, so it is set only once the core has reported Connected, and never for a tunnel the
// user has turned off in the meantime.
TEST_F(VpnManagerTest, InModeBothTheSystemProxyIsSetOnlyWhileTheCoreReportsTheTunnelUp) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    // Counts set_system_proxy calls from a given index of the host's call list onward.
    const auto proxySetsFrom = [&](qsizetype from) {
        return std::count_if(host->calls.cbegin() + from, host->calls.cend(),
                             [](const auto &call) { return call.first == QStringLiteral("set_system_proxy"); });
    };
    configs->url = QStringLiteral("{\"type\":\"direct\"}");
    configs->full = QStringLiteral("{}");
    await(prefs->setCurrentTunnelMode(TunnelMode::both));
    await(vpn.subscribeToVpnState());

    await(vpn.enableVpn());
    waitForState(ConnectionStatus::Connecting);
    test::processEvents();
    // Connecting alone must not set the proxy.
    EXPECT_EQ(proxySetsFrom(0), 0) << "set before the core reported the tunnel up";
    core->onStatus(SingboxStatus::SingboxStarted);
    waitForState(ConnectionStatus::Connected);
    ASSERT_TRUE(test::spinUntil([&] { return proxy->isSet() == true; }, 2000)) << logText();
    EXPECT_EQ(proxySetsFrom(0), 1);
    await(vpn.disableVpn());
    // The proxy is cleared as soon as disableVpn returns, before the core's Stopped arrives.
    EXPECT_EQ(proxy->isSet(), std::optional<bool>(false));
    core->onStatus(SingboxStatus::SingboxStopped);
    waitForState(ConnectionStatus::Disconnected, 1);

    // Turned off while the core's Connected is still being followed: the proxy stays off.
    await(vpn.enableVpn());
    // Started and the disable come right after each other, so the proxy work for Connected may
    // still be pending when the user turns the tunnel off.
    core->onStatus(SingboxStatus::SingboxStarted);
    await(vpn.disableVpn());
    // Only host calls made after this point count toward the check below.
    const qsizetype stoppedAt = host->calls.size();
    core->onStatus(SingboxStatus::SingboxStopped);
    waitForState(ConnectionStatus::Disconnected, 2);
    ASSERT_TRUE(test::spinUntil([&] { return vpn.currentStatus() == ConnectionStatus::Disconnected; }, 2000));
    test::processEvents();
    EXPECT_EQ(proxySetsFrom(stoppedAt), 0) << "the proxy was set after the user turned the tunnel off\n" << logText();
    EXPECT_EQ(proxy->isSet(), std::optional<bool>(false));
}

// A refused start carries the core's own words, for whoever explains it (nimbractl's
// advice for a tunnel it cannot create), instead of their reading them back from the log.
TEST_F(VpnManagerTest, ARefusedStartCarriesTheCoresErrorTextAndCode) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    QList<std::pair<ErrorCode, QString>> failures;
    Subscription events = bus->on<VpnStartFailed>([&](const VpnStartFailed &e) { failures.append({e.errorCode, e.detail}); });
    configs->url = QStringLiteral("{\"type\":\"direct\"}");
    configs->full = QStringLiteral("{}");
    await(vpn.subscribeToVpnState());
    core->refuseStart = true;
    const QString noDevice = QStringLiteral("tun unavailable: tun: cannot create nimbra-tun: Operation not permitted "
                                            "(creating a TUN device needs CAP_NET_ADMIN)");
    // The first refusal carries a specific code. The second is built without one and arrives as
    // unspecified.
    core->refusal = Error(noDevice, ErrorCode::tunUnavailable);
    await(vpn.enableVpn());
    core->refusal = Error(QStringLiteral("route.final: outbound \"proxy\" does not exist"));
    await(vpn.enableVpn());
    ASSERT_TRUE(test::spinUntil([&] { return failures.size() == 2; })) << logText();
    EXPECT_EQ(failures[0].first, ErrorCode::tunUnavailable);
    // Compared as std::string so that a mismatch prints readable text.
    EXPECT_EQ(failures[0].second.toStdString(), noDevice.toStdString());
    EXPECT_EQ(failures[1].first, ErrorCode::unspecified);
    EXPECT_EQ(failures[1].second.toStdString(), "route.final: outbound \"proxy\" does not exist");
}

TEST_F(VpnManagerTest, AFailedStopStillClearsTheSystemProxyAndFreesTheManager) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    await(vpn.subscribeToVpnState());
    // stop now throws after reporting Stopping.
    core->stopFails = true;
    EXPECT_THROW(await(vpn.disableVpn()), Error) << "the core's failure is still the caller's";
    ASSERT_FALSE(host->calls.isEmpty());
    // The last host call clears the proxy even though the core's stop failed.
    EXPECT_EQ(host->calls.last().first, QStringLiteral("clear_system_proxy"));
    // isBusy is false, so a new connect is not blocked.
    EXPECT_FALSE(vpn.isBusy());
}

TEST_F(VpnManagerTest, AGroupReportsEachNewFastestMemberAndEndsWithTheFastest) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    // Wraps a link as a server with a single configuration, using the link itself as ip.
    const auto server = [](const QString &url) {
        UserVpnConfiguration user;
        user.ip = url;
        user.configurations = {VpnConfigurationDetails{url, ProtocolType::ss}};
        return VpnConfiguration(user);
    };
    const QString linkA = R"({"type":"shadowsocks","tag":"A","server":"a.example"})";
    const QString linkB = R"({"type":"shadowsocks","tag":"B","server":"b.example"})";
    const QString linkC = R"({"type":"shadowsocks","tag":"C","server":"c.example"})";
    // The group is a urltest over A and B. C is in the server list but not a member.
    const VpnConfiguration group = server(R"({"type":"urltest","tag":"Auto","outbounds":["A","B"]})");
    // Partials in order: B at 300 is the first result and is reported. C at 5 is not a member and
    // is ignored. A at 100 is faster and is reported. B at 400 is slower and is ignored.
    core->partials = {{{linkB, {"300", "http"}}}, {{linkC, {"5", "http"}}}, {{linkA, {"100", "http"}}}, {{linkB, {"400", "http"}}}};
    core->final = {{linkA, {"100", "http"}}, {linkB, {"300", "http"}}};

    QList<QMap<QString, PingResult>> reported;
    const auto resolution = await(vpn.resolveServerPing(group, {server(linkA), server(linkB), server(linkC)},
                                                        [&](const QMap<QString, PingResult> &best) { reported.append(best); }));
    ASSERT_EQ(reported.size(), 2) << "a non-member never counts, a slower result reports nothing";
    EXPECT_EQ(reported[0], (QMap<QString, PingResult>{{"B", {"300", "http"}}}));
    EXPECT_EQ(reported[1], (QMap<QString, PingResult>{{"A", {"100", "http"}}}));
    // The group's result is its fastest member, A at 100, and memberPings keeps both members by
    // tag.
    EXPECT_EQ(resolution.result, (PingResult{"100", "http"}));
    EXPECT_EQ(resolution.memberPings.keys(), (QList<QString>{"A", "B"}));

    // A single server answers under its own tag, without members.
    core->partials.clear();
    core->final = {{linkC, {"42", "http"}}};
    // An empty server list means no members to look up, so the server answers alone.
    const auto single = await(vpn.resolveServerPing(server(linkC), {}));
    EXPECT_EQ(single.result, (PingResult{"42", "http"}));
    EXPECT_TRUE(single.memberPings.isEmpty());
}

TEST_F(VpnManagerTest, DelayResultsOfServersWithoutANameAreLoggedWithoutTheirCredentials) {
    auto core = std::make_shared<SilentCore>();
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, configs, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    // Without a name a server goes by its whole link or JSON outbound.
    const QString nameless = QStringLiteral("trojan://trojanSecret-Q1@t.example:443");
    const QString untagged = QStringLiteral(R"({"type":"shadowsocks","server":"s.example","server_port":1,"password":"ssSecret-Q2"})");
    QList<VpnConfiguration> servers;
    for (const QString &url : {nameless, untagged}) {
        UserVpnConfiguration user;
        user.ip = url;
        user.configurations = {VpnConfigurationDetails{url, ProtocolType::trojan}};
        servers.append(VpnConfiguration(user));
    }
    // The final map is keyed by the whole link text, which the manager matches back to each
    // server.
    core->final = {{nameless, {"80", "http"}}, {untagged, {"90", "http"}}};
    EXPECT_EQ(await(vpn.getServersPing(servers)).size(), 2);
    QString line;
    for (const auto &record : logger->history()) {
        // Keeps the last "Ping result" line.
        if (record.message.startsWith(QStringLiteral("Ping result: "))) line = record.message;
    }
    ASSERT_FALSE(line.isEmpty()) << logText();
    // The host stays in the log line, so the server can still be told apart without its
    // credentials.
    EXPECT_TRUE(line.contains(QStringLiteral("t.example"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("trojanSecret-Q1"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("ssSecret-Q2"))) << line.toStdString();
}

}  // namespace

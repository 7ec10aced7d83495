// What the VPN manager learns when its state stream breaks: a loopback peer plays the
// command channel and sends what no core would. The real core is loaded and set up (the
// core service needs it before it makes its command clients), on a port of its own.
#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "core/logger/logger.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "features/singbox/command_clients.h"
#include "features/singbox/singbox_service.h"
#include "features/system_proxy/system_proxy_service.h"
#include "features/timer/timer_control.h"
#include "features/timer/timer_factory.h"
#include "features/vpn_connection/vpn_manager.h"
#include "fake_platform_channel.h"
#include "scripted_channel.h"
#include "log_text.h"
#include "test_support.h"

#include <QTcpServer>

using namespace nimbra;
using test::await;

namespace {

// Listening on port 0 lets the OS pick a free localhost port, and the probe closes it on return so
// the core can bind it; if listening fails, serverPort() gives 0.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class VpnStateStreamTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // Set in SetUp, before the test body builds the core, so each run's command channel gets
        // its own port.
        qputenv("OSTREL_COMMAND_PORT", QByteArray::number(freePort()));
        // Records each VpnStateChanged status in arrival order, so the test can compare the exact
        // sequence the manager published.
        subscription = bus->on<VpnStateChanged>([this](const VpnStateChanged &e) { states.append(e.status); });
        // Scripted reply so any clear_system_proxy request through the fake platform channel
        // succeeds.
        host->answer("clear_system_proxy", true);
    }
    // Scans the logger's history from the start and returns the earliest record whose message has
    // the prefix, or nullopt if none does.
    std::optional<LogRecord> firstStartingWith(const QString &prefix) const {
        for (const auto &record : logger->history()) {
            if (record.message.startsWith(prefix)) return record;
        }
        return std::nullopt;
    }
    std::string logText() const { return test::logText(*logger); }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Members initialize in declaration order, so storage must stay above prefs, which takes it.
    std::shared_ptr<AbstractSecureStorage> storage =
        std::make_shared<SecureStorage>(path("secure.bin"), std::make_shared<InMemoryMasterKeyStore>());
    std::shared_ptr<Preferences> prefs =
        std::make_shared<Preferences>(std::make_shared<KeyValueStore>(path("prefs.json")), storage, scheduler);
    std::shared_ptr<test::FakePlatformChannel> host = std::make_shared<test::FakePlatformChannel>();
    // Filled only by the bus subscription made in SetUp.
    QList<ConnectionStatus> states;
    Subscription subscription;
};

TEST_F(VpnStateStreamTest, ASocketErrorOnTheStateStreamReachesTheManagersErrorPath) {
    // A state, then a length no frame can have.
    test::ScriptedChannel channel([](QTcpSocket *socket, quint8 command, const QByteArray &) {
        if (command == static_cast<quint8>(CommandType::vpnState)) {
            socket->write(test::channelFrame("Disconnected") + test::channelLength(-5) + "junk");
        }
    });
    auto clients = std::make_shared<CommandClientFactory>(logger, scheduler);
    auto core = std::make_shared<FFISingboxService>(FFISingboxService::Dependencies{
        clients, logger, prefs, scheduler, host, QStringLiteral(NIMBRA_CORE_LIBRARY), path("support"), channel.socket()});
    auto timers = std::make_shared<TimerFactory>(std::make_shared<TimerControl>(bus, prefs, logger, scheduler));
    auto proxy = std::make_shared<SystemProxyService>(storage, prefs, logger, host);
    VpnManager vpn({core, timers, nullptr, nullptr, prefs, storage, proxy, logger, bus, scheduler});
    // init() runs first; subscribeToVpnState() then opens the stream that the scripted channel
    // answers.
    await(vpn.init());
    await(vpn.subscribeToVpnState());

    // A broken length ends the connection; everything it causes is logged by then.
    ASSERT_TRUE(test::spinUntil([&] { return firstStartingWith(QStringLiteral("Socket connection closed")).has_value(); }))
        << logText();
    const QString managerPrefix = QStringLiteral("VPN state stream error: ");
    ASSERT_TRUE(firstStartingWith(managerPrefix)) << logText();
    // The frame sent before the bad length must still arrive as a state change.
    ASSERT_TRUE(test::spinUntil([&] { return !states.isEmpty(); }));
    EXPECT_EQ(states, QList<ConnectionStatus>{ConnectionStatus::Disconnected}) << "the state before the error still counts";
    const auto socketError = firstStartingWith(QStringLiteral("Error processing socket data: "));
    ASSERT_TRUE(socketError) << logText();
    // Strips the prefix, so a message "Error processing socket data: X" yields the cause "X".
    const QString cause = socketError->message.mid(QStringLiteral("Error processing socket data: ").size());
    // The cause must name the rejected length -5.
    EXPECT_TRUE(cause.contains(QStringLiteral("-5"))) << cause.toStdString();
    const auto streamError = firstStartingWith(QStringLiteral("Stream error"));
    ASSERT_TRUE(streamError) << logText();
    // The same cause text must appear unchanged in the stream error record and in the manager's
    // message.
    EXPECT_EQ(streamError->error, cause);
    EXPECT_EQ(firstStartingWith(managerPrefix)->message, managerPrefix + cause);
}

}  // namespace

#include "core/async/scheduler.h"
#include "core/constants/app_paths.h"
#include "core/error.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/singbox/command_clients.h"
#include "features/singbox/core_library.h"
#include "features/singbox/message_buffer.h"
#include "features/singbox/singbox_service.h"
#include "features/system_proxy/system_proxy_service.h"
#include "fake_platform_channel.h"
#include "core/platform/platform_channel.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "preferences_fixture.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

using namespace nimbra;
using test::await;

namespace {

QByteArray frame(const QByteArray &payload) {
    QByteArray length(4, '\0');
    qToBigEndian<qint32>(static_cast<qint32>(payload.size()), length.data());
    return length + payload;
}

QByteArray rawLength(qint32 value) {
    QByteArray length(4, '\0');
    qToBigEndian<qint32>(value, length.data());
    return length;
}

TEST(MessageBuffer, FramesWhateverTheReadSizes) {
    const QByteArray stream = frame("one") + frame("") + frame(QByteArray(70'000, 'x')) + frame("last");
    for (const qsizetype chunk : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        MessageBuffer buffer;
        QList<QByteArray> payloads;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            buffer.addData(QByteArrayView(stream.constData() + at, std::min(chunk, stream.size() - at)),
                           [&](QByteArray p) { payloads.append(p); });
        }
        ASSERT_EQ(payloads.size(), 4);
        EXPECT_EQ(payloads[0], QByteArray("one"));
        EXPECT_TRUE(payloads[1].isEmpty());
        EXPECT_EQ(payloads[2].size(), 70'000);
        EXPECT_EQ(payloads[3], QByteArray("last"));
        EXPECT_EQ(buffer.buffered(), 0);
    }
}

TEST(MessageBuffer, ImpossibleLengthsAreProtocolErrorsNotAllocations) {
    for (const qint32 length : {-1, static_cast<qint32>(MessageBuffer::kMaxFrameBytes + 1), std::numeric_limits<qint32>::max()}) {
        MessageBuffer buffer;
        int emitted = 0;
        EXPECT_THROW(buffer.addData(frame("ok") + rawLength(length) + "xx", [&](QByteArray) { ++emitted; }), Error) << length;
        EXPECT_EQ(emitted, 1) << "frames before the bad length still count";
        buffer.clear();
        buffer.addData(frame("again"), [&](QByteArray) { ++emitted; });
        EXPECT_EQ(emitted, 2) << "a cleared buffer starts afresh";
    }
    MessageBuffer exact;
    int emitted = 0;
    exact.addData(rawLength(static_cast<qint32>(MessageBuffer::kMaxFrameBytes)), [&](QByteArray) { ++emitted; });
    EXPECT_EQ(emitted, 0) << "the largest allowed frame is awaited";
}

TEST(PingOrdering, SortValuesAndTheFastestMember) {
    const struct {
        const char *delay;
        int value;
    } cases[] = {{"123ms", 123}, {"abc 45 67", 45}, {"0", 999999}, {"---", 999999}, {"", 999999}, {"none", 999999}, {"000", 999999}};
    for (const auto &c : cases) EXPECT_EQ(pingDelaySortValue(c.delay), c.value) << c.delay;

    const QMap<QString, PingResult> pings{{"a", {"300", "http"}}, {"b", {"120", "http"}}, {"c", {"120", "tcp"}}, {"d", {"0", ""}}};
    EXPECT_EQ(fastestMemberPing({"a", "b", "c"}, pings), (PingResult{"120", "http"}));
    EXPECT_EQ(fastestMemberPing({"c", "b"}, pings), (PingResult{"120", "tcp"})) << "earlier member wins a tie";
    EXPECT_EQ(fastestMemberPing({"d", "x"}, pings), std::nullopt);
    EXPECT_EQ(fastestMemberPing({}, pings), std::nullopt);
}

TEST(DelayPayload, ServersLogsAndMethods) {
    Logger logger;
    const auto results = parseDelayPayload(
        R"({"_logs":["probing"],"_log":"done","error":"one failed","vless://a#A":{"delay":120,"method":"http"},
            "ss://b#B":{"delay":"55","method":"tcp"},"trojan://c#C":"timeout"})",
        logger);
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results["vless://a#A"], (PingResult{"120", "http"}));
    EXPECT_EQ(results["ss://b#B"], (PingResult{"0", "tcp"})) << "only HTTP delays count";
    EXPECT_EQ(results["trojan://c#C"], (PingResult{"0", ""}));
    QStringList messages;
    for (const auto &record : logger.history()) messages.append(record.message);
    EXPECT_EQ(messages, (QStringList{"[PING-GO] probing", "[PING-GO] done", "[PING-GO] one failed"}));
    EXPECT_THROW(parseDelayPayload("[]", logger), Error);
}

TEST(StatusStates, TextsMapToConnectionStatuses) {
    EXPECT_EQ(mapSingboxStatus(singboxStatusFromEvent("Connected")), ConnectionStatus::Connected);
    EXPECT_EQ(mapSingboxStatus(singboxStatusFromEvent("Disconnecting")), ConnectionStatus::Disconnecting);
    EXPECT_THROW(singboxStatusFromEvent("connected"), Error);
}

class LogFileTest : public test::TempDirTest {};

TEST_F(LogFileTest, LogFilesAreReadWholeUpTo512KiBAndTailedBeyond) {
    EXPECT_EQ(FFISingboxService::readLogTail(QString(), "singbox.log"), QStringLiteral("(basePath is not set yet)"));
    EXPECT_EQ(FFISingboxService::readLogTail(temp.path(), "singbox.log"), QStringLiteral("(singbox.log not found)"));
    QFile file(path("singbox.log"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(FFISingboxService::readLogTail(temp.path(), "singbox.log"), QStringLiteral("(singbox.log is empty)"));

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(FFISingboxService::kLogTailBytes - 1, 'a') + "Z");
    file.close();
    const QString whole = FFISingboxService::readLogTail(temp.path(), "singbox.log");
    EXPECT_EQ(whole.size(), FFISingboxService::kLogTailBytes);
    EXPECT_TRUE(whole.endsWith('Z'));

    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("!");
    file.close();
    const QString tail = FFISingboxService::readLogTail(temp.path(), "singbox.log");
    EXPECT_TRUE(tail.startsWith(QStringLiteral("(truncated: last 512 KB of 512 KB)\n")));
    EXPECT_TRUE(tail.endsWith(QStringLiteral("Z!")));
    EXPECT_EQ(tail.size(), QStringLiteral("(truncated: last 512 KB of 512 KB)\n").size() + FFISingboxService::kLogTailBytes);
}

class SystemProxyTest : public test::TempDirTest {
protected:
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), clock);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<test::FakePlatformChannel> host = std::make_shared<test::FakePlatformChannel>();
    std::shared_ptr<AbstractSecureStorage> storage = std::make_shared<SecureStorage>(path("s.bin"), std::make_shared<InMemoryMasterKeyStore>());
    SystemProxyService proxy{storage, prefs, logger, host};
    QStringList calls() const {
        QStringList names;
        for (const auto &call : host->calls) names.append(call.first);
        return names;
    }
};

TEST_F(SystemProxyTest, AProxyLeftByAnEarlierRunIsClearedOnceAndSetOnlyInProxyModes) {
    host->answer("clear_system_proxy", true);
    host->answer("set_system_proxy", true);
    await(proxy.disable());
    await(proxy.disable());
    EXPECT_EQ(calls(), QStringList{"clear_system_proxy"}) << "the unknown state is cleared, then known to be clear";

    await(proxy.enable());  // tun mode: clear only, and it is already clear
    EXPECT_EQ(calls().size(), 1);

    await(prefs->setCurrentTunnelMode(TunnelMode::both));
    await(proxy.enable());
    await(proxy.enable());
    ASSERT_EQ(calls(), (QStringList{"clear_system_proxy", "set_system_proxy"}));
    EXPECT_EQ(host->calls[1].second.toMap(),
              (QVariantMap{{"server", "127.0.0.1:16757"}, {"bypass", "localhost;127.*;<local>"}}));
    EXPECT_EQ(proxy.isSet(), true);

    await(prefs->setCurrentTunnelMode(TunnelMode::tun));
    await(proxy.enable());
    EXPECT_EQ(calls().last(), QStringLiteral("clear_system_proxy"));
    EXPECT_EQ(proxy.isSet(), false);
}

TEST_F(SystemProxyTest, AFailedHostCallKeepsTheFlagSoTheNextSyncRetries) {
    host->fail("clear_system_proxy", "PROXY_ERROR", "InternetSetOption failed");
    await(proxy.disable());
    EXPECT_EQ(proxy.isSet(), std::nullopt);
    host->answer("clear_system_proxy", true);
    await(proxy.disable());
    EXPECT_EQ(proxy.isSet(), false);
    EXPECT_EQ(host->calls.size(), 2);
}

// A command channel of our own on a free port, scripted per command.
class ScriptedChannel {
public:
    using Script = std::function<void(QTcpSocket *socket, quint8 command, const QByteArray &argument)>;
    explicit ScriptedChannel(Script script) : script_(std::move(script)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray &buffer = buffers_[socket];
                    buffer += socket->readAll();
                    if (buffer.isEmpty()) return;
                    const quint8 command = static_cast<quint8>(buffer[0]);
                    QByteArray argument;
                    if (command >= 3) {
                        if (buffer.size() < 5) return;
                        const quint32 length = qFromBigEndian<quint32>(buffer.constData() + 1);
                        if (static_cast<quint32>(buffer.size()) < 5 + length) return;
                        argument = buffer.mid(5, length);
                    }
                    buffer.clear();
                    script_(socket, command, argument);
                });
            }
        });
    }
    SocketType socket() const { return SocketType{"127.0.0.1", server_.serverPort()}; }

private:
    Script script_;
    QTcpServer server_;
    QMap<QTcpSocket *, QByteArray> buffers_;
};

class ChannelClientTest : public test::TempDirTest {
protected:
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<CommandClientFactory> clients = std::make_shared<CommandClientFactory>(logger, scheduler);
};

TEST_F(ChannelClientTest, PartialDelayResultsArriveBeforeTheFinalOne) {
    ScriptedChannel channel([](QTcpSocket *socket, quint8 command, const QByteArray &argument) {
        ASSERT_EQ(command, 5);
        const Json request = Json::parse(argument.constBegin(), argument.constEnd());
        EXPECT_EQ(request["group_names"], "[\"mainSelector\"]");
        socket->write(frame(R"({"type":"partial","data":{"l1":{"delay":10,"method":"http"}}})") +
                      frame(R"({"type":"partial","data":{"l2":{"delay":20,"method":"http"}}})") +
                      frame(R"({"data":{"l1":{"delay":10,"method":"http"},"l2":{"delay":20,"method":"http"}}})"));
    });
    auto prefs = test::makePreferences(temp.path(), scheduler);
    FFISingboxService service({clients, logger, prefs, scheduler, std::make_shared<DetachedPlatformChannel>(), "/nonexistent",
                               temp.path(), channel.socket()});
    QList<QMap<QString, PingResult>> partials;
    service.setPingListener([&](const QMap<QString, PingResult> &partial) { partials.append(partial); });
    const auto results = await(service.getPingAll({"l1", "l2"}, "token", 16756, QString()));
    ASSERT_EQ(partials.size(), 2);
    EXPECT_EQ(partials[0].firstKey(), QStringLiteral("l1"));
    EXPECT_EQ(results.size(), 2);
    EXPECT_EQ(results["l2"], (PingResult{"20", "http"}));
}

TEST_F(ChannelClientTest, AStreamClosedBeforeTheFinalFrameFallsBackToTcp) {
    ScriptedChannel channel([](QTcpSocket *socket, quint8 command, const QByteArray &) {
        if (command == 5) {
            socket->write(frame(R"({"type":"partial","data":{}})"));
            socket->disconnectFromHost();
        } else if (command == 4) {
            socket->write(frame(R"({"l1":"33","l2":"0"})"));
        }
    });
    auto prefs = test::makePreferences(temp.path(), scheduler);
    FFISingboxService service({clients, logger, prefs, scheduler, std::make_shared<DetachedPlatformChannel>(), "/nonexistent",
                               temp.path(), channel.socket()});
    const auto results = await(service.getPingAll({"l1", "l2"}, "token", 16756, QString()));
    EXPECT_EQ(results["l1"], (PingResult{"33", ""}));
    EXPECT_EQ(results.size(), 2);
}

TEST_F(ChannelClientTest, ASilentCoreEndsOneShotRequestsAtTheTimeLimit) {
    ScriptedChannel channel([](QTcpSocket *, quint8, const QByteArray &) {});
    auto answer = clients->getLogs(channel.socket());
    ASSERT_TRUE(test::spinUntil([&] { return scheduler->pendingTimers() > 0; }));
    scheduler->advance(CommandClientFactory::kOneShotLimit);
    EXPECT_THROW(await(std::move(answer)), Error);

    auto unreachable = clients->getLogs(SocketType{"127.0.0.1", 1});
    EXPECT_THROW(await(std::move(unreachable)), Error);
}

TEST_F(ChannelClientTest, AnOversizeFrameClosesTheConnectionInsteadOfAllocating) {
    ScriptedChannel channel([](QTcpSocket *socket, quint8, const QByteArray &) { socket->write(rawLength(-5) + "junk"); });
    auto answer = clients->getTcpPing("[]", channel.socket());
    EXPECT_THROW(await(std::move(answer)), Error);
}

TEST(CoreLibraryPath, OnlyTheApplicationsOwnCoreIsEverLoaded) {
    // A planted library in the working directory is never reached: relative names are
    // refused before the loader could search for them.
    QTemporaryDir planted;
    const QString previous = QDir::currentPath();
    QFile fake(planted.filePath("libostrel_core.so"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("not a library");
    fake.close();
    QDir::setCurrent(planted.path());
    CoreLibrary relative(QStringLiteral("libostrel_core.so"));
    try {
        relative.stop();
        ADD_FAILURE() << "a relative core path was loaded";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), QStringLiteral("CORE_MISSING"));
    }
    qunsetenv("NIMBRA_CORE_PATH");
    const QString path = CoreLibrary::defaultPath();
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
    EXPECT_TRUE(path.startsWith(QCoreApplication::applicationDirPath())) << path.toStdString();
    // Under a host, the core of the project folder it loaded the application from.
    AppPaths::setProjectDir(planted.path());
    EXPECT_EQ(CoreLibrary::defaultPath(), planted.filePath(QStringLiteral("libostrel_core.so")));
    qputenv("NIMBRA_CORE_PATH", "/opt/nimbra/libostrel_core.so");
    EXPECT_EQ(CoreLibrary::defaultPath(), QStringLiteral("/opt/nimbra/libostrel_core.so"));
    qunsetenv("NIMBRA_CORE_PATH");
    AppPaths::setProjectDir(QString());
}

TEST(PingAllLimit, GrowsWithTheNumberOfLinks) {
    EXPECT_EQ(CommandClientFactory::pingAllLimit(1).count(), 15'000);
    EXPECT_EQ(CommandClientFactory::pingAllLimit(16).count(), 15'000);
    EXPECT_EQ(CommandClientFactory::pingAllLimit(17).count(), 20'000);
    EXPECT_EQ(CommandClientFactory::pingAllLimit(320).count(), 110'000);
}

}  // namespace

/*
 * Exercises the pieces that talk to the sing-box core: splitting a byte stream into
 * length-prefixed frames, parsing and ranking ping results, mapping status texts, reading the
 * core's log files, and syncing the system proxy. It also covers the command clients, which talk
 * to a scripted loopback channel or to the real core library. Each fixture shares one
 * ManualScheduler with the services it builds, so time limits fire only when a test calls
 * advance(). Tests that depend on sockets spin the Qt event loop with test::spinUntil until the
 * awaited condition holds.
 */
#include "core/async/scheduler.h"
#include "core/constants/app_paths.h"
#include "domain/error.h"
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
#include "scripted_channel.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <sys/socket.h>

using namespace nimbra;
using test::await;

namespace {

// frame() yields a complete frame: the length field plus the payload. rawLength() yields only a
// length field, so tests can forge lengths that no real payload follows.
QByteArray frame(const QByteArray &payload) { return test::channelFrame(payload); }
QByteArray rawLength(qint32 value) { return test::channelLength(value); }
using test::ScriptedChannel;

TEST(MessageBuffer, FramesWhateverTheReadSizes) {
    // The empty frame and the 70,000-byte frame make sure zero-length payloads are emitted and
    // that a payload spanning many reads is reassembled.
    const QByteArray stream = frame("one") + frame("") + frame(QByteArray(70'000, 'x')) + frame("last");
    // Chunks of 1 to 4 bytes split the length field itself across calls. A chunk of stream.size()
    // feeds the whole stream in one call.
    for (const qsizetype chunk : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        MessageBuffer buffer;
        QList<QByteArray> payloads;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            // std::min trims the last chunk to what is left. For example, with chunk 4096 the
            // final piece is the remainder of the stream after the last full chunk.
            buffer.addData(QByteArrayView(stream.constData() + at, std::min(chunk, stream.size() - at)),
                           [&](QByteArray p) { payloads.append(p); });
        }
        ASSERT_EQ(payloads.size(), 4);
        EXPECT_EQ(payloads[0], QByteArray("one"));
        EXPECT_TRUE(payloads[1].isEmpty());
        EXPECT_EQ(payloads[2].size(), 70'000);
        EXPECT_EQ(payloads[3], QByteArray("last"));
        // Nothing may be left behind once the last frame is complete.
        EXPECT_EQ(buffer.buffered(), 0);
    }
}

TEST(MessageBuffer, ImpossibleLengthsAreProtocolErrorsNotAllocations) {
    // A negative length, one byte past kMaxFrameBytes, and the largest qint32 must each throw
    // before any buffer of that size is requested.
    for (const qint32 length : {-1, static_cast<qint32>(MessageBuffer::kMaxFrameBytes + 1), std::numeric_limits<qint32>::max()}) {
        MessageBuffer buffer;
        int emitted = 0;
        // The valid "ok" frame comes first, so the callback has already run once when the bad
        // length throws. The trailing "xx" is never read as a body.
        EXPECT_THROW(buffer.addData(frame("ok") + rawLength(length) + "xx", [&](QByteArray) { ++emitted; }), Error) << length;
        EXPECT_EQ(emitted, 1) << "frames before the bad length still count";
        // After a protocol error the buffer is reused only after clear(), and the next frame then
        // parses from a clean state.
        buffer.clear();
        buffer.addData(frame("again"), [&](QByteArray) { ++emitted; });
        EXPECT_EQ(emitted, 2) << "a cleared buffer starts afresh";
    }
    MessageBuffer exact;
    int emitted = 0;
    // A length of exactly kMaxFrameBytes is accepted. With no body yet, nothing is emitted and
    // nothing is thrown.
    exact.addData(rawLength(static_cast<qint32>(MessageBuffer::kMaxFrameBytes)), [&](QByteArray) { ++emitted; });
    EXPECT_EQ(emitted, 0) << "the largest allowed frame is awaited";
}

TEST(PingOrdering, SortValuesAndTheFastestMember) {
    const struct {
        const char *delay;
        int value;
    } cases[] = {{"123ms", 123}, {"abc 45 67", 45}, {"0", 999999}, {"---", 999999}, {"", 999999}, {"none", 999999}, {"000", 999999}};
    for (const auto &c : cases) EXPECT_EQ(pingDelaySortValue(c.delay), c.value) << c.delay;

    // Member d has delay "0", which the cases above rank as no result.
    const QMap<QString, PingResult> pings{{"a", {"300", "http"}}, {"b", {"120", "http"}}, {"c", {"120", "tcp"}}, {"d", {"0", ""}}};
    EXPECT_EQ(fastestMemberPing({"a", "b", "c"}, pings), (PingResult{"120", "http"}));
    // Members b and c tie at 120, so the order of the member list decides. With c listed first,
    // the tcp result wins.
    EXPECT_EQ(fastestMemberPing({"c", "b"}, pings), (PingResult{"120", "tcp"})) << "earlier member wins a tie";
    // "x" is missing from the map and d's "0" does not count, so no member qualifies. An empty
    // member list also gives nullopt.
    EXPECT_EQ(fastestMemberPing({"d", "x"}, pings), std::nullopt);
    EXPECT_EQ(fastestMemberPing({}, pings), std::nullopt);
}

TEST(DelayPayload, ServersLogsAndMethods) {
    Logger logger;
    // The keys _logs (array), _log (string) and error (string) become log lines. Every other key
    // is a server link mapped to its result.
    const auto results = parseDelayPayload(
        R"({"_logs":["probing"],"_log":"done","error":"one failed","vless://a#A":{"delay":120,"method":"http"},
            "ss://b#B":{"delay":"55","method":"tcp"},"trojan://c#C":"timeout"})",
        logger);
    ASSERT_EQ(results.size(), 3);
    EXPECT_EQ(results["vless://a#A"], (PingResult{"120", "http"}));
    // The tcp result keeps its method but its delay becomes "0"; the test's message states that
    // only HTTP delays count.
    EXPECT_EQ(results["ss://b#B"], (PingResult{"0", "tcp"})) << "only HTTP delays count";
    // A value that is not an object ("timeout") yields delay "0" and an empty method.
    EXPECT_EQ(results["trojan://c#C"], (PingResult{"0", ""}));
    QStringList messages;
    for (const auto &record : logger.history()) messages.append(record.message);
    // Log lines carry the "[PING-GO] " prefix and keep the order _logs, then _log, then error.
    EXPECT_EQ(messages, (QStringList{"[PING-GO] probing", "[PING-GO] done", "[PING-GO] one failed"}));
    // A top-level JSON array is rejected with Error rather than yielding an empty map.
    EXPECT_THROW(parseDelayPayload("[]", logger), Error);
}

TEST(StatusStates, TextsMapToConnectionStatuses) {
    EXPECT_EQ(mapSingboxStatus(singboxStatusFromEvent("Connected")), ConnectionStatus::Connected);
    EXPECT_EQ(mapSingboxStatus(singboxStatusFromEvent("Disconnecting")), ConnectionStatus::Disconnecting);
    // Status texts are matched case-sensitively, so lowercase "connected" throws.
    EXPECT_THROW(singboxStatusFromEvent("connected"), Error);
}

class LogFileTest : public test::TempDirTest {};

TEST_F(LogFileTest, LogFilesAreReadWholeUpTo512KiBAndTailedBeyond) {
    // A missing base path or missing file returns a parenthesised note instead of throwing.
    EXPECT_EQ(FFISingboxService::readLogTail(QString(), "singbox.log"), QStringLiteral("(basePath is not set yet)"));
    EXPECT_EQ(FFISingboxService::readLogTail(temp.path(), "singbox.log"), QStringLiteral("(singbox.log not found)"));
    QFile file(path("singbox.log"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(FFISingboxService::readLogTail(temp.path(), "singbox.log"), QStringLiteral("(singbox.log is empty)"));

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Exactly kLogTailBytes bytes is still read whole, with no truncation note.
    file.write(QByteArray(FFISingboxService::kLogTailBytes - 1, 'a') + "Z");
    file.close();
    const QString whole = FFISingboxService::readLogTail(temp.path(), "singbox.log");
    EXPECT_EQ(whole.size(), FFISingboxService::kLogTailBytes);
    EXPECT_TRUE(whole.endsWith('Z'));

    ASSERT_TRUE(file.open(QIODevice::Append));
    // One byte more triggers the note, and only the last kLogTailBytes bytes are kept, so the
    // first 'a' drops out. The note still reads "512 KB of 512 KB" because the one extra byte does
    // not show in whole KB.
    file.write("!");
    file.close();
    const QString tail = FFISingboxService::readLogTail(temp.path(), "singbox.log");
    EXPECT_TRUE(tail.startsWith(QStringLiteral("(truncated: last 512 KB of 512 KB)\n")));
    EXPECT_TRUE(tail.endsWith(QStringLiteral("Z!")));
    // The result is the note line plus exactly kLogTailBytes characters.
    EXPECT_EQ(tail.size(), QStringLiteral("(truncated: last 512 KB of 512 KB)\n").size() + FFISingboxService::kLogTailBytes);
}

// The core moves singbox.log to singbox.log.1 at 10 MiB: the export reads both as one log.
TEST_F(LogFileTest, TheCoresOlderLogFileReadsAsTheStartOfOneLog) {
    test::writeFile(path("singbox.log.1"), "older line\n");
    // With only the rotated file present, its content is returned on its own.
    EXPECT_EQ(FFISingboxService::readLogTail(temp.path(), "singbox.log"), QStringLiteral("older line\n"));
    test::writeFile(path("singbox.log"), "current line\n");
    // The rotated file's content comes before the current file's content.
    EXPECT_EQ(FFISingboxService::readLogTail(temp.path(), "singbox.log"), QStringLiteral("older line\ncurrent line\n"));

    // The rotated file alone fills the limit. Together the files exceed it by the length of
    // "current line\n", so that many leading 'o's are cut and the tail starts inside the older
    // file.
    test::writeFile(path("singbox.log.1"), QByteArray(FFISingboxService::kLogTailBytes, 'o'));
    const QString note = QStringLiteral("(truncated: last 512 KB of 512 KB)\n");
    const QString tail = FFISingboxService::readLogTail(temp.path(), "singbox.log");
    EXPECT_TRUE(tail.startsWith(note)) << tail.left(80).toStdString();
    EXPECT_TRUE(tail.endsWith(QStringLiteral("ocurrent line\n"))) << "the tail reaches back into the older file";
    EXPECT_EQ(tail.size(), note.size() + FFISingboxService::kLogTailBytes);
}

// Builds a SystemProxyService on a fake host channel that records each call's name and arguments.
// The file paths are kept under the temporary directory.
class SystemProxyTest : public test::TempDirTest {
protected:
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), clock);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<test::FakePlatformChannel> host = std::make_shared<test::FakePlatformChannel>();
    std::shared_ptr<AbstractSecureStorage> storage = std::make_shared<SecureStorage>(path("s.bin"), std::make_shared<InMemoryMasterKeyStore>());
    SystemProxyService proxy{storage, prefs, logger, host, path("saved_system_proxy.json")};
    // Returns only the method names, in call order.
    QStringList calls() const {
        QStringList names;
        for (const auto &call : host->calls) names.append(call.first);
        return names;
    }
};

TEST_F(SystemProxyTest, AProxyLeftByAnEarlierRunIsClearedOnceAndSetOnlyInProxyModes) {
    host->answer("clear_system_proxy", true);
    host->answer("set_system_proxy", true);
    // The first disable() clears because the proxy's state is not yet known. The second one makes
    // no call because the state is now known to be clear.
    await(proxy.disable());
    await(proxy.disable());
    EXPECT_EQ(calls(), QStringList{"clear_system_proxy"}) << "the unknown state is cleared, then known to be clear";

    await(proxy.enable());  // tun mode: clear only, and it is already clear
    // Still one call: enable() in the default mode only clears, and the proxy is already known to
    // be clear.
    EXPECT_EQ(calls().size(), 1);

    // Mode both sets the proxy. The repeated enable() makes no second set_system_proxy call.
    await(prefs->setCurrentTunnelMode(TunnelMode::both));
    await(proxy.enable());
    await(proxy.enable());
    ASSERT_EQ(calls(), (QStringList{"clear_system_proxy", "set_system_proxy"}));
    EXPECT_EQ(host->calls[0].second.toMap(), (QVariantMap{{"restore_file", path("saved_system_proxy.json")}}))
        << "the host puts back what it saved there";
    // The server is the loopback address with the service's listen port, and the bypass list
    // covers local addresses.
    EXPECT_EQ(host->calls[1].second.toMap(),
              (QVariantMap{{"server", QStringLiteral("127.0.0.1:%1").arg(await(proxy.listenPort()))},
                           {"bypass", "localhost;127.*;<local>"},
                           {"restore_file", path("saved_system_proxy.json")}}));
    // isSet() has three values: true, false, or nullopt while unknown.
    EXPECT_EQ(proxy.isSet(), true);

    // Switching back to tun makes enable() clear the proxy that was set.
    await(prefs->setCurrentTunnelMode(TunnelMode::tun));
    await(proxy.enable());
    EXPECT_EQ(calls().last(), QStringLiteral("clear_system_proxy"));
    EXPECT_EQ(proxy.isSet(), false);
}

TEST_F(SystemProxyTest, AFailedHostCallKeepsTheFlagSoTheNextSyncRetries) {
    // A failed host call leaves isSet() at nullopt instead of false. That is why the next
    // disable() tries the host again.
    host->fail("clear_system_proxy", "PROXY_ERROR", "InternetSetOption failed");
    await(proxy.disable());
    EXPECT_EQ(proxy.isSet(), std::nullopt);
    host->answer("clear_system_proxy", true);
    await(proxy.disable());
    EXPECT_EQ(proxy.isSet(), false);
    // Two calls were made: the failed one and the retry.
    EXPECT_EQ(host->calls.size(), 2);
}

// The fixture shares the logger and the ManualScheduler with the client factory, so tests can read
// log history and drive time limits.
class ChannelClientTest : public test::TempDirTest {
protected:
    QStringList messages() const {
        QStringList lines;
        for (const auto &record : logger->history()) lines.append(record.message);
        return lines;
    }
    // Returns the first record whose message matches exactly, or nullopt.
    std::optional<LogRecord> record(const QString &message) const {
        for (const auto &record : logger->history()) {
            if (record.message == message) return record;
        }
        return std::nullopt;
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<CommandClientFactory> clients = std::make_shared<CommandClientFactory>(logger, scheduler);
};

TEST_F(ChannelClientTest, PartialDelayResultsArriveBeforeTheFinalOne) {
    // The handler runs once per request with the command byte and the argument bytes. getPingAll
    // sends command 5.
    ScriptedChannel channel([](QTcpSocket *socket, quint8 command, const QByteArray &argument) {
        ASSERT_EQ(command, 5);
        const Json request = Json::parse(argument.constBegin(), argument.constEnd());
        // group_names holds a JSON array encoded as a string, not a nested array.
        EXPECT_EQ(request["group_names"], "[\"mainSelector\"]");
        // Two frames typed "partial" are followed by one with no type, which ends the request with
        // the full result.
        socket->write(frame(R"({"type":"partial","data":{"l1":{"delay":10,"method":"http"}}})") +
                      frame(R"({"type":"partial","data":{"l2":{"delay":20,"method":"http"}}})") +
                      frame(R"({"data":{"l1":{"delay":10,"method":"http"},"l2":{"delay":20,"method":"http"}}})"));
    });
    auto prefs = test::makePreferences(temp.path(), scheduler);
    FFISingboxService service({clients, logger, prefs, scheduler, std::make_shared<DetachedPlatformChannel>(), "/nonexistent",
                               temp.path(), channel.socket()});
    QList<QMap<QString, PingResult>> partials;
    // The listener receives each partial map as it arrives.
    service.setPingListener([&](const QMap<QString, PingResult> &partial) { partials.append(partial); });
    const auto results = await(service.getPingAll({"l1", "l2"}, "token", 16756, QString()));
    // Only the two partial frames reach the listener. The final frame becomes the returned result.
    ASSERT_EQ(partials.size(), 2);
    EXPECT_EQ(partials[0].firstKey(), QStringLiteral("l1"));
    EXPECT_EQ(results.size(), 2);
    EXPECT_EQ(results["l2"], (PingResult{"20", "http"}));
}

TEST_F(ChannelClientTest, AStreamClosedBeforeTheFinalFrameFallsBackToTcp) {
    // The command 5 stream closes after one empty partial, so the service falls back to command 4.
    // Its reply maps each link to a delay string.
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
    // Results from the fallback have an empty method.
    EXPECT_EQ(results["l1"], (PingResult{"33", ""}));
    // l2 with delay "0" still appears in the result.
    EXPECT_EQ(results.size(), 2);
}

TEST_F(ChannelClientTest, ASilentCoreEndsOneShotRequestsAtTheTimeLimit) {
    // The handler never answers, so only the time limit can end the request.
    ScriptedChannel channel([](QTcpSocket *, quint8, const QByteArray &) {});
    auto answer = clients->getLogs(channel.socket());
    // The client's timer must be armed on the manual scheduler before advancing; otherwise
    // advance() would fire nothing.
    ASSERT_TRUE(test::spinUntil([&] { return scheduler->pendingTimers() > 0; }));
    // Moving on by exactly kOneShotLimit is enough to expire the request.
    scheduler->advance(CommandClientFactory::kOneShotLimit);
    EXPECT_THROW(await(std::move(answer)), Error);

    // Nothing listens on port 1, so the failed connection also surfaces as Error.
    auto unreachable = clients->getLogs(SocketType{"127.0.0.1", 1});
    EXPECT_THROW(await(std::move(unreachable)), Error);
}

TEST_F(ChannelClientTest, AnOversizeFrameClosesTheConnectionInsteadOfAllocating) {
    // A negative length field makes the frame buffer throw, and the request ends with Error.
    ScriptedChannel channel([](QTcpSocket *socket, quint8, const QByteArray &) { socket->write(rawLength(-5) + "junk"); });
    auto answer = clients->getTcpPing("[]", 0, channel.socket());
    EXPECT_THROW(await(std::move(answer)), Error);
}

// The core measures 16 links at a time, each for at most 5 s: 17 servers that never
// answer (a loopback listener whose one-place queue is already full drops every further
// connection attempt) keep it busy for two rounds. The client's time limit runs on the
// test's clock, moved on by those two rounds while the real core works.
TEST_F(ChannelClientTest, TcpDelaysOfTheServersThatAnswerOutlastMoreThanARoundOfSilentOnes) {
    // Listening on port 0 yields a free port. It is closed again so the core's command listener
    // can bind it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 commandPort = probe.serverPort();
    probe.close();
    // The variable is set only around setup() and unset right after.
    qputenv("OSTREL_COMMAND_PORT", QByteArray::number(commandPort));
    CoreLibrary core(QStringLiteral(NIMBRA_CORE_LIBRARY));
    // setup() returns nullopt on success.
    ASSERT_EQ(core.setup(temp.path(), temp.path(), QDir::tempPath()), std::nullopt);
    qunsetenv("OSTREL_COMMAND_PORT");

    QTcpServer reachable[2];
    for (auto &server : reachable) ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpServer silent;
    // A backlog of 0 and no pending connections leave room for a single queued connection at most.
    silent.setListenBacklogSize(0);
    silent.setMaxPendingConnections(0);  // never accepts
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // This socket takes the one queued place, so later connection attempts to the silent port get
    // no answer.
    QTcpSocket queueFiller;
    queueFiller.connectToHost(QHostAddress::LocalHost, silent.serverPort());
    ASSERT_TRUE(test::spinUntil([&] { return queueFiller.state() == QAbstractSocket::ConnectedState; }));

    // Filled with a port and then a title. The titles are the keys the assertions below look up.
    const QString link = QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:%1#%2");
    QStringList links{link.arg(reachable[0].serverPort()).arg("Reach-1"), link.arg(reachable[1].serverPort()).arg("Reach-2")};
    // 17 silent links are one more than a round of 16, so the core needs a second round.
    for (int i = 1; i <= 17; ++i) links.append(link.arg(silent.serverPort()).arg(QStringLiteral("Silent-%1").arg(i)));

    auto prefs = test::makePreferences(temp.path(), scheduler);
    FFISingboxService service({clients, logger, prefs, scheduler, std::make_shared<DetachedPlatformChannel>(), "/nonexistent",
                               temp.path(), SocketType{"127.0.0.1", commandPort}});
    auto asking = service.getTcpPing(links);
    ASSERT_TRUE(test::spinUntil([&] { return scheduler->pendingTimers() > 0; }));
    // 2 rounds × 5 s = 10 s of test time, enough for the core to finish both rounds before the
    // client gives up.
    scheduler->advance(std::chrono::seconds(2 * 5));
    const QMap<QString, QString> delays = await(std::move(asking));

    // 2 reachable + 17 silent = 19 entries. Fewer would mean the client's limit ended the request
    // first.
    ASSERT_EQ(delays.size(), 19) << "the answer of the core was given up";
    for (const char *name : {"Reach-1", "Reach-2"}) {
        // A value below 999999 means a real delay was measured.
        EXPECT_LT(pingDelaySortValue(delays.value(name)), 999999) << name << ": " << delays.value(name).toStdString();
    }
    // The server in the second round reports "0" like every other silent one.
    EXPECT_EQ(delays.value("Silent-17"), QStringLiteral("0"));
}

TEST_F(ChannelClientTest, UndecodableFramesAreLoggedUnderTheirCommand) {
    // Captured by reference, so each case swaps in the payload the channel sends.
    QByteArray reply;
    ScriptedChannel channel([&reply](QTcpSocket *socket, quint8, const QByteArray &) { socket->write(frame(reply)); });
    struct Case {
        CommandType command;
        QByteArray payload;
        QString commandLine;
        QString clientLine;
    };
    // Each case gives the payload, the line the command's parser logs, and the line the client
    // logs. pingAll's client logs a different line from the others.
    const Case cases[] = {
        {CommandType::log, "not json", "Error parsing log message", "Error parsing message"},
        {CommandType::status, R"({"memory":1})", "Error parsing status message", "Error parsing message"},
        {CommandType::vpnState, "\xff\xfe", "Error parsing VPN state message", "Error parsing message"},
        {CommandType::tcpPing, "\xff", "Error parsing ping message", "Error parsing message"},
        {CommandType::pingAll, "\xff", "Error parsing ping message", "Error parsing ping_all frame"},
    };
    for (const Case &c : cases) {
        const int code = static_cast<int>(c.command);
        SCOPED_TRACE(code);
        // Clearing the history makes indexOf find this case's lines rather than an earlier case's.
        logger->clearHistory();
        reply = c.payload;
        // One-shot requests throw. The status and vpnState streams do not throw, so they are
        // checked through their log lines.
        switch (c.command) {
        case CommandType::log: EXPECT_THROW(await(clients->getLogs(channel.socket())), Error); break;
        case CommandType::tcpPing: EXPECT_THROW(await(clients->getTcpPing("[]", 0, channel.socket())), Error); break;
        case CommandType::pingAll: EXPECT_THROW(await(clients->getPingAll("{}", 1, {}, channel.socket())), Error); break;
        case CommandType::status: {
            auto client = clients->createStatusStream(channel.socket());
            client->init();
            await(client->launch());
            // Stream errors are logged asynchronously, so the loop spins until the client's line
            // appears.
            ASSERT_TRUE(test::spinUntil([&] { return messages().contains(c.clientLine); }));
            break;
        }
        case CommandType::vpnState: {
            auto client = clients->createVpnStateStream(channel.socket());
            int delivered = 0;
            // The listening handle stays alive for the case, so any delivered state would be
            // counted.
            auto listening = client->stream().listen([&](const QString &) { ++delivered; });
            client->init();
            await(client->launch());
            ASSERT_TRUE(test::spinUntil([&] { return messages().contains(c.clientLine); }));
            EXPECT_EQ(delivered, 0) << "an undecodable state is dropped";
            break;
        }
        // ping has no row in the table, so nothing runs for it.
        case CommandType::ping: break;
        }
        // The command's own line, then the command type, then the client's.
        const QStringList lines = messages();
        const qsizetype at = lines.indexOf(c.commandLine);
        ASSERT_GE(at, 0) << lines.join(" | ").toStdString();
        // Both lines after the command's own line must exist before they are indexed.
        ASSERT_LT(at + 2, lines.size()) << lines.join(" | ").toStdString();
        // The middle line names the command by its numeric code.
        EXPECT_EQ(lines[at + 1], QStringLiteral("Error parsing message for command type %1").arg(code));
        EXPECT_EQ(lines[at + 2], c.clientLine);
        // The command's record carries the parse failure in its error field.
        EXPECT_FALSE(record(c.commandLine)->error.value_or(QString()).isEmpty()) << "the cause goes with it";
    }
}

TEST_F(ChannelClientTest, APeerEndingTheConnectionIsLoggedWithItsReasonAndIsNoError) {
    // Covers both ways a peer ends a connection: an orderly close after one frame, and a reset.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        logger->clearHistory();
        ScriptedChannel channel([reset](QTcpSocket *socket, quint8, const QByteArray &) {
            if (reset) {
                // Lingering for no time makes the close a reset.
                const linger abortive{1, 0};
                ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                // With SO_LINGER set to zero, abort() sends a reset instead of an orderly close.
                socket->abort();
            } else {
                // The frame is written before the orderly disconnect, so it must still be
                // delivered.
                socket->write(frame("Connected"));
                socket->disconnectFromHost();
            }
        });
        auto client = clients->createVpnStateStream(channel.socket());
        QStringList states;
        auto listening = client->stream().listen([&](const QString &state) { states.append(state); });
        client->init();
        await(client->launch());
        // "Socket data stream closed" is logged on both the close and reset paths.
        ASSERT_TRUE(test::spinUntil([&] { return messages().contains(QStringLiteral("Socket data stream closed")); }))
            << messages().join(" | ").toStdString();
        if (!reset) {
            EXPECT_EQ(states, QStringList{"Connected"}) << "what came before the close is delivered";
        }
        const QString prefix = QStringLiteral("Socket closed by peer: ");
        const QStringList lines = messages();
        ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.startsWith(prefix); }))
            << lines.join(" | ").toStdString();
        for (const QString &line : lines) {
            if (line.startsWith(prefix)) {
                // Each "closed by peer" line must carry more than three characters of reason after
                // the prefix.
                EXPECT_GT(line.size(), prefix.size() + 3) << "the reason is named: " << line.toStdString();
            }
        }
        EXPECT_TRUE(lines.contains(QStringLiteral("Socket connection closed")));
        EXPECT_FALSE(lines.contains(QStringLiteral("Stream error"))) << "a peer ending the stream is no error";
        // The client reports not connected once the peer has gone.
        EXPECT_FALSE(client->connected());
    }
}

TEST(CoreLibraryPath, OnlyTheApplicationsOwnCoreIsEverLoaded) {
    // A planted library in the working directory is never reached: relative names are
    // refused before the loader could search for them.
    QTemporaryDir planted;
    // Saved so the working directory can be restored after the planted library test.
    const QString previous = QDir::currentPath();
    QFile fake(planted.filePath("libostrel_core.so"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("not a library");
    fake.close();
    QDir::setCurrent(planted.path());
    // The relative name is refused when stop() tries to use the library, and the error has code
    // coreMissing.
    CoreLibrary relative(QStringLiteral("libostrel_core.so"));
    try {
        relative.stop();
        ADD_FAILURE() << "a relative core path was loaded";
    } catch (const Error &error) {
        EXPECT_EQ(error.code(), ErrorCode::coreMissing);
    }
    // With NIMBRA_CORE_PATH unset and no project dir set, defaultPath() resolves to an absolute
    // path under the application directory.
    qunsetenv("NIMBRA_CORE_PATH");
    const QString path = CoreLibrary::defaultPath();
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
    EXPECT_TRUE(path.startsWith(QCoreApplication::applicationDirPath())) << path.toStdString();
    // Under a host, the core of the project folder it loaded the application from.
    AppPaths::setProjectDir(planted.path());
    // A project dir, once set, wins over the application directory.
    EXPECT_EQ(CoreLibrary::defaultPath(), planted.filePath(QStringLiteral("libostrel_core.so")));
    // NIMBRA_CORE_PATH wins over the project dir.
    qputenv("NIMBRA_CORE_PATH", "/opt/nimbra/libostrel_core.so");
    EXPECT_EQ(CoreLibrary::defaultPath(), QStringLiteral("/opt/nimbra/libostrel_core.so"));
    qunsetenv("NIMBRA_CORE_PATH");
    // Clears the global project dir so later tests resolve the default path again.
    AppPaths::setProjectDir(QString());
}

TEST(DelayTestLimit, GrowsWithTheNumberOfLinks) {
    // These values fit 15 s for the first round of 16 links plus 5 s per further round. For
    // example, 17 links take 2 rounds, which gives 20 s, and 320 links take 20 rounds, which gives
    // 15 + 19 × 5 = 110 s.
    EXPECT_EQ(CommandClientFactory::delayTestLimit(1).count(), 15'000);
    EXPECT_EQ(CommandClientFactory::delayTestLimit(16).count(), 15'000);
    EXPECT_EQ(CommandClientFactory::delayTestLimit(17).count(), 20'000);
    EXPECT_EQ(CommandClientFactory::delayTestLimit(320).count(), 110'000);
}

}  // namespace

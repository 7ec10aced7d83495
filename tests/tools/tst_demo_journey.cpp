/*
 * An end-to-end run of the README demo: SetUp starts the demo service, takes the NIMBRA_ export
 * lines it writes to an env file, and adds them to the environment that every nimbractl child
 * process gets. The test then drives nimbractl in a fixed order. It links an account, reads
 * status, servers and delays, switches the stored tunnel mode to system proxy, and connects. It
 * then downloads 50 MiB through the proxy and terminates the client. Each ctl call shares the same
 * data folder under the temporary directory, so state written by one step, such as a successful
 * link, is what later steps read.
 */
#include "demo_process.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <iostream>

using namespace nimbra;
using Json = nlohmann::ordered_json;

namespace {

// Resident memory of a process in kB, from /proc.
qint64 residentKb(qint64 pid) {
    // When the process is gone or the file has no VmRSS line, the match is empty and the result is
    // 0.
    const QByteArray status = test::readFile(QStringLiteral("/proc/%1/status").arg(pid));
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    return rss.match(QString::fromLatin1(status)).captured(1).toLongLong();
}

// The README's demo, as the headless script walks it: nimbractl against the demo service
// with a private data folder and a private key file for the desktop's proxy settings.
class DemoJourneyTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The test skips only when the variable is unset; any value lets it run.
        if (!qEnvironmentVariableIsSet("NIMBRA_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "needs a Secret Service for the secure storage (run through scripts/test)";
        // The demo writes its export lines to this file; on failure the assertion shows what the
        // demo printed on both streams.
        ASSERT_TRUE(demo.start({QStringLiteral("--env-file"), path(QStringLiteral("demo.env"))}))
            << demo.output.toStdString() << demo.errors.toStdString();
        // The system environment is the base, so PATH and the rest reach the client; the demo's
        // values are inserted over it.
        env = QProcessEnvironment::systemEnvironment();
        // Only what the demo prints reaches the client: its export lines.
        static const QRegularExpression exportLine(QStringLiteral("^export (NIMBRA_\\w+)='([^']*)'$"),
                                                   QRegularExpression::MultilineOption);
        // MultilineOption anchors the pattern to each line, so only whole lines of the form export
        // NIMBRA_X='value' count, with the value taken verbatim between the quotes.
        auto lines = exportLine.globalMatch(QString::fromUtf8(test::readFile(path(QStringLiteral("demo.env")))));
        while (lines.hasNext()) {
            const auto match = lines.next();
            env.insert(match.captured(1), match.captured(2));
        }
        // SetUp stops here if the env file did not carry this variable.
        ASSERT_TRUE(env.contains(QStringLiteral("NIMBRA_AUTH_BASE_URL")));
        // With GLib's keyfile backend and a private config home, the desktop proxy settings land
        // in config/glib-2.0/settings/keyfile inside the temporary folder, which proxySettings
        // reads.
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    }

    struct Result {
        int exitCode;
        QString out;
        QString err;
    };
    // The data-dir option always comes first, so every call works on the same data folder. If the
    // process outlives spinUntil's rounds, a non-fatal failure is recorded and whatever output
    // exists is returned.
    Result ctl(const QStringList &args, const QProcessEnvironment &environment) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(NIMBRA_CTL), QStringList{QStringLiteral("--data-dir"), path(QStringLiteral("data"))} + args);
        EXPECT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    Result ctl(const QStringList &args) { return ctl(args, env); }
    // Parsing without exceptions turns output that is not JSON into a discarded value, so the
    // caller's checks fail instead of the test throwing.
    Json ctlJson(const QStringList &args, const QProcessEnvironment &environment) {
        const Result result = ctl(args, environment);
        EXPECT_EQ(result.exitCode, 0) << args.join(QLatin1Char(' ')).toStdString() << ": " << result.err.toStdString();
        return Json::parse(result.out.toStdString(), nullptr, false);
    }
    Json ctlJson(const QStringList &args) { return ctlJson(args, env); }
    QString proxySettings() {
        return QString::fromUtf8(test::readFile(path(QStringLiteral("config/glib-2.0/settings/keyfile"))));
    }

    test::DemoProcess demo;
    QProcessEnvironment env;
};

}  // namespace

TEST_F(DemoJourneyTest, LinkServersPingConnectDownloadAndDisconnect) {
    // Codes the service does not honour are reported as such.
    EXPECT_EQ(ctl({QStringLiteral("link"), QStringLiteral("expired")}).exitCode, 3);
    // A refused code exits with 3, and the output names the HTTP status the service answered with.
    const Result unknown = ctl({QStringLiteral("link"), QStringLiteral("no-such-code")});
    EXPECT_EQ(unknown.exitCode, 3);
    EXPECT_TRUE(unknown.out.contains(QStringLiteral("HTTP 404"))) << unknown.out.toStdString();

    const Result linked = ctl({QStringLiteral("link"), QStringLiteral("demo")});
    ASSERT_EQ(linked.exitCode, 0) << linked.out.toStdString() << linked.err.toStdString();
    const Json status = ctlJson({QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_EQ(status["active"], true);
    EXPECT_GE(status["daysLeft"].get<int>(), 29);
    // The linked account's traffic use must be above 90% of its limit.
    EXPECT_GT(status["trafficUsed"].get<double>() / status["trafficLimit"].get<double>(), 0.9);
    EXPECT_TRUE(status["announce"].get<std::string>().starts_with("Welcome")) << status.dump();

    const Json servers = ctlJson({QStringLiteral("servers"), QStringLiteral("--json")});
    ASSERT_EQ(servers.size(), 4u) << servers.dump();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Frankfurt", "DE"}, {"Amsterdam", "NL"}, {"Helsinki", "FI"}, {"Stockholm", "SE"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(servers[i]["title"], expected[i].first);
        EXPECT_EQ(servers[i]["region"]["countryCode"], expected[i].second);
        EXPECT_FALSE(servers[i]["description"].get<std::string>().empty()) << "the descriptions header was read";
    }

    // Delays: the three Shadowsocks servers answer, the VLESS one does not.
    const Json delays = ctlJson({QStringLiteral("ping"), QStringLiteral("--json")});
    // The first three servers in list order must have a positive delay and the fourth none. A
    // delay string that is not a number reads as 0, which counts as no answer.
    for (size_t i = 0; i < servers.size(); ++i) {
        const std::string tag = servers[i]["tag"];
        ASSERT_TRUE(delays.contains(tag)) << delays.dump();
        const int delay = QString::fromStdString(delays[tag]["delay"].get<std::string>()).toInt();
        if (i < 3) {
            EXPECT_GT(delay, 0) << tag << ": " << delays.dump();
        } else {
            EXPECT_LE(delay, 0) << tag << ": " << delays.dump();
        }
    }
    // As printed while results arrive: a server that failed reads "unreachable", never "0 ms".
    const Result printed = ctl({QStringLiteral("ping")});
    // Only the lines naming the fourth server's tag are checked, and each must end in unreachable.
    const QString vlessTag = QString::fromStdString(servers[3]["tag"].get<std::string>());
    const QStringList vlessLines = printed.out.split(QLatin1Char('\n')).filter(vlessTag);
    ASSERT_FALSE(vlessLines.isEmpty()) << printed.out.toStdString();
    for (const QString &line : vlessLines) EXPECT_TRUE(line.endsWith(QStringLiteral("unreachable"))) << line.toStdString();

    // The complete configuration carries the mixed inbound that the system proxy points at.
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("demo-json")}).exitCode, 0);
    // The mode is set by editing the stored preferences file directly; the next ctl call reads it
    // from the shared data folder.
    const QString preferencesPath = path(QStringLiteral("data/preferences.json"));
    Json stored = Json::parse(test::readFile(preferencesPath).toStdString());
    stored["selectedTunnelModeKey"] = "systemProxy";
    test::writeFile(preferencesPath, QByteArray::fromStdString(stored.dump()));
    const Json config = ctlJson({QStringLiteral("config"), QStringLiteral("--json")});
    int mixedPort = 0;
    // If several inbounds are mixed, the last one's port wins; with none, mixedPort stays 0 and
    // the assertion below fails.
    for (const Json &inbound : config["inbounds"]) {
        if (inbound["type"] == "mixed") mixedPort = inbound["listen_port"];
    }
    ASSERT_GT(mixedPort, 0) << config.dump();

    QProcess connect;
    connect.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    connect.start(QStringLiteral(NIMBRA_CTL), {QStringLiteral("--data-dir"), path(QStringLiteral("data")), QStringLiteral("connect")});
    QString output;
    qint64 idleKb = 0;
    // Memory is sampled on the first round that shows Connecting. A sample of 0 leaves idleKb
    // unset, so a later round tries again.
    ASSERT_TRUE(test::spinUntil([&] {
        output += QString::fromUtf8(connect.readAllStandardOutput());
        if (!idleKb && output.contains(QStringLiteral("state: Connecting"))) idleKb = residentKb(connect.processId());
        return output.contains(QStringLiteral("state: Connected")) || connect.state() == QProcess::NotRunning;
    }));
    // The time includes the client's own process start, measured from just before start().
    const qint64 connectMs = clock.elapsed();
    ASSERT_TRUE(output.contains(QStringLiteral("state: Connected"))) << output.toStdString()
                                                                      << connect.readAllStandardError().toStdString();
    const QString whileConnected = proxySettings();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("mode='manual'"))) << whileConnected.toStdString();
    // While connected, the desktop proxy must be manual and point at the mixed inbound's port.
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("port=%1").arg(mixedPort))) << whileConnected.toStdString();

    // 50 MiB through the mixed inbound, checked byte by byte as it arrives.
    constexpr qint64 kBytes = 50LL * 1024 * 1024;
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(mixedPort)));
    clock.restart();
    // The request goes through the mixed inbound as an HTTP proxy, so the bytes reach the demo by
    // way of the core.
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(demo.url(QStringLiteral("/download?bytes=%1").arg(kBytes)))));
    qint64 received = 0;
    qint64 firstBad = -1;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        const QByteArray piece = reply->readAll();
        // received + i is the byte's offset in the whole body, so the check holds across pieces.
        // For example, a piece starting at offset 502 must begin with byte 0, since 502 mod 251 is
        // 0. Only the first mismatch is kept.
        for (qsizetype i = 0; i < piece.size() && firstBad < 0; ++i) {
            if (static_cast<unsigned char>(piece[i]) != (received + i) % 251) firstBad = received + i;
        }
        received += piece.size();
    });
    ASSERT_TRUE(test::spinUntil([&] { return reply->isFinished(); }));
    // Bytes still buffered when the reply finishes are added to the count.
    received += reply->readAll().size();
    // The 1 ms floor keeps the rate below finite when the clock reads 0.
    const double seconds = std::max(1e-3, double(clock.elapsed()) / 1000.0);
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(received, kBytes);
    EXPECT_EQ(firstBad, -1);
    const qint64 connectedKb = residentKb(connect.processId());
    // The demo's log shows the request arrived (through the core, which made it).
    EXPECT_TRUE(demo.readOutput().contains(QStringLiteral("GET /download 200"))) << demo.output.toStdString();

    // These figures are printed for the record; no check depends on them.
    std::cout << "[ measured ] connect to \"state: Connected\": " << connectMs << " ms; 50 MiB through the tunnel in "
              << seconds << " s (" << 50.0 / seconds << " MiB/s); nimbractl resident " << idleKb
              << " kB while connecting, " << connectedKb << " kB connected after the download" << std::endl;

    // After SIGTERM, the client must exit normally with code 0, its last line must be the
    // Disconnected state, and it must leave the desktop proxy mode no longer manual.
    connect.terminate();  // SIGTERM
    ASSERT_TRUE(test::spinUntil([&] { return connect.state() == QProcess::NotRunning; }));
    output += QString::fromUtf8(connect.readAllStandardOutput());
    EXPECT_EQ(connect.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(connect.exitCode(), 0) << connect.readAllStandardError().toStdString();
    EXPECT_TRUE(output.endsWith(QStringLiteral("state: Disconnected\n"))) << output.toStdString();
    // The desktop's own settings (untouched defaults here) are back.
    const QString afterwards = proxySettings();
    EXPECT_FALSE(afterwards.contains(QStringLiteral("mode='manual'"))) << afterwards.toStdString();
}

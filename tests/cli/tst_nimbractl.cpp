#include "app_main.h"
#include "ctl_commands.h"
#include "core/bloc/bloc_observer.h"
#include "core/constants/app_paths.h"
#include "core/utils/json.h"
#include "features/vpn_config/vpn_config_repository.h"
#include "features/vpn_connection/vpn_manager.h"
#include "local_http_server.h"
#include "test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>

#include <memory>

using namespace nimbra;

namespace {

// The subscription a code leads to: two servers, unlimited, with an announcement.
const QByteArray kBody = "vless://u1@de.example.com:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n"
                         "trojan://pw@nl.example.com:443#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n";

class NimbractlTest : public test::TempDirTest {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("NIMBRA_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "needs a Secret Service for the secure storage (run through scripts/test)";
        const QList<QPair<QByteArray, QByteArray>> headers{
            {"subscription-userinfo", "upload=100; download=200; total=1000; expire=0"},
            {"announce", "base64:0J/RgNC40LLQtdGC"}};
        server.route("/code/GOOD-CODE", {200, headers, kBody, false});
        server.route("/code/OLD-CODE", {200, {{"subscription-userinfo", "upload=1; download=1; total=10"}}, "", false});
    }

    struct Result {
        int exitCode;
        QString out;
        QString err;
    };
    // The child needs this process's event loop to serve its HTTP requests.
    Result ctl(const QStringList &args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NIMBRA_AUTH_BASE_URL"), server.url(QStringLiteral("/code")).toString());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(NIMBRA_CTL), QStringList{QStringLiteral("--data-dir"), temp.path()} + args);
        EXPECT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    test::LocalHttpServer server;
};

}  // namespace

// What connect prints when the core cannot create the tunnel and when it drops one.
TEST(NimbractlMessages, ATunnelThatCannotBeCreatedOrWasLostIsExplained) {
    EXPECT_EQ(tunUnavailableAdvice(QStringLiteral("creating a TUN device needs CAP_NET_ADMIN")),
              QStringLiteral("The tunnel device could not be created: creating a TUN device needs CAP_NET_ADMIN\n"
                             "Run as root, or give the helper the network capability (setcap cap_net_admin+ep), or switch the "
                             "tunnel mode to system proxy (complete-configuration accounts only; share-link servers need the tunnel)."));
    EXPECT_EQ(tunnelLostNotice(QStringLiteral("route removed")),
              QStringLiteral("Tunnel lost: route removed; disconnected so that no traffic goes around it."));
}

TEST_F(NimbractlTest, LinkListSelectAndStatusAgainstALocalService) {
    const Result linked = ctl({QStringLiteral("link"), QStringLiteral(" GOOD-CODE ")});
    EXPECT_EQ(linked.exitCode, 0) << linked.err.toStdString();
    EXPECT_EQ(linked.out, QStringLiteral("active\n"));

    const Result servers = ctl({QStringLiteral("servers"), QStringLiteral("--json")});
    ASSERT_EQ(servers.exitCode, 0) << servers.err.toStdString();
    const Json list = parseJson(servers.out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["title"], "Frankfurt");
    EXPECT_EQ(list[0]["tag"], "🇩🇪 Frankfurt");
    EXPECT_EQ(list[0]["selected"], true) << "the first server is the default";
    EXPECT_EQ(list[1]["selected"], false);

    const QString amsterdam = fromUtf8(list[1]["ip"].get<std::string>());
    EXPECT_EQ(ctl({QStringLiteral("select"), amsterdam}).exitCode, 0);
    EXPECT_EQ(ctl({QStringLiteral("favorite"), amsterdam}).exitCode, 0);
    const Json after = parseJson(ctl({QStringLiteral("servers"), QStringLiteral("--json")}).out);
    EXPECT_EQ(after[1]["selected"], true);
    EXPECT_EQ(after[1]["isFavorite"], true);
    EXPECT_EQ(ctl({QStringLiteral("select"), QStringLiteral("42")}).exitCode, 1);

    const Result status = ctl({QStringLiteral("status"), QStringLiteral("--json")});
    ASSERT_EQ(status.exitCode, 0) << status.err.toStdString();
    const Json s = parseJson(status.out);
    EXPECT_EQ(s["linked"], true);
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["unlimited"], true);
    EXPECT_EQ(s["trafficUsed"], 300);
    EXPECT_EQ(s["trafficLimit"], 1000);
    EXPECT_EQ(s["announce"], "Привет");

    EXPECT_EQ(ctl({QStringLiteral("unlink")}).exitCode, 0);
    EXPECT_EQ(parseJson(ctl({QStringLiteral("status"), QStringLiteral("--json")}).out)["linked"], false);
}

TEST_F(NimbractlTest, InactiveRejectedAndFailingLinksAreReportedWithoutTheCredential) {
    EXPECT_EQ(ctl({QStringLiteral("link"), QStringLiteral("OLD-CODE")}).exitCode, 3);
    const Result rejected = ctl({QStringLiteral("link"), QStringLiteral("https://evil.example.com/sub/SECRET")});
    EXPECT_EQ(rejected.exitCode, 3);
    EXPECT_FALSE((rejected.out + rejected.err).contains(QStringLiteral("SECRET")));
    EXPECT_EQ(parseJson(ctl({QStringLiteral("status"), QStringLiteral("--json")}).out)["linked"], false);

    // A forced refresh against a link that is gone: one clear line, no path in clear.
    server.route("/code/GOOD-CODE", {200, {{"subscription-userinfo", "expire=0"}}, kBody, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("GOOD-CODE")}).exitCode, 0);
    server.route("/code/GOOD-CODE", {500, {}, "boom", false});
    const Result failed = ctl({QStringLiteral("servers"), QStringLiteral("--refresh")});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err.count(QLatin1Char('\n')), 1) << failed.err.toStdString();
    EXPECT_FALSE(failed.err.contains(QStringLiteral("GOOD-CODE"))) << failed.err.toStdString();
    EXPECT_EQ(ctl({QStringLiteral("bogus")}).exitCode, 2);
}

TEST_F(NimbractlTest, ConfigPrintsWhatConnectWouldStartWithSecretsMasked) {
    const QByteArray fullBody = R"({
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "listen_port": 7890}],
      "outbounds": [
        {"type": "selector", "tag": "proxy", "outbounds": ["Rome"]},
        {"type": "shadowsocks", "tag": "Rome", "server": "it.example.com", "server_port": 8388,
         "method": "aes-256-gcm", "password": "SS-PASSWORD-XYZ"},
        {"type": "direct", "tag": "direct"}],
      "route": {"final": "proxy"},
      "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090"}}})";
    server.route("/code/JSON-CODE", {200, {{"subscription-userinfo", "expire=0"}}, fullBody, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("JSON-CODE")}).exitCode, 0);

    const Result masked = ctl({QStringLiteral("config")});
    ASSERT_EQ(masked.exitCode, 0) << masked.err.toStdString();
    EXPECT_TRUE(masked.out.startsWith(QStringLiteral("full configuration: 3 outbound(s)"))) << masked.out.toStdString();
    EXPECT_FALSE(masked.out.contains(QStringLiteral("SS-PASSWORD-XYZ")));

    const Result revealed = ctl({QStringLiteral("config"), QStringLiteral("--json"), QStringLiteral("--reveal")});
    ASSERT_EQ(revealed.exitCode, 0) << revealed.err.toStdString();
    const Json config = parseJson(revealed.out);
    EXPECT_EQ(config["outbounds"][1]["password"], "SS-PASSWORD-XYZ");
    EXPECT_EQ(config["outbounds"][0]["tag"], "mainSelector");
    EXPECT_EQ(config["inbounds"][0]["listen"], "127.0.0.1");
    EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:16756");
    EXPECT_EQ(config["experimental"]["clash_api"]["secret"].get<std::string>().size(), 36u);

    // A share-link subscription gives the compact form, its link credentials masked.
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("GOOD-CODE")}).exitCode, 0);
    const Result compactRun = ctl({QStringLiteral("config"), QStringLiteral("--json")});
    ASSERT_EQ(compactRun.exitCode, 0) << compactRun.err.toStdString();
    const Json compact = parseJson(compactRun.out);
    EXPECT_EQ(compact["outboundsLinks"].size(), 2u);
    EXPECT_EQ(compact["outboundsLinks"][1], "trojan://***@nl.example.com:443#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam");
}

// Someone who only ever uses the command line: `config` on a data folder the window never
// opened prints what the window's connect would start there (preset rule sets included).
TEST_F(NimbractlTest, ConfigOnAFreshDataFolderIsWhatTheWindowsConnectStarts) {
    const QByteArray fullBody = R"({
      "outbounds": [
        {"type": "selector", "tag": "proxy", "outbounds": ["Rome"]},
        {"type": "shadowsocks", "tag": "Rome", "server": "it.example.com", "server_port": 8388,
         "method": "aes-256-gcm", "password": "SS-PASSWORD-XYZ"},
        {"type": "direct", "tag": "direct"}],
      "route": {"rules": [{"action": "sniff"}], "final": "proxy"}})";
    server.route("/code/JSON-CODE", {200, {{"subscription-userinfo", "expire=0"}}, fullBody, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("JSON-CODE")}).exitCode, 0);
    const Result printed = ctl({QStringLiteral("config"), QStringLiteral("--json"), QStringLiteral("--reveal")});
    ASSERT_EQ(printed.exitCode, 0) << printed.err.toStdString();

    // The window on the same folder: its start, the core brought up (on a command port of
    // its own, so later commands keep the client's), then what its connect builds.
    AppPaths::setDataDir(temp.path());
    AppPaths::setAssetsDir(QFileInfo(QStringLiteral(NIMBRA_CTL)).absolutePath() + QStringLiteral("/data/assets"));
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    qputenv("OSTREL_COMMAND_PORT", QByteArray::number(probe.serverPort()));
    probe.close();
    qputenv("NIMBRA_CORE_PATH", NIMBRA_CORE_LIBRARY);
    ServiceRegistry registry;
    test::await(appMain(registry, DependencyOptions{}));
    test::await(registry.get<AbstractVpnManager>()->init());
    const std::optional<QString> started = test::await(registry.get<AbstractVpnConfigRepository>()->loadFullJsonConfig());
    qunsetenv("OSTREL_COMMAND_PORT");
    qunsetenv("NIMBRA_CORE_PATH");
    BlocObserver::setGlobal(nullptr);

    ASSERT_TRUE(started);
    const Json window = parseJson(*started);
    EXPECT_EQ(parseJson(printed.out), window);
    EXPECT_NE(window.dump().find("preset-ru"), std::string::npos) << "the shipped rule sets are in place";
}

// A command that brought the core up ends it before it returns, so no thread of the core
// still runs while the process exits (the leak check at exit would see its state).
TEST_F(NimbractlTest, PingEndsTheCoreItBroughtUpBeforeReturning) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const QByteArray body = QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:%1#Local\n").arg(port).toUtf8();
    server.route("/code/LOCAL", {200, {{"subscription-userinfo", "expire=0"}}, body, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("LOCAL")}).exitCode, 0);

    const Result pinged = ctl({QStringLiteral("ping"), QStringLiteral("--json")});
    ASSERT_EQ(pinged.exitCode, 0) << pinged.err.toStdString();
    EXPECT_TRUE(parseJson(pinged.out).contains("Local")) << pinged.out.toStdString();
    const QString log = QString::fromUtf8(test::readFile(temp.filePath(QStringLiteral("singbox.log"))));
    EXPECT_TRUE(log.contains(QStringLiteral("core torn down"))) << log.right(2000).toStdString();
}

TEST_F(NimbractlTest, ConnectRunsTheTunnelUntilSigtermAndDisconnectsCleanly) {
    // A real Shadowsocks server on loopback, as a service's server would be.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 ssPort = probe.serverPort();
    probe.close();
    QProcess ssServer;
    ssServer.setProcessChannelMode(QProcess::MergedChannels);
    ssServer.start(QStringLiteral("ss-server"), {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                                 QString::number(ssPort), QStringLiteral("-k"), QStringLiteral("demo-pass"),
                                                 QStringLiteral("-m"), QStringLiteral("aes-256-gcm"), QStringLiteral("-v")});
    QString ssOutput;
    ASSERT_TRUE(test::spinUntil([&] {
        ssOutput += QString::fromUtf8(ssServer.readAll());
        return ssOutput.contains(QStringLiteral("listening at")) || ssServer.state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(ssOutput.contains(QStringLiteral("listening at"))) << ssOutput.toStdString();

    const QByteArray fullBody = QStringLiteral(R"({
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 7890}],
      "outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["Rome"]},
        {"type": "shadowsocks", "tag": "Rome", "server": "127.0.0.1", "server_port": %1, "method": "aes-256-gcm", "password": "demo-pass"},
        {"type": "direct", "tag": "direct"}],
      "route": {"final": "proxy"}})").arg(ssPort).toUtf8();
    server.route("/code/DIRECT", {200, {{"subscription-userinfo", "expire=0"}}, fullBody, false});
    server.route("/page", {200, {{"Content-Type", "text/plain"}}, QByteArray(100'000, 'n'), false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("DIRECT")}).exitCode, 0);

    // System-proxy mode, as the settings screen would store it.
    QFile preferences(temp.filePath(QStringLiteral("preferences.json")));
    ASSERT_TRUE(preferences.open(QIODevice::ReadOnly));
    Json stored = Json::parse(preferences.readAll().toStdString());
    preferences.close();
    stored["selectedTunnelModeKey"] = "systemProxy";
    ASSERT_TRUE(preferences.open(QIODevice::WriteOnly | QIODevice::Truncate));
    preferences.write(QByteArray::fromStdString(stored.dump()));
    preferences.close();

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NIMBRA_AUTH_BASE_URL"), server.url(QStringLiteral("/code")).toString());
    // The desktop's proxy settings in a key file of this test's own.
    const QString config = temp.filePath(QStringLiteral("config"));
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    const QString keyfile = config + QStringLiteral("/glib-2.0/settings/keyfile");
    const auto proxySettings = [&] {
        QFile file(keyfile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(NIMBRA_CTL), {QStringLiteral("--data-dir"), temp.path(), QStringLiteral("connect")});
    QString output;
    ASSERT_TRUE(test::spinUntil([&] {
        output += QString::fromUtf8(process.readAllStandardOutput());
        return output.contains(QStringLiteral("state: Connected")) || process.state() == QProcess::NotRunning;
    })) << output.toStdString();
    ASSERT_TRUE(output.contains(QStringLiteral("state: Connected"))) << output.toStdString()
                                                                      << process.readAllStandardError().toStdString();

    // The system proxy points at the core's mixed inbound (the client's port, not the
    // body's 7890).
    const QString whileConnected = proxySettings();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("mode='manual'"))) << whileConnected.toStdString();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("host='127.0.0.1'"))) << whileConnected.toStdString();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("port=16757"))) << whileConnected.toStdString();

    // A page through the mixed inbound, as the system proxy would send it.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 16757));
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(server.url(QStringLiteral("/page")))));
    ASSERT_TRUE(test::spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll().size(), 100'000);

    // The connection timer ticks (real seconds: this is the real client).
    ASSERT_TRUE(test::spinUntil([&] {
        output += QString::fromUtf8(process.readAllStandardOutput());
        return output.contains(QStringLiteral("connected 00:00:01"));
    })) << output.toStdString();

    process.terminate();  // SIGTERM
    ASSERT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }));
    output += QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("disconnecting\nstate: Disconnecting\nstate: Disconnected"))) << output.toStdString();
    const QString afterwards = proxySettings();
    EXPECT_TRUE(afterwards.contains(QStringLiteral("mode='none'"))) << "disconnecting clears the system proxy: "
                                                                    << afterwards.toStdString();
    ssServer.terminate();
    ASSERT_TRUE(test::spinUntil([&] { return ssServer.state() == QProcess::NotRunning; }));
}

/*
 * Tests the nimbractl command-line client by running it as a child process against a local HTTP
 * service that stands in for the code-to-subscription endpoint. Most tests go through
 * NimbractlTest, which points each child at that service and at a private gsettings keyfile,
 * prepends `--data-dir` and pumps this process's event loop until the child exits. Steps in one
 * test share the data folder, so order matters: `link` must run before `servers`, `config`,
 * `connect` or the preferences rewrite. A few tests also check proxy restoration, file
 * permissions, the in-process window's config and the loss of the keyring key.
 */
#include "app_main.h"
#include "ctl_commands.h"
#include "core/bloc/bloc_observer.h"
#include "core/constants/app_paths.h"
#include "core/secure_storage/keychain_master_key_store.h"
#include "domain/json.h"
#include "features/vpn_config/vpn_config_repository.h"
#include "features/vpn_connection/vpn_manager.h"
#include "local_http_server.h"
#include "test_support.h"

#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>

#include <qt6keychain/keychain.h>

#include <memory>

#include <sys/stat.h>

using namespace nimbra;

namespace {

// The subscription a code leads to: two servers, unlimited, with an announcement.
const QByteArray kBody = "vless://u1@de.example.com:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n"
                         "trojan://pw@nl.example.com:443#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n";

// Fixture with one data folder per test (the fixture's temp folder unless a test points dataDir
// elsewhere) and one local service whose routes a test may replace midway.
class NimbractlTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The secure storage keeps its master key in the keyring, so without the Secret Service
        // that the scripts provide every test here is skipped before any route is set.
        if (!qEnvironmentVariableIsSet("NIMBRA_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "needs a Secret Service for the secure storage (run through scripts/test)";
        // GOOD-CODE's headers: 100 uploaded plus 200 downloaded gives the 300 of trafficUsed that
        // the status test expects, total=1000 gives its limit, and the announcement arrives
        // base64-prefixed for `status` to decode.
        const QList<QPair<QByteArray, QByteArray>> headers{
            {"subscription-userinfo", "upload=100; download=200; total=1000; expire=0"},
            {"announce", "base64:0J/RgNC40LLQtdGC"}};
        server.route("/code/GOOD-CODE", {200, headers, kBody, false});
        // OLD-CODE has an empty body and only a small traffic header; linking with it is expected
        // to exit with 3.
        server.route("/code/OLD-CODE", {200, {{"subscription-userinfo", "upload=1; download=1; total=10"}}, "", false});
    }

    // One finished child: its exit code and its whole stdout and stderr decoded as UTF-8.
    struct Result {
        int exitCode;
        QString out;
        QString err;
    };
    // The service's address, and the desktop's proxy settings in a key file of this test's
    // own (what `gsettings` reads and writes with the same variables).
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Codes are appended to this base, so `link GOOD-CODE` requests /code/GOOD-CODE from the
        // local server.
        env.insert(QStringLiteral("NIMBRA_AUTH_BASE_URL"), server.url(QStringLiteral("/code")).toString());
        // With the keyfile backend under this XDG_CONFIG_HOME, gsettings writes to
        // config/glib-2.0/settings/keyfile inside the temp folder, which the connect test reads
        // directly.
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), temp.filePath(QStringLiteral("config")));
        return env;
    }
    // The child needs this process's event loop to serve its HTTP requests.
    Result ctl(const QStringList &args) {
        // Output is read only after exit; an assertion failure on the spin still returns whatever
        // exit code and output the process has.
        QProcess process;
        process.setProcessEnvironment(environment());
        // `--data-dir` always comes first, so every command of a test works on the same folder,
        // including a dataDir the test changed.
        process.start(QStringLiteral(NIMBRA_CTL), QStringList{QStringLiteral("--data-dir"), dataDir} + args);
        EXPECT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    // `nimbractl connect` until it reports Connected (or ends).
    void startConnect(QProcess &process, QString &output) {
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(NIMBRA_CTL), {QStringLiteral("--data-dir"), dataDir, QStringLiteral("connect")});
        // Output is collected on each spin, so a child that prints "state: Connected" and keeps
        // running is caught without waiting for it to end.
        ASSERT_TRUE(test::spinUntil([&] {
            output += QString::fromUtf8(process.readAllStandardOutput());
            return output.contains(QStringLiteral("state: Connected")) || process.state() == QProcess::NotRunning;
        })) << output.toStdString();
        // Tells a child that exited early apart from one that connected, and shows its stderr when
        // it did not.
        ASSERT_TRUE(output.contains(QStringLiteral("state: Connected")))
            << output.toStdString() << process.readAllStandardError().toStdString();
    }
    // System-proxy mode, as the settings screen would store it.
    void chooseSystemProxyMode() {
        // preferences.json must already exist, so a command such as `link` has to run first; its
        // other keys are kept and only the tunnel mode is replaced.
        QFile preferences(dataDir + QStringLiteral("/preferences.json"));
        ASSERT_TRUE(preferences.open(QIODevice::ReadOnly));
        Json stored = Json::parse(preferences.readAll().toStdString());
        preferences.close();
        stored["selectedTunnelModeKey"] = "systemProxy";
        // Truncate, so that a shorter dump leaves no bytes of the old JSON after it.
        ASSERT_TRUE(preferences.open(QIODevice::WriteOnly | QIODevice::Truncate));
        preferences.write(QByteArray::fromStdString(stored.dump()));
    }
    // Every proxy setting of the desktop, as another program sees it.
    std::string desktopProxy() {
        // Runs gsettings with the same environment as nimbractl, so both read and write the same
        // keyfile; the whole listing is returned so that any changed key makes two snapshots
        // differ.
        QProcess gsettings;
        gsettings.setProcessEnvironment(environment());
        gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
        EXPECT_TRUE(test::spinUntil([&] { return gsettings.state() == QProcess::NotRunning; }));
        return gsettings.readAllStandardOutput().toStdString();
    }
    // Value is passed to gsettings as typed text, so string values need their own quotes, as the
    // callers' 'manual' shows.
    void gsettingsSet(const QString &schema, const QString &key, const QString &value) {
        QProcess gsettings;
        gsettings.setProcessEnvironment(environment());
        gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("set"), schema, key, value});
        EXPECT_TRUE(test::spinUntil([&] { return gsettings.state() == QProcess::NotRunning; }));
        EXPECT_EQ(gsettings.exitCode(), 0) << gsettings.readAllStandardError().toStdString();
    }

    test::LocalHttpServer server;
    // Starts as the fixture's temp folder; one test points it at a subfolder the client must
    // create itself.
    QString dataDir = temp.path();
};

}  // namespace

// Without --data-dir, nimbractl works on the window's data folder (and the native log's):
// "Nimbra/Nimbra VPN" under the user's data home, whatever names the process gives itself.
TEST(NimbractlDataFolder, IsTheWindowsOwnByDefault) {
    // HOME moves to a fresh folder so the default data folder is created there and not in the real
    // home.
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed so that the default path is chosen, not one set from outside.
    env.remove(QStringLiteral("NIMBRA_DATA_DIR"));
    env.insert(QStringLiteral("HOME"), home.path());
    // Two cases: XDG_DATA_HOME set explicitly, then unset, where the default falls back to
    // HOME/.local/share.
    for (const QString &dataHome : {home.filePath(QStringLiteral("data")), QString()}) {
        SCOPED_TRACE(dataHome.toStdString());
        if (dataHome.isEmpty()) env.remove(QStringLiteral("XDG_DATA_HOME"));
        else env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        QProcess process;
        process.setProcessEnvironment(env);
        // The `data-dir` command prints the folder it would use; no `--data-dir` is given here.
        process.start(QStringLiteral(NIMBRA_CTL), {QStringLiteral("data-dir")});
        ASSERT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }));
        const QString expected = (dataHome.isEmpty() ? home.filePath(QStringLiteral(".local/share")) : dataHome) +
                                 QStringLiteral("/Nimbra/Nimbra VPN");
        EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString(), expected.toStdString());
        // The folder must exist after the command, not just be printed.
        EXPECT_TRUE(QFileInfo(expected).isDir()) << expected.toStdString();
    }
}

// What connect prints when the core cannot create the tunnel and when it drops one.
TEST(NimbractlMessages, ATunnelThatCannotBeCreatedOrWasLostIsExplained) {
    // Advice quotes the core's reason verbatim, then lists the three ways out.
    EXPECT_EQ(tunUnavailableAdvice(QStringLiteral("creating a TUN device needs CAP_NET_ADMIN")),
              QStringLiteral("The tunnel device could not be created: creating a TUN device needs CAP_NET_ADMIN\n"
                             "Run as root, or give the helper the network capability (setcap cap_net_admin+ep), or switch the "
                             "tunnel mode to system proxy (complete-configuration accounts only; share-link servers need the tunnel)."));
    // Losing a tunnel ends with a disconnect, and the notice says why.
    EXPECT_EQ(tunnelLostNotice(QStringLiteral("route removed")),
              QStringLiteral("Tunnel lost: route removed; disconnected so that no traffic goes around it."));
    // The detail is the core's own words from the refused start's error.
    EXPECT_EQ(tunUnavailableDetail(QStringLiteral("tun unavailable: tun: cannot create nimbra-tun: Operation not permitted "
                                                  "(creating a TUN device needs CAP_NET_ADMIN)")),
              QStringLiteral("tun: cannot create nimbra-tun: Operation not permitted (creating a TUN device needs CAP_NET_ADMIN)"));
    // An empty error still gives a readable detail and not an empty one.
    EXPECT_EQ(tunUnavailableDetail(QString()), QStringLiteral("no detail was given"));
}

TEST_F(NimbractlTest, LinkListSelectAndStatusAgainstALocalService) {
    // Leading and trailing spaces around the code are accepted; on success only "active" is
    // printed.
    const Result linked = ctl({QStringLiteral("link"), QStringLiteral(" GOOD-CODE ")});
    EXPECT_EQ(linked.exitCode, 0) << linked.err.toStdString();
    EXPECT_EQ(linked.out, QStringLiteral("active\n"));

    const Result servers = ctl({QStringLiteral("servers"), QStringLiteral("--json")});
    ASSERT_EQ(servers.exitCode, 0) << servers.err.toStdString();
    const Json list = parseJson(servers.out);
    // One entry per share link of kBody, in the body's order.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["title"], "Frankfurt");
    // Title drops the flag while tag keeps the decoded fragment whole.
    EXPECT_EQ(list[0]["tag"], "🇩🇪 Frankfurt");
    EXPECT_EQ(list[0]["selected"], true) << "the first server is the default";
    EXPECT_EQ(list[1]["selected"], false);

    // Servers are selected and favorited by their "ip" field, taken from the JSON listing.
    const QString amsterdam = fromUtf8(list[1]["ip"].get<std::string>());
    EXPECT_EQ(ctl({QStringLiteral("select"), amsterdam}).exitCode, 0);
    EXPECT_EQ(ctl({QStringLiteral("favorite"), amsterdam}).exitCode, 0);
    const Json after = parseJson(ctl({QStringLiteral("servers"), QStringLiteral("--json")}).out);
    EXPECT_EQ(after[1]["selected"], true);
    EXPECT_EQ(after[1]["isFavorite"], true);
    // A server that does not exist fails with exit code 1.
    EXPECT_EQ(ctl({QStringLiteral("select"), QStringLiteral("42")}).exitCode, 1);

    const Result status = ctl({QStringLiteral("status"), QStringLiteral("--json")});
    ASSERT_EQ(status.exitCode, 0) << status.err.toStdString();
    const Json s = parseJson(status.out);
    EXPECT_EQ(s["linked"], true);
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["unlimited"], true);
    // 100 upload + 200 download from the header.
    EXPECT_EQ(s["trafficUsed"], 300);
    EXPECT_EQ(s["trafficLimit"], 1000);
    EXPECT_EQ(s["announce"], "Привет");

    // After unlink, status still succeeds but reports no link.
    EXPECT_EQ(ctl({QStringLiteral("unlink")}).exitCode, 0);
    EXPECT_EQ(parseJson(ctl({QStringLiteral("status"), QStringLiteral("--json")}).out)["linked"], false);
}

TEST_F(NimbractlTest, InactiveRejectedAndFailingLinksAreReportedWithoutTheCredential) {
    // An inactive subscription (OLD-CODE) and a rejected input both exit with 3.
    EXPECT_EQ(ctl({QStringLiteral("link"), QStringLiteral("OLD-CODE")}).exitCode, 3);
    const Result rejected = ctl({QStringLiteral("link"), QStringLiteral("https://evil.example.com/sub/SECRET")});
    EXPECT_EQ(rejected.exitCode, 3);
    // The secret part of the rejected URL appears on neither stream.
    EXPECT_FALSE((rejected.out + rejected.err).contains(QStringLiteral("SECRET")));
    EXPECT_EQ(parseJson(ctl({QStringLiteral("status"), QStringLiteral("--json")}).out)["linked"], false);

    // A forced refresh against a link that is gone: one clear line, no path in clear.
    server.route("/code/GOOD-CODE", {200, {{"subscription-userinfo", "expire=0"}}, kBody, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("GOOD-CODE")}).exitCode, 0);
    // The same code now fails on the server side, so only a refresh that really goes to the
    // service sees it.
    server.route("/code/GOOD-CODE", {500, {}, "boom", false});
    const Result failed = ctl({QStringLiteral("servers"), QStringLiteral("--refresh")});
    EXPECT_EQ(failed.exitCode, 1);
    // Exactly one newline: the failure is a single line, and it must not contain the code.
    EXPECT_EQ(failed.err.count(QLatin1Char('\n')), 1) << failed.err.toStdString();
    EXPECT_FALSE(failed.err.contains(QStringLiteral("GOOD-CODE"))) << failed.err.toStdString();
    // An unknown command exits with 2, unlike the failures above.
    EXPECT_EQ(ctl({QStringLiteral("bogus")}).exitCode, 2);
}

TEST_F(NimbractlTest, ConfigPrintsWhatConnectWouldStartWithSecretsMasked) {
    // A complete-configuration body, as opposed to share links; its listen addresses and
    // controller are open to all interfaces.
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
    // Masked text output begins with a summary; the body has three outbounds.
    EXPECT_TRUE(masked.out.startsWith(QStringLiteral("full configuration: 3 outbound(s)"))) << masked.out.toStdString();
    EXPECT_FALSE(masked.out.contains(QStringLiteral("SS-PASSWORD-XYZ")));

    // Only --reveal shows secrets, so the password can be checked in this run.
    const Result revealed = ctl({QStringLiteral("config"), QStringLiteral("--json"), QStringLiteral("--reveal")});
    ASSERT_EQ(revealed.exitCode, 0) << revealed.err.toStdString();
    const Json config = parseJson(revealed.out);
    EXPECT_EQ(config["outbounds"][1]["password"], "SS-PASSWORD-XYZ");
    // The client retags the body's selector, moves the inbound to loopback and replaces the
    // controller address, and it adds a secret of 36 characters.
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
    // Only the credential before '@' is masked; host, port and fragment stay as in kBody.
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
    // This body has no inbounds or clash API, so anything of that kind in the output comes from
    // the client's own building.
    server.route("/code/JSON-CODE", {200, {{"subscription-userinfo", "expire=0"}}, fullBody, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("JSON-CODE")}).exitCode, 0);
    const Result printed = ctl({QStringLiteral("config"), QStringLiteral("--json"), QStringLiteral("--reveal")});
    ASSERT_EQ(printed.exitCode, 0) << printed.err.toStdString();

    // The window on the same folder: its start, the core brought up (on a command port of
    // its own, so later commands keep the client's), then what its connect builds.
    AppPaths::setDataDir(temp.path());
    // Assets are looked up next to the nimbractl binary, where the preset rule sets ship.
    AppPaths::setAssetsDir(QFileInfo(QStringLiteral(NIMBRA_CTL)).absolutePath() + QStringLiteral("/data/assets"));
    QTcpServer probe;
    // Listens on port 0 to obtain a free port, then closes it so the in-process core can bind that
    // port.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    qputenv("OSTREL_COMMAND_PORT", QByteArray::number(probe.serverPort()));
    probe.close();
    qputenv("NIMBRA_CORE_PATH", NIMBRA_CORE_LIBRARY);
    ServiceRegistry registry;
    // Builds the window's services in this process, brings the VPN manager up, then asks the
    // config repository for what connect would start.
    test::await(appMain(registry, DependencyOptions{}));
    test::await(registry.get<AbstractVpnManager>()->init());
    const std::optional<QString> started = test::await(registry.get<AbstractVpnConfigRepository>()->loadFullJsonConfig());
    // Unset right away so later children in this process inherit neither variable.
    qunsetenv("OSTREL_COMMAND_PORT");
    qunsetenv("NIMBRA_CORE_PATH");
    // Clears the process-wide bloc observer before the registry is destroyed at the end of the
    // test.
    BlocObserver::setGlobal(nullptr);

    ASSERT_TRUE(started);
    const Json window = parseJson(*started);
    // The whole JSON must match, not only its outbounds.
    EXPECT_EQ(parseJson(printed.out), window);
    EXPECT_NE(window.dump().find("preset-ru"), std::string::npos) << "the shipped rule sets are in place";
}

// A command that brought the core up ends it before it returns, so no thread of the core
// still runs while the process exits (the leak check at exit would see its state).
TEST_F(NimbractlTest, PingEndsTheCoreItBroughtUpBeforeReturning) {
    // Binding and closing gives a loopback port with nothing listening, so the ping goes to a
    // server that does not answer.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const QByteArray body = QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:%1#Local\n").arg(port).toUtf8();
    server.route("/code/LOCAL", {200, {{"subscription-userinfo", "expire=0"}}, body, false});
    // The ss link points at that closed port and is named Local by its fragment.
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("LOCAL")}).exitCode, 0);

    const Result pinged = ctl({QStringLiteral("ping"), QStringLiteral("--json")});
    ASSERT_EQ(pinged.exitCode, 0) << pinged.err.toStdString();
    // Ping still succeeds and reports an entry keyed by the server's name.
    EXPECT_TRUE(parseJson(pinged.out).contains("Local")) << pinged.out.toStdString();
    const QString log = QString::fromUtf8(test::readFile(temp.filePath(QStringLiteral("singbox.log"))));
    // The core's log must record its teardown, shown from its last 2000 characters on failure.
    EXPECT_TRUE(log.contains(QStringLiteral("core torn down"))) << log.right(2000).toStdString();

    // `logs` reads that file (with its older part), with no core running and no channel asked.
    const Result logs = ctl({QStringLiteral("logs")});
    EXPECT_EQ(logs.exitCode, 0) << logs.err.toStdString();
    // `logs` prints older content first, so the current file is a suffix of its output.
    EXPECT_TRUE(logs.out.endsWith(log)) << logs.out.right(500).toStdString();
}

TEST_F(NimbractlTest, ConnectRunsTheTunnelUntilSigtermAndDisconnectsCleanly) {
    // Whatever umask the user runs with, everything the client writes is theirs alone.
    struct Umask {
        const mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } sharingUmask;
    // A folder that does not exist yet, so the client creates it and its mode can be checked.
    dataDir = temp.filePath(QStringLiteral("profile"));
    // A real Shadowsocks server on loopback, as a service's server would be.
    QTcpServer probe;
    // Same bind-and-close trick to choose a free port for ss-server.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 ssPort = probe.serverPort();
    probe.close();
    QProcess ssServer;
    ssServer.setProcessChannelMode(QProcess::MergedChannels);
    ssServer.start(QStringLiteral("ss-server"), {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                                 QString::number(ssPort), QStringLiteral("-k"), QStringLiteral("demo-pass"),
                                                 QStringLiteral("-m"), QStringLiteral("aes-256-gcm"), QStringLiteral("-v")});
    QString ssOutput;
    // Waits until the server prints "listening at" or exits; the next assert tells the two apart.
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
    // A 100000-byte page, fetched below through the proxy to show traffic flows end to end.
    server.route("/page", {200, {{"Content-Type", "text/plain"}}, QByteArray(100'000, 'n'), false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("DIRECT")}).exitCode, 0);

    // System-proxy mode, so connect writes the desktop proxy and not a TUN device.
    chooseSystemProxyMode();
    const Result configured = ctl({QStringLiteral("config"), QStringLiteral("--json")});
    ASSERT_EQ(configured.exitCode, 0) << configured.err.toStdString();
    // The port connect will use, read from the config command, since the client replaces the
    // body's 7890.
    const int mixedPort = parseJson(configured.out)["inbounds"][0]["listen_port"].get<int>();
    EXPECT_NE(mixedPort, 7890);

    const QString keyfile = temp.filePath(QStringLiteral("config/glib-2.0/settings/keyfile"));
    const auto proxySettings = [&] { return QString::fromUtf8(test::readFile(keyfile)); };
    QProcess process;
    QString output;
    startConnect(process, output);

    // The system proxy points at the core's mixed inbound (the client's port, not the
    // body's 7890).
    const QString whileConnected = proxySettings();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("mode='manual'"))) << whileConnected.toStdString();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("host='127.0.0.1'"))) << whileConnected.toStdString();
    EXPECT_TRUE(whileConnected.contains(QStringLiteral("port=%1").arg(mixedPort))) << whileConnected.toStdString();

    // A page through the mixed inbound, as the system proxy would send it.
    QNetworkAccessManager manager;
    // Goes through the core's mixed inbound as an HTTP proxy, as the desktop's settings would send
    // it.
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(mixedPort)));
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
    // SIGTERM must give a normal exit with code 0 and the full disconnect sequence in this order.
    EXPECT_TRUE(output.contains(QStringLiteral("disconnecting\nstate: Disconnecting\nstate: Disconnected"))) << output.toStdString();
    const QString afterwards = proxySettings();
    EXPECT_FALSE(afterwards.contains(QStringLiteral("mode='manual'"))) << "disconnecting puts the desktop's proxy back: "
                                                                       << afterwards.toStdString();
    // Stopped only after the client is gone, so the client never sees its server vanish while
    // connected.
    ssServer.terminate();
    ASSERT_TRUE(test::spinUntil([&] { return ssServer.state() == QProcess::NotRunning; }));

    // The data folder and every file the client wrote there (preferences, secure storage,
    // the core's logs, rule sets) are the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(dataDir).constData(), &info), 0);
    // 07777 also covers setuid, setgid and sticky bits, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dataDir.toStdString();
    int files = 0;
    QDirIterator walk(dataDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        // lstat, so a symlink is checked itself and not its target.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 07777, 0700u) << path.toStdString();
        } else {
            EXPECT_EQ(info.st_mode & 07777, 0600u) << path.toStdString();
            ++files;
        }
    }
    for (const char *name : {"preferences.json", "secure_storage.bin", "singbox.log", "stderr.log"})
        EXPECT_TRUE(QFileInfo::exists(dataDir + QLatin1Char('/') + QLatin1String(name))) << name;
    // More than the four named files, so the rule sets and other files the client wrote are
    // counted too.
    EXPECT_GT(files, 5);
}

// The desktop's proxy is the user's: what they had (a manual proxy with its exceptions and
// a PAC address) is what they have after the client disconnects, after SIGTERM, and after
// a kill -9 once the client starts again; a command other than connect never touches it,
// not even while another client is connected.
TEST_F(NimbractlTest, TheDesktopsOwnProxyComesBackAndOnlyConnectTouchesIt) {
    // Port 9 on loopback as the server; this test only needs connect to reach "state: Connected".
    const QByteArray fullBody = R"({
      "outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["Rome"]},
        {"type": "shadowsocks", "tag": "Rome", "server": "127.0.0.1", "server_port": 9, "method": "aes-256-gcm", "password": "demo-pass"},
        {"type": "direct", "tag": "direct"}],
      "route": {"final": "proxy"}})";
    server.route("/code/DIRECT", {200, {{"subscription-userinfo", "expire=0"}}, fullBody, false});
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("DIRECT")}).exitCode, 0);
    chooseSystemProxyMode();

    const QString proxy = QStringLiteral("org.gnome.system.proxy");
    // The user's own settings: a manual proxy, its exception list and a PAC address, all of which
    // must come back.
    gsettingsSet(proxy + QStringLiteral(".http"), QStringLiteral("host"), QStringLiteral("proxy.corp.example"));
    gsettingsSet(proxy + QStringLiteral(".http"), QStringLiteral("port"), QStringLiteral("3128"));
    gsettingsSet(proxy, QStringLiteral("ignore-hosts"), QStringLiteral("['*.corp.example', 'localhost']"));
    gsettingsSet(proxy, QStringLiteral("autoconfig-url"), QStringLiteral("'http://wpad.corp.example/proxy.pac'"));
    gsettingsSet(proxy, QStringLiteral("mode"), QStringLiteral("'manual'"));
    // Snapshot of every key before the client touches them; later snapshots are compared with this
    // one in full.
    const std::string users = desktopProxy();
    ASSERT_NE(users.find("org.gnome.system.proxy.http host 'proxy.corp.example'"), std::string::npos) << users;
    ASSERT_NE(users.find("autoconfig-url 'http://wpad.corp.example/proxy.pac'"), std::string::npos) << users;

    QProcess first;
    QString output;
    startConnect(first, output);
    const std::string ours = desktopProxy();
    EXPECT_NE(ours.find("org.gnome.system.proxy.http host '127.0.0.1'"), std::string::npos) << ours;

    // Another command while connected: the core's port is taken (by the connected client),
    // and the proxy stays as that client set it.
    const Result pinged = ctl({QStringLiteral("ping")});
    // A second client cannot bind the core's port while the first holds it, and says so.
    EXPECT_TRUE(pinged.err.contains(QStringLiteral("is taken by another program"))) << pinged.err.toStdString();
    EXPECT_EQ(desktopProxy(), ours) << "nimbractl ping touched the connected client's proxy";

    first.terminate();  // SIGTERM
    ASSERT_TRUE(test::spinUntil([&] { return first.state() == QProcess::NotRunning; }));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    // SIGTERM restores every key as it was before connect.
    EXPECT_EQ(desktopProxy(), users) << "after SIGTERM";

    QProcess second;
    output.clear();
    startConnect(second, output);
    // After SIGKILL no cleanup runs, so the desktop keeps the client's proxy until the next
    // connect.
    second.kill();  // SIGKILL: nothing of the client runs after
    ASSERT_TRUE(test::spinUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(desktopProxy(), ours) << "a crash puts nothing back";
    // `status` alone must not restore the settings, since only connect touches them.
    EXPECT_EQ(ctl({QStringLiteral("status")}).exitCode, 0);
    EXPECT_EQ(desktopProxy(), ours) << "a command other than connect leaves it";

    // The next start puts the user's settings back first thing, even when it then cannot
    // go on: here another program holds the core's port, which it says, sending nothing.
    QTcpServer squatter;
    // Holds the core's command port (8965 per the expected message), so connect fails after
    // restoring the settings.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 8965));
    const Result next = ctl({QStringLiteral("connect")});
    EXPECT_EQ(next.exitCode, 1);
    EXPECT_TRUE(next.err.contains(QStringLiteral("Port 8965 on 127.0.0.1 (the core's command channel) is taken by another program")))
        << next.err.toStdString();
    EXPECT_EQ(desktopProxy(), users) << "after kill -9 and the next start";
    // Lets the listener register any connection attempt before it is checked.
    test::processEvents();
    EXPECT_FALSE(squatter.hasPendingConnections()) << "the client connected to the program on its port";
}

// A keyring reset loses the secure storage's key: the next command keeps the old file
// aside and starts afresh, nimbractl says so once, and the account links again.
TEST_F(NimbractlTest, AfterTheKeyringLostItsKeyTheAccountLinksAgainAndTheUserIsToldOnce) {
    ASSERT_EQ(ctl({QStringLiteral("link"), QStringLiteral("GOOD-CODE")}).exitCode, 0);
    // Deletes the master key the client stored for this data folder (the fixture's temp folder,
    // which dataDir still is), as a keyring reset would.
    QKeychain::DeletePasswordJob forget(QLatin1String(KeychainMasterKeyStore::kServiceName));
    // The job lives on the stack, so it must not delete itself after finishing.
    forget.setAutoDelete(false);
    forget.setKey(KeychainMasterKeyStore::keyNameFor(temp.path()));
    bool forgotten = false;
    // Connected before start so the finished signal cannot be missed.
    QObject::connect(&forget, &QKeychain::Job::finished, &forget, [&] { forgotten = true; });
    forget.start();
    ASSERT_TRUE(test::spinUntil([&] { return forgotten; }));
    ASSERT_EQ(forget.error(), QKeychain::NoError) << forget.errorString().toStdString();

    const Result relinked = ctl({QStringLiteral("link"), QStringLiteral("GOOD-CODE")});
    EXPECT_EQ(relinked.exitCode, 0) << relinked.err.toStdString();
    EXPECT_EQ(relinked.out, QStringLiteral("active\n"));
    // The unreadable file is kept aside under a suffixed name, not deleted, and exactly one such
    // file must exist.
    const QStringList aside =
        QDir(temp.path()).entryList({QStringLiteral("secure_storage.bin.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // Told exactly once, with the name of the file kept aside.
    EXPECT_EQ(relinked.err.count(QStringLiteral("link the account again")), 1) << relinked.err.toStdString();
    EXPECT_TRUE(relinked.err.contains(aside.first())) << relinked.err.toStdString();

    const Result status = ctl({QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_EQ(parseJson(status.out)["linked"], true);
    // The next command is linked through the new key and prints the notice no more.
    EXPECT_FALSE(status.err.contains(QStringLiteral("link the account again"))) << "told once";
}

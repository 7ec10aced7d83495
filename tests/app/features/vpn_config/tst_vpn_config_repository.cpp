/*
 * Integration tests for building the VPN configuration, choosing the local proxy port, creating
 * control credentials and fetching remote rule sets. They run on real preferences, encrypted
 * storage and files inside a temporary directory per test. VpnConfigTest seeds an assets folder
 * and a base path, feeds a subscription through ServersRepository and selects a server, then
 * builds a repository and checks two outputs: the compact form, a template-shaped JSON with links
 * and routes, and the full form, the cached subscription body rewritten for local use, with a
 * masked copy split across log lines. RemoteRuleSetsTest serves files from a local HTTP server and
 * moves a manual clock to age them.
 */
#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "features/black_list/black_list_repository.h"
#include "features/geosite/geo_site_repository.h"
#include "features/per_app_proxy/url_proxy_repository.h"
#include "features/servers/servers_repository.h"
#include "features/srs_files/srs_files_service.h"
#include "features/system_proxy/free_local_port.h"
#include "features/system_proxy/system_proxy_service.h"
#include "features/vpn_config/remote_rule_sets.h"
#include "features/vpn_config/vpn_config_repository.h"
#include "local_http_server.h"
#include "log_text.h"
#include "rule_set_bytes.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QUuid>

using namespace nimbra;
using test::await;
using test::readFile;
using test::writeFile;

namespace {

// A fixed start time for the manual scheduler, so time-dependent preference values are the same on
// every run.
constexpr qint64 kNowMs = 1'800'000'000'000;

// Two share links. The tests select the second one, Amsterdam, to show that the selected link
// comes first in outboundsLinks.
const QString kSharedLinks = QStringLiteral(
    "vless://3f1c2b7e-9a4d-4e2b-8c61-0d9f6a5b4c3e@de.example.com:443?security=tls#Frankfurt\n"
    "trojan://trojan-pass@nl.example.com:443#Amsterdam\n");

// A complete configuration full of credentials, as a service would send it.
const QString kFullBody = QStringLiteral(R"({
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "listen_port": 7890}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["Frankfurt", "Oslo"]},
    {"type": "vless", "tag": "Frankfurt", "server": "de.example.com", "server_port": 443,
     "uuid": "3f1c2b7e-9a4d-4e2b-8c61-0d9f6a5b4c3e",
     "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "pub", "private_key": "REALITY-PRIVATE-KEY-123", "short_id": "a148faa8d76b100a"}}},
    {"type": "wireguard", "tag": "Oslo", "server": "no.example.com", "server_port": 51820,
     "private_key": "WG-PRIVATE-KEY-abcdef", "pre_shared_key": "WG-PSK-0123456789", "peers": [{"server": "no.example.com", "pre_shared_key": "PEER-PSK-987654321"}]},
    {"type": "shadowsocks", "tag": "Rome", "server": "it.example.com", "server_port": 8388, "method": "aes-256-gcm", "password": "SS-PASSWORD-XYZ"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [{"action": "sniff"}], "final": "proxy"},
  "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090", "secret": ""}}
})");

// Members are initialised in declaration order: storage exists before prefs, and prefs exists
// before servers, which both depend on it.
class VpnConfigTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The preloaded server list is static and outlives a single test, so it is reset both
        // before and after each one.
        ServersRepository::resetPreloadedForTests();
        writeFile(assetsDir + "/json/urls.json", R"({"urls":[]})");
        // The real settings template is copied from the source tree named by NIMBRA_SOURCE_DIR, so
        // the compact form follows the template that ships with the app.
        writeFile(assetsDir + "/json/settings_config.json", readFile(qEnvironmentVariable("NIMBRA_SOURCE_DIR") +
                                                                     "/app/assets/json/settings_config.json"));
        writeFile(assetsDir + "/srs/geosite_index.json", "[]");
        writeFile(assetsDir + "/srs/geosite_meta.json", "{}");
        writeFile(assetsDir + "/srs/rulessite/preset-whitelist.srs", "SRS\x01");
        // Without a base path no configuration is built, so every test starts with one set.
        // WithoutABaseDirectoryNoConfigurationIsBuilt clears it again.
        await(prefs->setBasePath(base));
    }
    void TearDown() override { ServersRepository::resetPreloadedForTests(); }

    // Builds a new repository on each call from the fixture's shared prefs, storage, logger, clock
    // and servers. Only the event bus and the feature services are new.
    VpnConfigRepository repository() {
        AppAssets assets(assetsDir);
        auto bus = std::make_shared<EventBus>();
        return VpnConfigRepository(VpnConfigRepository::Dependencies{
            servers, std::make_shared<BlackListRepository>(prefs, assets), std::make_shared<UrlProxyRepository>(prefs, assets),
            std::make_shared<SrsFilesService>(logger, assets), std::make_shared<GeoSiteRepository>(prefs, bus, assets),
            std::make_shared<SystemProxyService>(storage, prefs, logger, std::make_shared<DetachedPlatformChannel>()), prefs, storage, logger, clock, assets, {},
            [] { return false; }});
    }

    void subscribe(const QString &body) {
        // Passes the body as a subscription response with no optional extras, so the servers
        // repository parses it into its server list.
        await(servers->updateFromSubscriptionResponse(body, std::nullopt, std::nullopt, std::nullopt));
    }
    // Matches either the raw or the display title and stores that server's ip() as the current
    // server. If several servers match, the last one wins.
    void select(const QString &title) {
        for (const auto &server : await(servers->getServers(false))) {
            if (server.user.rawTitle == title || server.user.title == title) await(prefs->setCurrentServerId(server.ip()));
        }
    }
    // Joins each log message with its optional error text, one per line, so a test can search
    // everything that was logged, including for secrets that must not appear.
    QString allLogs() const {
        QString text;
        for (const auto &record : logger->history()) text += record.message + QLatin1Char('\n') + record.error.value_or(QString()) + QLatin1Char('\n');
        return text;
    }

    QString base = path("base");
    QString assetsDir = path("assets");
    // Every time the repository reads comes from this clock, which starts at kNowMs.
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>(kNowMs);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // The master key lives only in memory, while the encrypted data goes to secure.bin in the
    // temporary directory.
    std::shared_ptr<AbstractSecureStorage> storage =
        std::make_shared<SecureStorage>(path("secure.bin"), std::make_shared<InMemoryMasterKeyStore>());
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(
        std::make_shared<KeyValueStore>(path("preferences.json")), storage, clock);
    std::shared_ptr<ServersRepository> servers = std::make_shared<ServersRepository>(prefs, logger);
};

TEST_F(VpnConfigTest, TheCompactFormCarriesTheUrlModeTheLinksAndLastingCredentials) {
    subscribe(kSharedLinks);
    select("Amsterdam");
    await(prefs->setSplitTunnelingUrls(UrlInfoSet{{"https://www.one.com/x", "", true, true}, {"two.org", "", true, true}}));
    await(prefs->setBlacklistedUrls(UrlInfoSet{{"ads.example", "", true, true}}));
    // The blacklist reaches routes.block only while it is enabled.
    await(prefs->setEnableBlackList(true));
    auto repo = repository();

    // The selected server, Amsterdam, is returned as its own share link.
    EXPECT_EQ(await(repo.getSelectedServerConfigUrl()), QStringLiteral("trojan://trojan-pass@nl.example.com:443#Amsterdam"));

    // In include mode the split-tunnel hosts go to mainSelector and routingMode becomes
    // allDirectSelectedVpn.
    await(prefs->setUrlsSplitTunnelingMode(PerAppProxyMode::include));
    const Json include = await(repo.loadConfig()).toJson();
    EXPECT_EQ(include["routes"], Json::parse(R"({"direct":[],"block":["ads.example"],"mainSelector":["www.one.com","two.org"]})"));
    EXPECT_EQ(include["routingMode"], "allDirectSelectedVpn");
    EXPECT_EQ(include["remoteDns"], "1.1.1.1");  // "encryptDnsTraffic" was never set
    EXPECT_EQ(include["outboundsLinks"][0], "trojan://trojan-pass@nl.example.com:443#Amsterdam");
    EXPECT_EQ(include["outboundsLinks"].size(), 2u);
    EXPECT_EQ(include["directDns"], "https://77.88.8.8/dns-query");
    // ruleSetPath is relative to the base, in the form singboxPath produces.
    EXPECT_EQ(include["ruleSetPath"], "srs");
    // The JSON keeps insertion order, so this fixes the exact key sequence the core receives.
    std::vector<std::string> keys;
    for (auto it = include.begin(); it != include.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"remoteDns", "routes", "outboundsLinks", "logLevel", "logsPath", "directDns",
                                              "tunImplementation", "urlTestInterval", "clashApiToken", "clashApiPort",
                                              "isMobile", "ruleSetPath", "ruleSets", "routingMode"}));
    // The control token is a random (version 4) UUID, generated on the first build and stored.
    const QString token = fromUtf8(include["clashApiToken"].get<std::string>());
    EXPECT_EQ(QUuid::fromString(token).version(), QUuid::Random);
    EXPECT_EQ(include["clashApiPort"], 16756);
    // Building the config also lays out the srs folder under the base, with its version marker.
    EXPECT_TRUE(QFile::exists(base + "/srs/.srs_version"));

    // Exclude mode moves the same hosts to direct and leaves routingMode empty. Turning on DNS
    // encryption makes remoteDns a DNS-over-HTTPS address.
    await(prefs->setUrlsSplitTunnelingMode(PerAppProxyMode::exclude));
    await(prefs->setEncryptDnsTraffic(true));
    const Json exclude = await(repo.loadConfig()).toJson();
    EXPECT_EQ(exclude["routes"], Json::parse(R"({"direct":["www.one.com","two.org"],"block":["ads.example"],"mainSelector":[]})"));
    EXPECT_EQ(exclude["routingMode"], "");
    EXPECT_EQ(exclude["remoteDns"], "https://1.1.1.1/dns-query");
    EXPECT_EQ(exclude["clashApiToken"], toUtf8(token)) << "made once, then kept";
}

TEST_F(VpnConfigTest, ACompactFormWithoutItsTemplateFailsWithTheCause) {
    // Without the template, loadConfig must fail with an error that names the file, and the
    // failure is logged.
    QFile::remove(assetsDir + "/json/settings_config.json");
    auto repo = repository();
    try {
        await(repo.loadConfig());
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_TRUE(error.message().startsWith("Failed to load config: ")) << error.message().toStdString();
        EXPECT_TRUE(error.message().contains("settings_config.json"));
    }
    EXPECT_TRUE(allLogs().contains("Failed to load VPN config"));
}

TEST_F(VpnConfigTest, TheFullFormNeedsACachedConfigurationWithOutbounds) {
    auto repo = repository();
    // With nothing cached the full form is absent. Each body below lacks an outbounds array or is
    // not JSON, and it too gives nullopt rather than an error.
    EXPECT_EQ(await(repo.loadFullJsonConfig()), std::nullopt);
    for (const char *body : {"[]", R"({"inbounds": []})", "  not json", "{broken"}) {
        SCOPED_TRACE(body);
        await(prefs->setCachedSubscriptionBody(QString::fromLatin1(body)));
        EXPECT_EQ(await(repo.loadFullJsonConfig()), std::nullopt);
    }
}

TEST_F(VpnConfigTest, TheFullFormIsLocalOnlyAndItsLogCopyHoldsNoSecret) {
    subscribe(kFullBody);
    select("Oslo");
    auto repo = repository();
    // The full form is built from the cached kFullBody with Oslo selected.
    const auto text = await(repo.loadFullJsonConfig());
    ASSERT_TRUE(text);
    const Json config = parseJson(*text);

    // Credentials are made even on the first start, and the body's open controller and
    // open proxy are closed to the network.
    const auto secret = await(storage->read("clashApiToken"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(config["experimental"]["clash_api"]["secret"], toUtf8(*secret));
    EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:16756");
    EXPECT_EQ(config["inbounds"][0]["listen"], "127.0.0.1");
    const auto mixedPort = await(storage->read("mixedInPort"));
    ASSERT_TRUE(mixedPort);
    EXPECT_EQ(config["inbounds"][0]["listen_port"], mixedPort->toInt()) << "the client's own port, not the body's 7890";
    // The first outbound, a selector, now defaults to the chosen server, and the body's final
    // route is pointed at mainSelector.
    EXPECT_EQ(config["outbounds"][0]["default"], "Oslo");
    EXPECT_EQ(config["route"]["final"], "mainSelector");

    // The log copy: pieces that add up to the masked configuration, and no secret.
    QStringList pieces;
    int count = 0;
    for (const auto &record : logger->history()) {
        // The regex is static, so it is compiled once and not on every loop pass.
        static const QRegularExpression head(QStringLiteral("^\\[CONFIG (\\d+)/(\\d+)\\] "));
        const auto match = head.match(record.message);
        if (!match.hasMatch()) continue;
        EXPECT_EQ(match.captured(1).toInt(), pieces.size() + 1);
        count = match.captured(2).toInt();
        pieces.append(record.message.mid(match.capturedLength()));
    }
    // More than one piece shows the text was split. Joined, the pieces must parse as JSON with the
    // same number of outbounds.
    ASSERT_GT(count, 1);
    EXPECT_EQ(pieces.size(), count);
    EXPECT_EQ(parseJson(pieces.join(QString()))["outbounds"].size(), config["outbounds"].size());
    const QString logs = allLogs();
    // Each credential in kFullBody, plus the stored control secret, must be missing from every log
    // line and present in the text given to the core.
    for (const QString &secretText : {*secret, QStringLiteral("3f1c2b7e-9a4d-4e2b-8c61-0d9f6a5b4c3e"),
                                      QStringLiteral("REALITY-PRIVATE-KEY-123"), QStringLiteral("a148faa8d76b100a"),
                                      QStringLiteral("WG-PRIVATE-KEY-abcdef"), QStringLiteral("WG-PSK-0123456789"),
                                      QStringLiteral("PEER-PSK-987654321"), QStringLiteral("SS-PASSWORD-XYZ")}) {
        EXPECT_FALSE(logs.contains(secretText)) << secretText.toStdString();
        EXPECT_TRUE(text->contains(secretText)) << "the core gets the real value";
    }
}

// The base directory is unknown until a start step stores it; a configuration built
// before would name rule-set files and downloads at the root of the file system.
TEST_F(VpnConfigTest, WithoutABaseDirectoryNoConfigurationIsBuilt) {
    // With no base path, the compact form throws and the full form returns nullopt, and the reason
    // is logged.
    await(prefs->setBasePath(QString()));
    subscribe(kSharedLinks);
    auto repo = repository();
    EXPECT_THROW(await(repo.loadConfig()), Error);
    subscribe(kFullBody);
    select("Oslo");
    EXPECT_EQ(await(repo.loadFullJsonConfig()), std::nullopt);
    EXPECT_TRUE(allLogs().contains("The base directory is not known yet")) << allLogs().toStdString();
}

// A port that nothing listens on now, out of the ranges the systems hand out for outgoing
// connections, and not a fixed number another program could count on.
void expectChosenMixedPort(int port) {
    // The bounds are the range that new port choices are drawn from.
    EXPECT_GE(port, kFirstChosenMixedPort);
    EXPECT_LE(port, kLastChosenMixedPort);
    // Binding the port on loopback shows nothing holds it. The probe closes when it goes out of
    // scope, so the port is free again afterwards.
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) << port << " is taken";
}

TEST_F(VpnConfigTest, TheMixedPortIsChosenFreeAndAtRandomOnceThenKept) {
    // listenPort stores its first choice under mixedInPort in secure storage and returns that same
    // value on later calls.
    SystemProxyService proxy(storage, prefs, logger, std::make_shared<DetachedPlatformChannel>());
    const int first = await(proxy.listenPort());
    expectChosenMixedPort(first);
    EXPECT_EQ(await(storage->read("mixedInPort")), QString::number(first));
    EXPECT_EQ(await(proxy.listenPort()), first) << "the stored port is kept";

    // Another profile makes its own choice: not one fixed number for everyone.
    QSet<int> seen{first};
    // Four more profiles, each with its own storage file, choose ports on their own. Five equal
    // picks would mean a fixed port.
    for (int i = 0; i < 4; ++i) {
        auto other = std::make_shared<SecureStorage>(path(QStringLiteral("other%1.bin").arg(i)), std::make_shared<InMemoryMasterKeyStore>());
        seen.insert(await(SystemProxyService(other, prefs, logger, std::make_shared<DetachedPlatformChannel>()).listenPort()));
    }
    EXPECT_GT(seen.size(), 1) << "five profiles, one port";

    // Stored values that parse as valid ports are returned unchanged.
    for (const char *stored : {"20000", "16757"}) {
        await(storage->write("mixedInPort", stored));
        EXPECT_EQ(await(proxy.listenPort()), QString::fromLatin1(stored).toInt()) << stored;
    }
    // Zero, a value above 65535 and a non-number are each replaced by a fresh choice, which is
    // then stored in their place.
    for (const char *broken : {"0", "70000", "x"}) {
        await(storage->write("mixedInPort", broken));
        const int chosen = await(proxy.listenPort());
        expectChosenMixedPort(chosen);
        EXPECT_EQ(await(storage->read("mixedInPort")), QString::number(chosen)) << broken;
    }
}

TEST(ChooseFreeLocalPort, SkipsAPortSomethingListensOn) {
    // The copy has the same seed and state, so its first draw is the port chooseFreeLocalPort
    // tries first. The upper bound of bounded() is exclusive, hence the +1.
    QRandomGenerator seeded(42);
    QRandomGenerator replay = seeded;
    const int firstPick = static_cast<int>(replay.bounded(kFirstChosenMixedPort, kLastChosenMixedPort + 1));
    QTcpServer squatter;
    // Occupying that first pick forces the function to draw another port.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, static_cast<quint16>(firstPick)));
    const std::optional<int> chosen = chooseFreeLocalPort(seeded);
    ASSERT_TRUE(chosen);
    EXPECT_NE(*chosen, firstPick);
    expectChosenMixedPort(*chosen);
}

TEST_F(VpnConfigTest, StoredControlCredentialsAreReusedAndBrokenOnesReplaced) {
    // A non-numeric stored port is replaced by the default 16756 and written back, while a valid
    // stored token is reused.
    await(storage->write("clashApiPort", "abc"));
    await(storage->write("clashApiToken", "kept-token"));
    const ControlCredentials credentials = await(ensureControlCredentials(storage));
    EXPECT_EQ(credentials.port, 16756);
    EXPECT_EQ(credentials.token, "kept-token");
    EXPECT_EQ(await(storage->read("clashApiPort")), QStringLiteral("16756"));
}

class RemoteRuleSetsTest : public test::TempDirTest {
protected:
    // Turns a list of rule-set entries into local entries under base/rule-set, downloading remote
    // ones when needed.
    Json resolve(const Json &entries) { return await(remote.resolve(entries, base)); }
    // A remote entry that points at the local server, with a 24h update interval unless given.
    Json entry(const char *tag, const QString &path, const char *interval = "24h") {
        return Json{{"type", "remote"}, {"tag", tag}, {"url", toUtf8(server.url(path).toString())}, {"update_interval", interval}};
    }
    // Counts how many requests the local server received for one path, to show when a download was
    // skipped.
    int requests(const QByteArray &path) const {
        return static_cast<int>(std::count_if(server.requests().begin(), server.requests().end(), [&](const auto &r) { return r.path == path; }));
    }

    QString base = path("base");
    // The tests move this clock forward to age downloaded files past their interval.
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // The test server speaks plain HTTP.
    RemoteRuleSets remote{logger, clock, {}, {QStringLiteral("https"), QStringLiteral("http")}};
    test::LocalHttpServer server;
};

TEST_F(RemoteRuleSetsTest, FreshFilesAreReusedStaleOnesRefreshedAndBrokenTransfersNeverTruncate) {
    const QByteArray firstFile = test::ruleSetFor(QStringLiteral("first.example"));
    const QByteArray secondFile = test::ruleSetFor(QStringLiteral("second.example"));
    server.route("/a.srs", {200, {}, firstFile, false});
    const Json local = Json{{"type", "local"}, {"tag", "mine"}, {"path", "x.srs"}};
    // A local entry passes through unchanged. A remote one becomes a local binary entry under
    // rule-set/. A remote entry without a url is dropped.
    const Json first = resolve(Json::array({local, entry("a", "/a.srs", "12h"), Json{{"type", "remote"}, {"tag", "no-url"}}}));
    EXPECT_EQ(first, Json::parse(R"([{"type":"local","tag":"mine","path":"x.srs"},
                                     {"type":"local","tag":"a","format":"binary","path":"rule-set/a.srs"}])"));
    EXPECT_EQ(readFile(base + "/rule-set/a.srs"), firstFile);

    server.route("/a.srs", {200, {}, secondFile, false});
    resolve(Json::array({entry("a", "/a.srs", "12h")}));
    EXPECT_EQ(requests("/a.srs"), 1) << "a file younger than its interval is used as it is";

    // 13 hours is past the 12h interval, so the next resolve downloads again and replaces the
    // file.
    clock->setNow(clock->nowMs() + 13LL * 3600 * 1000);
    resolve(Json::array({entry("a", "/a.srs", "12h")}));
    EXPECT_EQ(readFile(base + "/rule-set/a.srs"), secondFile);

    // A failed or oversized download keeps the previous file whole.
    clock->setNow(clock->nowMs() + 13LL * 3600 * 1000);
    // A 500 reply and a body one byte over kMaxBytes both keep the entry on the older file, and
    // neither leaves a partial or temporary file beside it.
    server.route("/a.srs", {500, {}, "oops", false});
    EXPECT_EQ(resolve(Json::array({entry("a", "/a.srs", "12h")})).size(), 1u);
    server.route("/a.srs", {200, {}, QByteArray(RemoteRuleSets::kMaxBytes + 1, 'z'), false});
    EXPECT_EQ(resolve(Json::array({entry("a", "/a.srs", "12h")})).size(), 1u);
    EXPECT_EQ(readFile(base + "/rule-set/a.srs"), secondFile);
    EXPECT_EQ(QDir(base + "/rule-set").entryList(QDir::Files), QStringList{"a.srs"});

    // Without any earlier file, a failed download drops the entry.
    EXPECT_TRUE(resolve(Json::array({entry("gone", "/gone.srs")})).empty());
}

// A downloaded rule set is decoded before the core may read it: one that does not decode
// (a transfer cut short, an error page sent as 200) is refused with a log line and the
// last good copy stays in use, so one bad download never breaks a start.
TEST_F(RemoteRuleSetsTest, ADownloadThatDoesNotDecodeIsRefusedAndTheLastGoodCopyKept) {
    const QByteArray good = test::ruleSetFor(QStringLiteral("good.example"));
    const Json used = Json::parse(R"([{"type":"local","tag":"a","format":"binary","path":"rule-set/a.srs"}])");
    server.route("/a.srs", {200, {}, good, false});
    ASSERT_EQ(resolve(Json::array({entry("a", "/a.srs", "1h")})), used);
    ASSERT_EQ(readFile(base + "/rule-set/a.srs"), good);

    // Three bad bodies: the good file with its last 3 bytes cut off, an HTML page, and a body that
    // starts like a rule set but is not one.
    QByteArray truncated = good;
    truncated.chop(3);
    for (const QByteArray &bad : {truncated, QByteArray("<html>Down for maintenance</html>"), QByteArray("SRS\x01not a rule set")}) {
        SCOPED_TRACE(bad.toHex().toStdString());
        // Two hours past a 1h interval makes each round stale, so each round is a real download.
        clock->setNow(clock->nowMs() + 2LL * 3600 * 1000);
        server.route("/a.srs", {200, {}, bad, false});
        // The history is cleared so that the refusal check looks only at this round.
        logger->clearHistory();
        EXPECT_EQ(resolve(Json::array({entry("a", "/a.srs", "1h")})), used);
        EXPECT_EQ(readFile(base + "/rule-set/a.srs"), good);
        EXPECT_EQ(QDir(base + "/rule-set").entryList(QDir::Files), QStringList{"a.srs"});
        const auto history = logger->history();
        EXPECT_TRUE(std::any_of(history.begin(), history.end(), [](const LogRecord &r) {
            return r.message.startsWith(QStringLiteral("Refused rule-set a: ")) && r.message.contains(QStringLiteral("a.srs"));
        })) << test::logText(*logger);
    }
    // One first fetch plus three refused ones makes 4.
    EXPECT_EQ(requests("/a.srs"), 4) << "each stale start asks again";

    // Without a good copy the entry is left out and nothing is written. A rule set in the
    // source format is checked as the core reads it: a JSON object.
    Json source = entry("c", "/c.json");
    source["format"] = "source";
    const std::pair<const char *, QByteArray> unusable[] = {{"/b.srs", "not a rule set"}, {"/c.json", "[\"not\", \"an object\"]"}};
    for (const auto &[at, body] : unusable) server.route(at, {200, {}, body, false});
    // Both unusable entries are left out, and only the earlier a.srs stays in the folder.
    EXPECT_EQ(resolve(Json::array({entry("b", "/b.srs"), source})), Json::array());
    EXPECT_EQ(QDir(base + "/rule-set").entryList(QDir::Files), QStringList{"a.srs"});
    // Once a JSON object is served, the source entry resolves. Its file is still named c.srs under
    // rule-set/.
    server.route("/c.json", {200, {}, R"({"version": 1, "rules": [{"domain_suffix": ["example.org"]}]})", false});
    EXPECT_EQ(resolve(Json::array({source})),
              Json::parse(R"([{"type":"local","tag":"c","format":"source","path":"rule-set/c.srs"}])"));
}

TEST_F(RemoteRuleSetsTest, AnUnknownBaseDirectoryIsRefusedBeforeAnyDownload) {
    server.route("/a.srs", {404, {}, "", false});  // were it fetched, nothing would be written
    // With an empty base the call throws before the server is contacted, as the request count of
    // zero shows.
    base.clear();
    EXPECT_THROW(resolve(Json::array({entry("a", "/a.srs")})), Error);
    EXPECT_EQ(requests("/a.srs"), 0);
}

// A subscription names rule sets for the client to fetch: over https only. A file://
// address would copy a local file into the core's configuration, a plain http:// one
// would take a set that anyone on the path could change. Neither is fetched nor used,
// not even from an earlier copy, and each refusal is logged.
TEST_F(RemoteRuleSetsTest, OnlyHttpsAddressesFromTheSubscriptionAreFetched) {
    server.route("/a.srs", {200, {}, "over plain http", false});
    writeFile(path("private.txt"), "a local file");
    writeFile(base + "/rule-set/plain.srs", "cached before");
    // Built without a scheme list, this instance refuses the local server's plain http, so here
    // only https is fetched.
    RemoteRuleSets strict{logger, clock};
    const auto remoteEntry = [](const char *tag, const QString &url) {
        return Json{{"type", "remote"}, {"tag", tag}, {"url", toUtf8(url)}};
    };
    const Json entries = Json::array({remoteEntry("local-file", QUrl::fromLocalFile(path("private.txt")).toString()),
                                      remoteEntry("upper-case", QStringLiteral("FILE://") + path("private.txt")),
                                      entry("plain", "/a.srs")});
    EXPECT_EQ(await(strict.resolve(entries, base)), Json::array());
    EXPECT_EQ(requests("/a.srs"), 0);
    // The plain.srs copied there earlier stays on disk but is not used.
    EXPECT_EQ(QDir(base + "/rule-set").entryList(QDir::Files), QStringList{"plain.srs"});
    for (const char *tag : {"local-file", "upper-case", "plain"}) {
        const auto history = logger->history();
        EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const LogRecord &r) {
            return r.message.startsWith(QStringLiteral("Refused rule-set %1: only https addresses are fetched").arg(QLatin1String(tag)));
        })) << tag;
    }
}

TEST_F(RemoteRuleSetsTest, TagsThatWouldLeaveTheFolderAreDropped) {
    server.route("/a.srs", {200, {}, "x", false});
    // Tags containing a separator or a double dot are refused before any request, so a file name
    // built from a tag cannot leave rule-set/.
    for (const char *tag : {"../a", "a/b", "a\\b", "x..y"}) {
        EXPECT_TRUE(resolve(Json::array({entry(tag, "/a.srs")})).empty()) << tag;
    }
    EXPECT_EQ(requests("/a.srs"), 0);
}

}  // namespace

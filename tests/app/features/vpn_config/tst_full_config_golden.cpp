#include "core/async/scheduler.h"
#include "core/logger/logger.h"
#include "core/preferences/dns_settings.h"
#include "features/vpn_config/full_config_builder.h"
#include "features/vpn_config/remote_rule_sets.h"
#include "local_http_server.h"
#include "rule_set_bytes.h"
#include "test_support.h"

#include <singbox_config/validate.h>

#include <QDir>
#include <QFile>

#include <functional>

using namespace nimbra;
using test::await;
using test::readFile;
using test::writeFile;

// Each case rewrites a realistic subscription configuration under one set of user
// settings and compares the result with a reviewed file in golden/. Run with
// NIMBRA_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change, then
// review the diff.
namespace {

constexpr qint64 kNowMs = 1'800'000'000'000;

QString goldenDir() { return qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/tests/app/features/vpn_config/golden/"); }

VpnConfiguration server(const QString &tag, const QString &country, const QString &title = {}) {
    UserVpnConfiguration user;
    user.ip = QStringLiteral("12345");
    user.region = RegionResponse{country, QString()};
    user.title = title.isEmpty() ? tag : title;
    user.rawTitle = title.isEmpty() ? tag : title;
    user.configurations = {VpnConfigurationDetails{dumpJson(Json{{"type", "vless"}, {"tag", toUtf8(tag)}}), ProtocolType::vless}};
    return VpnConfiguration(user);
}

ActiveDns preset(DnsServers server) { return ActiveDns{address(server), isEncrypted(server), plainIp(server)}; }

struct Case {
    const char *name;
    const char *body;
    std::function<void(FullConfigInputs &)> settings;
};

const Case kCases[] = {
    {"auto_routing_default", "body_full", [](FullConfigInputs &) {}},
    {"auto_routing_ru_server", "body_full", [](FullConfigInputs &in) { in.selectedServer = server("🇷🇺 Moscow", "RU"); }},
    {"auto_routing_unrouted", "body_full", [](FullConfigInputs &in) { in.selectedServer = server("🇺🇸 USA", "US"); }},
    {"auto_routing_lte", "body_full", [](FullConfigInputs &in) { in.selectedServer = server("🇳🇱 Netherlands LTE", "NL"); }},
    {"exclude_two_hosts", "body_full",
     [](FullConfigInputs &in) {
         in.preset = ServerPreset::allVpn;
         in.hosts = {"example.com", "www.news.org"};
     }},
    {"include_one_host_blocked_two", "body_full",
     [](FullConfigInputs &in) {
         in.preset = ServerPreset::allVpn;
         in.urlMode = PerAppProxyMode::include;
         in.hosts = {"chatgpt.com"};
         in.blockedHosts = {"ads.example.com", "tracker.example.net"};
     }},
    {"apps_include", "body_full",
     [](FullConfigInputs &in) {
         in.preset = ServerPreset::allVpn;
         in.appMode = PerAppProxyMode::include;
         in.applications = {"C:\\Program Files\\Browser\\browser.exe"};
     }},
    {"apps_exclude_with_strategy", "body_full",
     [](FullConfigInputs &in) {
         in.preset = ServerPreset::allVpn;
         in.applications = {"C:\\Games\\game.exe"};
         in.strategy = QStringLiteral("prefer_ipv4");
     }},
    {"preset_ru_direct_with_categories", "body_full",
     [](FullConfigInputs &in) {
         in.preset = ServerPreset::ruDirect;
         in.isCustom = true;
         in.siteCategories = {"telegram", "vanished"};
     }},
    {"custom_profile_include_whitelist", "body_full",
     [](FullConfigInputs &in) {
         in.isCustom = true;
         in.includesWhitelist = true;
         in.urlMode = PerAppProxyMode::include;
     }},
    {"prefer_ipv4_with_ipv6", "body_full",
     [](FullConfigInputs &in) {
         in.strategy = QStringLiteral("prefer_ipv4");
         in.hasRealIpv6 = true;
     }},
    {"ipv4_only_with_ipv6", "body_full",
     [](FullConfigInputs &in) {
         in.strategy = QStringLiteral("ipv4_only");
         in.hasRealIpv6 = true;
     }},
    {"local_network_blocked", "body_full", [](FullConfigInputs &in) { in.allowLocal = false; }},
    {"encrypted_preset_doh", "body_full",
     [](FullConfigInputs &in) {
         in.encrypt = true;
         in.resolver = preset(DnsServers::cloudflare);
         in.preset = ServerPreset::allVpn;
         in.hosts = {"bank.example.ru"};
     }},
    {"encrypted_custom_doh_by_name", "body_full",
     [](FullConfigInputs &in) {
         in.encrypt = true;
         in.resolver = ActiveDns{singboxAddress(DnsType::doh, QStringLiteral("dns.example.net")), true,
                                 customDnsPlainIp(QStringLiteral("dns.example.net"))};
         in.strategy = QStringLiteral("prefer_ipv6");
     }},
    {"system_proxy_only_tun_body", "body_minimal",
     [](FullConfigInputs &in) {
         in.tunnelMode = TunnelMode::systemProxy;
         in.selectedServer = server("Server A", "DE");
     }},
    {"both_modes", "body_full",
     [](FullConfigInputs &in) {
         in.tunnelMode = TunnelMode::both;
         in.hasRealIpv6 = true;
     }},
    // A body that names no TUN, in the TUN mode: the tunnel is added, else nothing is captured.
    {"tun_mode_body_without_tun", "body_mixed_only", [](FullConfigInputs &in) { in.selectedServer = server("Server A", "DE"); }},
    {"minimal_body_no_selected_server", "body_minimal", [](FullConfigInputs &in) { in.selectedServer.reset(); }},
    {"minimal_body_selected_server_of_another_body", "body_minimal", [](FullConfigInputs &) {}},
};

class FullConfigGolden : public test::TempDirTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        // The rule sets the user's installation has: both presets and one category.
        for (const char *file : {"rulessite/preset-whitelist.srs", "rulessite/geosite-category-ru.srs", "rulessite/geosite-telegram.srs"}) {
            writeFile(base + "/srs/" + file, "SRS\x01");
        }
        // Downloads are decoded before use, so the server serves real rule sets.
        server.route("/geosite-ru.srs", {200, {}, test::ruleSetFor(QStringLiteral("ru")), false});
        server.route("/ads.srs", {200, {}, test::ruleSetFor(QStringLiteral("ads.example")), false});
    }

    FullConfigInputs defaults() const {
        FullConfigInputs in;
        in.base = base;
        in.ruleSetDir = base + "/srs";
        in.resolver = preset(DnsServers::cloudflare);
        in.selectedServer = ::server("🇩🇪 Germany", "DE");
        in.clashApiToken = QStringLiteral("b0e1f2a3-c4d5-4e6f-8a9b-0c1d2e3f4a5b");
        in.clashApiPort = QStringLiteral("16756");
        in.mixedPort = 16757;
        return in;
    }

    Json loadBody(const QString &name) const {
        QString text = QString::fromUtf8(readFile(goldenDir() + name + ".json"));
        text.replace(QStringLiteral("{SERVER}"), server.url(QString()).toString());
        return parseJson(text);
    }

    QString base = path("base");
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>(kNowMs);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    test::LocalHttpServer server;
    // The test server speaks plain HTTP.
    std::shared_ptr<RemoteRuleSets> remote =
        std::make_shared<RemoteRuleSets>(logger, clock, SubscriptionHttpClient::Options{}, QStringList{"https", "http"});
};

TEST_P(FullConfigGolden, MatchesTheReviewedConfiguration) {
    const Case &c = GetParam();
    FullConfigInputs in = defaults();
    c.settings(in);
    FullConfigBuilder builder(logger, [this](Json entries, QString dir) { return remote->resolve(std::move(entries), std::move(dir)); });
    const Json output = await(builder.build(loadBody(QString::fromLatin1(c.body)), in));

    const QString expectedPath = goldenDir() + QString::fromLatin1(c.name) + ".json";
    const QByteArray actual = QByteArray::fromStdString(output.dump(2)) + '\n';
    if (qEnvironmentVariableIsSet("NIMBRA_UPDATE_GOLDEN")) writeFile(expectedPath, actual);
    const QByteArray expected = readFile(expectedPath);
    ASSERT_FALSE(expected.isEmpty()) << "missing " << expectedPath.toStdString();
    EXPECT_EQ(actual.toStdString(), expected.toStdString());

    // Whatever the settings, the core must be able to take the result: every tag a rule,
    // group, detour, "final" or DNS entry names exists, and every local rule set is there.
    singbox_config::Options options;
    options.baseDirectory = std::filesystem::path(base.toStdString());
    const auto problem = singbox_config::firstProblem(output, options);
    EXPECT_FALSE(problem) << *problem;
}

INSTANTIATE_TEST_SUITE_P(Cases, FullConfigGolden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

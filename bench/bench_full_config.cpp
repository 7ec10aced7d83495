// Building the full configuration sits on the path of every connect: with a large
// subscription (2,000 outbounds, 500 rules) it must stay within a few frames.
#include "core/async/clock.h"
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
#include "features/system_proxy/system_proxy_service.h"
#include "features/vpn_config/vpn_config_repository.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace nimbra;

namespace {

// Parent directories are created first; if the file cannot be opened, nothing is written and
// nothing is reported.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// A large subscription: one selector over 2,000 shadowsocks and vless servers, a urltest
// group, 500 route rules of the usual kinds and a DNS section.
QString largeBody() {
    Json outbounds = Json::array();
    Json members = Json::array();
    // The same 2,000 tags are the members of both the selector and the urltest group, and each tag
    // is also defined by its own outbound below.
    for (int i = 0; i < 2000; ++i) members.push_back("server-" + std::to_string(i));
    outbounds.push_back(Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
    outbounds.push_back(Json{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}});
    for (int i = 0; i < 2000; ++i) {
        const std::string tag = "server-" + std::to_string(i);
        // Odd indices become shadowsocks and even ones vless, giving 1,000 of each.
        if (i % 2) {
            outbounds.push_back(Json{{"type", "shadowsocks"}, {"tag", tag}, {"server", "ss" + std::to_string(i) + ".example.net"},
                                     {"server_port", 8388}, {"method", "aes-256-gcm"}, {"password", "pw-" + std::to_string(i)}});
        } else {
            // The vless address spells the index as two octets: i = 300 gives 10.0.1.44.
            outbounds.push_back(Json{{"type", "vless"}, {"tag", tag}, {"server", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                                     {"server_port", 443}, {"uuid", "3f1c2b7e-9a4d-4e2b-8c61-0d9f6a5b4c3e"},
                                     {"tls", {{"enabled", true}, {"server_name", "www.example.com"}}}});
        }
    }
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    // Two fixed rules plus the 498 generated below make up the 500 rules.
    Json rules = Json::array({Json{{"action", "sniff"}}, Json{{"protocol", "dns"}, {"action", "hijack-dns"}}});
    for (int i = 0; i < 498; ++i) {
        // The four shapes rotate, so with 498 rules, cases 0 and 1 get 125 each and cases 2 and 3
        // get 124 each.
        switch (i % 4) {
        case 0: rules.push_back(Json{{"domain_suffix", Json::array({"site" + std::to_string(i) + ".ru"})}, {"outbound", "direct"}}); break;
        // Since i stays below 498, i % 256 is a valid octet, though the CIDRs repeat after 255.
        case 1: rules.push_back(Json{{"ip_cidr", Json::array({"10." + std::to_string(i % 256) + ".0.0/16"})}, {"outbound", "direct"}}); break;
        case 2: rules.push_back(Json{{"port", Json::array({1000 + i})}, {"action", "reject"}}); break;
        default: rules.push_back(Json{{"inbound", Json::array({"mixed-in"})}, {"outbound", "proxy"}}); break;
        }
    }
    Json body{{"inbounds", Json::array({Json{{"type", "tun"}, {"tag", "tun-in"}, {"address", Json::array({"172.19.0.1/30"})}},
                                        Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", 2080}}})},
              {"outbounds", outbounds},
              {"route", {{"rules", rules}, {"final", "proxy"}}},
              {"dns", {{"servers", Json::array({Json{{"tag", "remote"}, {"address", "https://1.1.1.1/dns-query"}, {"detour", "proxy"}}})},
                       {"rules", Json::array({Json{{"outbound", "any"}, {"server", "remote"}}})}}}};
    return dumpJson(body);
}

// Builds every dependency the repository needs inside one temporary directory, which is removed
// when Setup is destroyed. The members rely on declaration order, because each initialiser uses
// members declared above it: dir before the paths, and storage and clock before prefs.
struct Setup {
    QTemporaryDir dir;
    QString base = dir.filePath(QStringLiteral("base"));
    QString assets = dir.filePath(QStringLiteral("assets"));
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<AbstractSecureStorage> storage = std::make_shared<SecureStorage>(
        dir.filePath(QStringLiteral("secure.bin")), std::make_shared<InMemoryMasterKeyStore>());
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(
        std::make_shared<KeyValueStore>(dir.filePath(QStringLiteral("preferences.json"))), storage, clock);
    std::shared_ptr<ServersRepository> servers = std::make_shared<ServersRepository>(prefs, logger);
    std::unique_ptr<VpnConfigRepository> repository;

    Setup() {
        // Minimal asset files the repositories read: an empty URL list, an empty geosite index and
        // empty geosite metadata.
        writeFile(assets + QStringLiteral("/json/urls.json"), R"({"urls":[]})");
        writeFile(assets + QStringLiteral("/srs/geosite_index.json"), "[]");
        writeFile(assets + QStringLiteral("/srs/geosite_meta.json"), "{}");
        // The base path is set before any data is stored, and the large subscription is stored
        // once here, so the timed loop measures only the config build.
        QCoro::waitFor(prefs->setBasePath(base));
        QCoro::waitFor(servers->updateFromSubscriptionResponse(largeBody(), std::nullopt, std::nullopt, std::nullopt));
        // Stores one split-tunnelling URL, so that part of the preferences is not empty when the
        // config is built.
        QCoro::waitFor(prefs->setSplitTunnelingUrls(UrlInfoSet{{"example.com", "", true, true}}));
        AppAssets files(assets);
        auto bus = std::make_shared<EventBus>();
        // Every dependency shares the same preferences, storage, logger, clock and asset files.
        repository = std::make_unique<VpnConfigRepository>(VpnConfigRepository::Dependencies{
            servers, std::make_shared<BlackListRepository>(prefs, files), std::make_shared<UrlProxyRepository>(prefs, files),
            std::make_shared<SrsFilesService>(logger, files), std::make_shared<GeoSiteRepository>(prefs, bus, files),
            std::make_shared<SystemProxyService>(storage, prefs, logger, std::make_shared<DetachedPlatformChannel>()), prefs, storage, logger, clock, files, {},
            [] { return false; }});
    }
};

void BM_LoadFullJsonConfig(benchmark::State &state) {
    Setup setup;
    // One untimed build checks that a configuration comes back at all; an empty result marks the
    // benchmark as skipped with an error, and the timed loop then runs no iterations.
    if (!QCoro::waitFor(setup.repository->loadFullJsonConfig())) state.SkipWithError("no configuration was built");
    for (auto _ : state) {
        auto text = QCoro::waitFor(setup.repository->loadFullJsonConfig());
        benchmark::DoNotOptimize(text);
        // The logger's history is cleared outside the timing, so log entries do not pile up across
        // iterations.
        state.PauseTiming();
        setup.logger->clearHistory();
        state.ResumeTiming();
    }
}

}  // namespace

// UseRealTime reports wall-clock time, which includes any waiting inside the awaited tasks.
BENCHMARK(BM_LoadFullJsonConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    // The QCoreApplication exists before any benchmark runs, so Setup's Qt objects and
    // QCoro::waitFor have an application in place.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

/*
 * Checks ServersRepository against a local HTTP server that serves a working subscription, a
 * failing one and one with nameless servers. Each test gets fresh preferences in its temp
 * directory. The process-wide preloaded list is reset before and after every test, so one test's
 * fetch cannot answer another's. repository() builds a new instance with a 2 second transfer
 * timeout over the same preferences and logger.
 */
#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/servers/servers_repository.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "test_support.h"

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// Three links, two of which end up with the same title; a fetch drops the later duplicate.
const QByteArray kBody = "vless://u1@de.example.com:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n"
                         "trojan://pw@nl.example.com:443#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n"
                         "vless://u2@de2.example.com:443#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n";

// Base64 of a vmess JSON whose "id" is the credential.
const QByteArray kVmessPayload = QByteArray(R"({"v":"2","ps":"","add":"v.example.com","port":"443","id":"5e3c1f20-7d4a-4b8e-9a61-0c2b3d4e5f60"})").toBase64();

class ServersRepositoryTest : public test::TempDirTest {
protected:
    void SetUp() override {
        ServersRepository::resetPreloadedForTests();
        // The userinfo header has upload 100 and download 200, so the stored traffic used comes
        // out at 300, with a limit of 1000.
        server.route("/sub/token123",
                     {200,
                      {{"subscription-userinfo", "upload=100; download=200; total=1000; expire=0"},
                       {"ping-url", "https://cp.cloudflare.com/generate_204"},
                       {"announce", "base64:0J/RgNC40LLQtdGC"}},
                      kBody,
                      false});
        server.route("/broken", {503, {}, "down", false});
        // A trojan link and a vmess link without names, so the log lines for them cannot rely on a
        // title.
        server.route("/sub/nameless", {200, {}, "trojan://trojanSecret-R1@t.example.com:443\nvmess://" + kVmessPayload + "\n", false});
    }
    void TearDown() override { ServersRepository::resetPreloadedForTests(); }

    ServersRepository repository() {
        SubscriptionHttpClient::Options options;
        options.transferTimeout = 2s;
        return ServersRepository(prefs, logger, SubscriptionHttpClient(options));
    }
    // Stores the local server's URL for path as the subscription URL.
    void link(const QString &path) { test::await(prefs->setSubscriptionUrl(server.url(path).toString())); }
    QStringList titles(const QList<VpnConfiguration> &servers) {
        QStringList result;
        // A trailing * marks a favourite, so the favourite state is compared along with the title.
        for (const auto &s : servers) result << s.user.title + (s.user.isFavorite ? QStringLiteral("*") : QString());
        return result;
    }

    test::LocalHttpServer server;
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), clock);
};

}  // namespace

// A forced fetch stores the traffic figures, ping URL, announce text and raw body, and it returns
// the de-duplicated list with favourites marked; later instances reuse the preloaded list.
TEST_F(ServersRepositoryTest, AFetchStoresTheHeadersAndTheBodyAndDeduplicates) {
    link(QStringLiteral("/sub/token123"));
    test::await(prefs->addFavoriteVpnConfig(QStringLiteral("946038529")));  // "Frankfurt DE"
    auto repo = repository();
    const auto servers = test::await(repo.getServers(true));
    EXPECT_EQ(titles(servers), (QStringList{"Frankfurt*", "Amsterdam"})) << "the second Frankfurt is dropped";
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(test::await(prefs->trafficUsedBytes()), 300);
    EXPECT_EQ(test::await(prefs->trafficLimitBytes()), 1000);
    EXPECT_EQ(test::await(prefs->subscriptionExpireTimestamp()), 0);
    EXPECT_EQ(test::await(prefs->subscriptionPingUrl()), QStringLiteral("https://cp.cloudflare.com/generate_204"));
    EXPECT_EQ(test::await(prefs->subscriptionAnnounce()), QStringLiteral("Привет"));
    EXPECT_EQ(test::await(prefs->cachedSubscriptionBody()), QString::fromUtf8(kBody));
    EXPECT_FALSE(repo.lastBodyHash().isEmpty());

    // Preloaded for the whole process: another instance answers without a request, with
    // favourite marks read anew.
    test::await(prefs->removeFavoriteVpnConfig(QStringLiteral("946038529")));
    // Favourites are read again on each call, so the removed mark shows although no request is
    // made, and this instance's lastBodyHash stays empty because it fetched nothing.
    auto other = repository();
    EXPECT_EQ(titles(test::await(other.getServers(false))), (QStringList{"Frankfurt", "Amsterdam"}));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(other.lastBodyHash().isEmpty());

    // No URL any more: the preloaded list is still returned.
    test::await(prefs->removeSubscriptionUrl());
    EXPECT_EQ(test::await(other.getServers(false)).size(), 2);
}

// After a good fetch the raw body is cached. With the preload reset and a 503 route, an unforced
// call returns the cached body without de-duplication. A forced call throws an httpStatus error
// and logs the failure.
TEST_F(ServersRepositoryTest, AnUnreachableServiceFallsBackToTheCachedBodyUnlessForced) {
    link(QStringLiteral("/sub/token123"));
    test::await(repository().getServers(true));
    ServersRepository::resetPreloadedForTests();  // as after a restart

    link(QStringLiteral("/broken"));
    auto repo = repository();
    const auto cached = test::await(repo.getServers(false));
    EXPECT_EQ(titles(cached), (QStringList{"Frankfurt", "Amsterdam", "Frankfurt"})) << "the cache is not de-duplicated";
    try {
        test::await(repo.getServers(true));
        FAIL() << "a forced refresh must report the failure";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), ErrorCode::httpStatus);
        EXPECT_EQ(e.httpStatus(), 503);
    }
    QStringList errors;
    for (const auto &r : logger->history())
        if (r.level == LogLevel::error) errors << r.message;
    EXPECT_TRUE(errors.contains(QStringLiteral("Failed to load configs from subscription URL")));
}

// With no URL and nothing preloaded, both calls come back empty; once prepared, a stored id picks
// that server and an unknown id falls back to the first.
TEST_F(ServersRepositoryTest, SelectionFallsBackToTheFirstServer) {
    auto repo = repository();
    EXPECT_TRUE(test::await(repo.getServers(false)).isEmpty()) << "no URL, nothing preloaded";
    EXPECT_EQ(test::await(repo.getSelectedServer()), std::nullopt);

    link(QStringLiteral("/sub/token123"));
    auto first = test::await(repo.prepare());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user.title, QStringLiteral("Frankfurt"));
    const auto servers = test::await(repo.getServers(false));
    test::await(prefs->setCurrentServerId(servers[1].ip()));
    EXPECT_EQ(test::await(repo.getSelectedServer())->user.title, QStringLiteral("Amsterdam"));
    test::await(prefs->setCurrentServerId(QStringLiteral("123")));
    EXPECT_EQ(test::await(repo.getSelectedServer())->user.title, QStringLiteral("Frankfurt")) << "unknown id";
}

// Each server found by id is logged by host, and no log line may contain the trojan password or
// the start of the vmess payload.
TEST_F(ServersRepositoryTest, ServersWithoutANameAreLoggedWithoutTheirCredentials) {
    auto repo = repository();
    link(QStringLiteral("/sub/nameless"));
    const auto first = test::await(repo.prepare());
    ASSERT_TRUE(first);
    const auto servers = test::await(repo.getServers(false));
    ASSERT_EQ(servers.size(), 2);
    test::await(prefs->setCurrentServerId(servers[1].ip()));
    ASSERT_TRUE(test::await(repo.getSelectedServer()));
    QStringList found;
    for (const auto &record : logger->history()) {
        if (record.message.contains(QStringLiteral("server found: "), Qt::CaseInsensitive)) found.append(record.message);
    }
    ASSERT_EQ(found.size(), 2) << found.join(" | ").toStdString();
    EXPECT_TRUE(found[0].contains(QStringLiteral("t.example.com"))) << found[0].toStdString();
    for (const QString &line : found) {
        EXPECT_FALSE(line.contains(QStringLiteral("trojanSecret-R1"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromLatin1(kVmessPayload.left(24)))) << line.toStdString();
    }
}

// A tunnelled response goes straight to updateFromSubscriptionResponse: with no ping URL the
// stored one is nullopt, the expire value is stored, and the list is replaced without any request
// to the local server.
TEST_F(ServersRepositoryTest, ATunnelledResponseReplacesTheListAndItsFigures) {
    auto repo = repository();
    const auto list = test::await(repo.updateFromSubscriptionResponse(
        QStringLiteral("trojan://pw@x.example.com:443#%F0%9F%87%AB%F0%9F%87%AE%20Helsinki"), std::nullopt, std::nullopt,
        QStringLiteral("upload=1; download=2; total=30; expire=1900000000")));
    EXPECT_EQ(titles(list), QStringList{"Helsinki"});
    EXPECT_EQ(test::await(prefs->subscriptionPingUrl()), std::nullopt);
    EXPECT_EQ(test::await(prefs->subscriptionExpireTimestamp()), 1900000000);
    EXPECT_EQ(titles(test::await(repo.getServers(false))), QStringList{"Helsinki"});
    EXPECT_EQ(server.requests().size(), 0);
}

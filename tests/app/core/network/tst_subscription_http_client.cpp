#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/network/subscription_http_client.h"
#include "local_http_server.h"
#include "test_support.h"

using namespace nimbra;
using namespace std::chrono_literals;

namespace {
QString codeOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return errorCodeText(e);
    }
    return QStringLiteral("<no error>");
}
}  // namespace

TEST(SubscriptionHttpClient, SendsOnlyItsUserAgentAndReadsHeadersInAnyCase) {
    test::LocalHttpServer server;
    server.route("/sub/abc", {200,
                              {{"Subscription-Userinfo", "upload=1; download=2; total=10; expire=1700000000"},
                               {"ANNOUNCE", "base64:SGVsbG8="}},
                              "vless://x@1.2.3.4:443#A",
                              false});
    const HttpResponse response = test::await(SubscriptionHttpClient().get(server.url("/sub/abc")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QByteArray("vless://x@1.2.3.4:443#A"));
    EXPECT_EQ(response.header("subscription-userinfo"), QStringLiteral("upload=1; download=2; total=10; expire=1700000000"));
    EXPECT_EQ(response.header("Announce"), QStringLiteral("base64:SGVsbG8="));
    EXPECT_EQ(response.header("ping-url"), std::nullopt);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("user-agent"), QByteArray("Nimbra/1.0/Windows"));
    EXPECT_FALSE(server.requests()[0].headers.contains("authorization"));
}

TEST(SubscriptionHttpClient, FailuresCarryTheErrorCodesOfTheAccountCheck) {
    test::LocalHttpServer server;
    server.route("/gone", {404, {}, "no such subscription", false});
    server.route("/silent", {200, {}, {}, true});
    server.route("/huge", {200, {}, QByteArray(2048, 'x'), false});

    SubscriptionHttpClient::Options small;
    small.transferTimeout = 300ms;
    small.maxBodyBytes = 1024;
    const SubscriptionHttpClient client(small);

    EXPECT_EQ(codeOf([&] { test::await(client.get(server.url("/gone"))); }), QStringLiteral("HTTP 404"));
    EXPECT_EQ(codeOf([&] { test::await(client.get(server.url("/silent"))); }), QStringLiteral("TIMEOUT"));
    EXPECT_EQ(codeOf([&] { test::await(client.get(server.url("/huge"))); }), QStringLiteral("BADRESPONSE"));

    // A port nobody listens on: take one from a server and close it.
    quint16 closedPort = 0;
    {
        test::LocalHttpServer gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(codeOf([&] {
                  test::await(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort))));
              }),
              QStringLiteral("CONNECTION_ERROR"));
}

namespace {

struct Outcome {
    bool done = false;
    QString code;
};

QCoro::Task<> fetchInto(SubscriptionHttpClient client, QUrl url, std::shared_ptr<Outcome> outcome) {
    try {
        co_await client.get(url);
        outcome->code = QStringLiteral("<no error>");
    } catch (const Error &e) {
        outcome->code = errorCodeText(e);
    }
    outcome->done = true;
}

}  // namespace

// A server that sends a byte now and then is never silent long enough for the transfer
// time-out; the overall deadline, on the injected clock, still ends the request.
TEST(SubscriptionHttpClient, ADrippingServerIsCutOffAtTheOverallDeadline) {
    test::LocalHttpServer server;
    server.route("/drip", {200, {}, QByteArray(1000, 'x'), false, true});
    auto clock = std::make_shared<ManualScheduler>();
    SubscriptionHttpClient::Options options;
    options.deadline = 60s;
    options.scheduler = clock;

    auto outcome = std::make_shared<Outcome>();
    auto request = fetchInto(SubscriptionHttpClient(options), server.url(QStringLiteral("/drip")), outcome);
    ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 1; }, 200));
    for (int second = 1; second < 60; ++second) {
        clock->advance(1s);
        ASSERT_EQ(server.dripByte(), 1) << "the connection is still open at " << second << " s";
        test::processEvents();
        ASSERT_FALSE(outcome->done) << "ended early at " << second << " s: " << outcome->code.toStdString();
    }
    clock->advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return outcome->done; }, 200));
    EXPECT_EQ(outcome->code, QStringLiteral("TIMEOUT"));

    // A request that ends in time is not touched by its deadline later on.
    server.route("/quick", {200, {}, "ok", false});
    auto quick = std::make_shared<Outcome>();
    auto finished = fetchInto(SubscriptionHttpClient(options), server.url(QStringLiteral("/quick")), quick);
    ASSERT_TRUE(test::spinUntil([&] { return quick->done; }, 200));
    EXPECT_EQ(quick->code, QStringLiteral("<no error>"));
    EXPECT_EQ(clock->pendingTimers(), 0) << "the deadline went with the request";
}

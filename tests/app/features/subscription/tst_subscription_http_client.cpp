/*
 * Tests SubscriptionHttpClient against a local HTTP server. A successful GET must return the
 * status, the body and header values looked up in any letter case, and must send only the client's
 * own user agent. Each failure kind must throw an Error whose code is the text the subscription
 * check reports. codeOf runs a call and turns its outcome into that code text.
 */
#include "core/error.h"
#include "features/subscription/subscription_http_client.h"
#include "local_http_server.h"
#include "test_support.h"

using namespace nimbra;
using namespace std::chrono_literals;

namespace {
// Returns the Error's code, "<no code>" for an Error without one, or "<no error>" when the call
// returns. Other exception types pass through and fail the test.
QString codeOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return e.code().value_or(QStringLiteral("<no code>"));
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
    // The headers are looked up in a different letter case from the one the server sent.
    EXPECT_EQ(response.header("subscription-userinfo"), QStringLiteral("upload=1; download=2; total=10; expire=1700000000"));
    EXPECT_EQ(response.header("Announce"), QStringLiteral("base64:SGVsbG8="));
    // A header the response lacks gives nullopt.
    EXPECT_EQ(response.header("ping-url"), std::nullopt);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("user-agent"), QByteArray("Nimbra/1.0/Windows"));
    // The request must carry no credentials header.
    EXPECT_FALSE(server.requests()[0].headers.contains("authorization"));
}

TEST(SubscriptionHttpClient, FailuresCarryTheErrorCodesOfTheAccountCheck) {
    test::LocalHttpServer server;
    server.route("/gone", {404, {}, "no such subscription", false});
    server.route("/silent", {200, {}, {}, true});
    server.route("/huge", {200, {}, QByteArray(2048, 'x'), false});

    SubscriptionHttpClient::Options small;
    // A 300 ms transfer timeout lets the silent route fail fast, and the 1024-byte limit is below
    // the 2048 bytes that /huge sends.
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

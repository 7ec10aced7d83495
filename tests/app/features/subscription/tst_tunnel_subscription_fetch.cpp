/*
 * Checks that TunnelSubscriptionFetch asks for nothing when the repository holds no URL or only an
 * empty one, and otherwise makes exactly one request to the saved URL with only a User-Agent
 * header. A table of cases drives a stub fetcher, which records each call and replays a canned
 * FetchedUrl. The returned Response is then compared field by field, including headers sent in
 * lower case and a non-200 status.
 */
#include "core/logger/logger.h"
#include "features/subscription/tunnel_subscription_fetch.h"
#include "servers_doubles.h"
#include "test_support.h"

using namespace nimbra;

namespace {

// Wraps a ready value in a coroutine task, so the stub can return the task type the fetcher
// expects without any real wait.
QCoro::Task<FetchedUrl> answer(FetchedUrl response) { co_return response; }

// One call seen by the stub: the target and the headers exactly as passed.
struct Request {
    QString url;
    QMap<QString, QString> headers;
};

TEST(TunnelSubscriptionFetch, AsksOnlyWithASavedUrlSendsTheUserAgentAndReadsHeadersInEitherSpelling) {
    using Response = TunnelSubscriptionFetch::Response;
    struct Case {
        const char *name;
        std::optional<QString> savedUrl;
        FetchedUrl answer;
        // An empty optional means fetch() yields no response, and the stub must never be called.
        std::optional<Response> expected;
    };
    const QString url = QStringLiteral("https://sub.example/u/secret");
    const QList<Case> cases{
        {"no saved URL", std::nullopt, {}, std::nullopt},
        {"an empty URL", QString(), {}, std::nullopt},
        {"headers as sent",
         url,
         {QStringLiteral("body"),
          {{"Ping-Url", "https://probe.example"}, {"X-Server-Descriptions", "desc"}, {"Subscription-Userinfo", "u=1"}},
          200},
         Response{200, QStringLiteral("body"), QStringLiteral("https://probe.example"), QStringLiteral("desc"),
                  QStringLiteral("u=1")}},
        {"lower-case headers of a refusal",
         url,
         {QStringLiteral("gone"), {{"ping-url", "p"}, {"subscription-userinfo", "u=2"}}, 503},
         Response{503, QStringLiteral("gone"), QStringLiteral("p"), std::nullopt, QStringLiteral("u=2")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto subscriptions = std::make_shared<test::FixedSubscriptionRepository>();
        subscriptions->url = c.savedUrl;
        QList<Request> requests;
        // Captured by value, so each call of the stub replays this case's answer.
        const FetchedUrl reply = c.answer;
        TunnelSubscriptionFetch fetch(
            subscriptions,
            [&requests, reply](QString target, QMap<QString, QString> headers) {
                requests.append({target, headers});
                return answer(reply);
            },
            std::make_shared<Logger>());

        // test::await runs the coroutine to its end, so the stub has been called, or not, by the
        // next line.
        const std::optional<Response> response = test::await(fetch.fetch());
        ASSERT_EQ(response.has_value(), c.expected.has_value());
        if (!c.expected) {
            EXPECT_TRUE(requests.isEmpty()) << "nothing is asked without a subscription";
            continue;
        }
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].url, url);
        EXPECT_EQ(requests[0].headers, (QMap<QString, QString>{{"User-Agent", "Nimbra/1.0/Windows"}}));
        EXPECT_EQ(response->statusCode, c.expected->statusCode);
        // succeeded() follows the status code alone: 200 gives true, while 503 gives false even
        // though a body and headers still come back.
        EXPECT_EQ(response->succeeded(), c.expected->statusCode == 200);
        EXPECT_EQ(response->body, c.expected->body);
        EXPECT_EQ(response->pingUrl, c.expected->pingUrl);
        // In the lower-case case no descriptions header is sent, so the field stays empty rather
        // than becoming an empty string.
        EXPECT_EQ(response->serverDescriptions, c.expected->serverDescriptions);
        EXPECT_EQ(response->userinfo, c.expected->userinfo);
    }
}

}  // namespace

/*
 * Tests SubscriptionUseCase over SubscriptionRepository. The use case fetches the subscription URL
 * stored in preferences from a local server and parses expiry and traffic from
 * Subscription-Userinfo. It decodes Announce texts and judges expiry against the server's Date
 * header, or the device clock when there is none. Status is cached for 120 minutes of
 * ManualScheduler time, and one in-flight request is shared across instances. A failed check keeps
 * the stale status and reports it through the static lastCheckFailed and lastErrorCode. Because
 * this state is shared by all instances, the fixture resets it in SetUp and TearDown, and
 * multi-case tests reset it before each case.
 */
#include "core/async/scheduler.h"
#include "core/platform/platform_channel.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "domain/subscription_info.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "test_support.h"

#include <QLocale>
#include <QTcpServer>
#include <QTimeZone>

#include <functional>
#include <new>
#include <stdexcept>

using namespace nimbra;
using namespace std::chrono_literals;
using test::await;

namespace {

constexpr qint64 kNowMs = 1'800'000'000'000;  // the virtual device clock at the start
// Header expiry values are in seconds, so the device start time is also kept in seconds.
constexpr qint64 kNowSecs = kNowMs / 1000;
constexpr qint64 kMinuteMs = 60'000;

// The C locale gives English day and month names whatever the system locale. The time is formatted
// in UTC with a literal GMT suffix, as HTTP dates are.
QByteArray httpDate(qint64 secs) {
    return QLocale::c()
        .toString(QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toLatin1();
}

// The body does not matter; only the headers drive the check.
test::LocalHttpServer::Response subscriptionResponse(QList<QPair<QByteArray, QByteArray>> headers) {
    return {200, std::move(headers), "vless://ignored@1.2.3.4:443#A", false};
}

class SubscriptionTest : public test::TempDirTest {
protected:
    void SetUp() override { SubscriptionUseCase::resetForTests(); }
    void TearDown() override { SubscriptionUseCase::resetForTests(); }

    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>(kNowMs);
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), clock);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // Short so that the silent route fails fast.
    std::shared_ptr<SubscriptionRepository> repository = std::make_shared<SubscriptionRepository>(
        prefs, logger, SubscriptionHttpClient([] {
            SubscriptionHttpClient::Options options;
            options.transferTimeout = 300ms;
            // A 1 MiB body limit, well above what these routes send.
            options.maxBodyBytes = 1024 * 1024;
            return options;
        }()));
    test::LocalHttpServer server;

    // Every instance shares the same logger, repository and clock, so the static cache applies
    // across instances.
    SubscriptionUseCase makeUseCase() { return SubscriptionUseCase(logger, repository, clock); }

    // Also stores the route's URL as the subscription URL, so a later serve call moves the check
    // to its new path.
    void serve(const QByteArray &path, test::LocalHttpServer::Response response) {
        server.route(path, std::move(response));
        await(prefs->setSubscriptionUrl(server.url(QString::fromLatin1(path)).toString()));
    }

    // Matches a substring, unlike the exact matching in the rule-set tests.
    bool logged(const QString &text) const {
        for (const LogRecord &record : logger->history()) {
            if (record.message.contains(text)) return true;
        }
        return false;
    }
    QString allLogText() const {
        QString text;
        for (const LogRecord &record : logger->history()) text += record.message + QLatin1Char('\n');
        return text;
    }
};

}  // namespace

TEST(SubscriptionAnnounce, DecodingRules) {
    const QString russian = QStringLiteral("Привет, мир");
    const QString russianBase64 = QString::fromLatin1(russian.toUtf8().toBase64());
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("base64:") + russianBase64, russian},
        // Wrapped over lines: whitespace is removed before decoding.
        {QStringLiteral("base64:SGVs\n  bG8g\r\nd29y bGQ="), QStringLiteral("Hello world")},
        // Without the prefix it still decodes whenever it happens to be Base64 of UTF-8.
        {QStringLiteral("SGVsbG8="), QStringLiteral("Hello")},
        {QStringLiteral("Maintenance tonight!"), QStringLiteral("Maintenance tonight!")},
        {QStringLiteral("base64:%%%not base64"), QStringLiteral("base64:%%%not base64")},
        // Valid Base64 of bytes that are no UTF-8: kept, prefix included.
        {QStringLiteral("base64:/w=="), QStringLiteral("base64:/w==")},
        {QStringLiteral("base64:"), QStringLiteral("base64:")},
        {QStringLiteral("Привет"), QStringLiteral("Привет")},
    };
    // decodeAnnounce is static, so the rules are checked without any request.
    for (const Case &c : cases) EXPECT_EQ(SubscriptionRepository::decodeAnnounce(c.input), c.expected) << c.input.toStdString();
}

TEST_F(SubscriptionTest, CachedAnnounceDecodesAStoredWrappedTextOnceAndStoresIt) {
    auto useCase = makeUseCase();
    // Nothing stored yields nullopt.
    EXPECT_EQ(await(useCase.getCachedAnnounce()), std::nullopt);

    await(prefs->setSubscriptionAnnounce(QStringLiteral("base64:SGVs\nbG8=")));
    EXPECT_EQ(await(useCase.getCachedAnnounce()), QStringLiteral("Hello"));
    // The decoded text replaces the stored encoded one, so decoding happens only once.
    EXPECT_EQ(await(prefs->subscriptionAnnounce()), QStringLiteral("Hello"));

    await(prefs->setSubscriptionAnnounce(QStringLiteral("Plain news")));
    EXPECT_EQ(await(useCase.getCachedAnnounce()), QStringLiteral("Plain news"));
    EXPECT_EQ(await(prefs->subscriptionAnnounce()), QStringLiteral("Plain news"));
}

TEST_F(SubscriptionTest, UnlimitedExpiryIsActiveAndStoresTheFigures) {
    // The server's clock is years ahead; expire=0 is active whatever the date.
    serve("/sub/SECRETCODE", subscriptionResponse({{"Subscription-Userinfo", "upload=100; download=200; total=1000; expire=0"},
                                                  {"Announce", "base64:SGVsbG8="},
                                                  {"Date", httpDate(kNowSecs + 10LL * 365 * 86400)}}));
    auto useCase = makeUseCase();
    EXPECT_TRUE(await(useCase.isSubscribed()));
    EXPECT_FALSE(SubscriptionUseCase::lastCheckFailed());
    EXPECT_EQ(SubscriptionUseCase::lastErrorCode(), std::nullopt);

    EXPECT_EQ(await(prefs->subscriptionExpireTimestamp()), 0);
    // Total 1000 and used 300, which is upload 100 plus download 200.
    EXPECT_EQ(await(useCase.getCachedTrafficInfo()), (TrafficInfo{1000, 300}));
    EXPECT_EQ(await(prefs->subscriptionAnnounce()), QStringLiteral("Hello"));
    EXPECT_TRUE(await(useCase.getCachedSubscriptionStatus()));
    // An unlimited subscription reports the fixed date 2099-12-31.
    EXPECT_EQ(await(useCase.getExpireDate()), QDateTime(QDate(2099, 12, 31), QTime(0, 0)));

    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, QByteArray("GET"));
    EXPECT_EQ(server.requests()[0].headers.value("user-agent"), QByteArray("Nimbra/1.0/Windows"));
    // The access code in the path never reaches the log.
    EXPECT_TRUE(logged(QStringLiteral("Fetching subscription info from: ")));
    // The path segment of the URL is never written to the log.
    EXPECT_FALSE(allLogText().contains(QStringLiteral("SECRETCODE"))) << allLogText().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("cached for 120 minutes), expire=never")));
}

TEST_F(SubscriptionTest, TheServerClockDecidesOverTheDeviceClock) {
    const qint64 serverNow = kNowSecs + 86400;  // the device clock is a day behind
    // The expiry is one hour before the server's time, but 23 hours after the device's time.
    const qint64 expire = serverNow - 3600;
    serve("/sub/a", subscriptionResponse({{"subscription-userinfo", "upload=100; total=1000; expire=" + QByteArray::number(expire)},
                                          {"date", httpDate(serverNow)}}));
    auto useCase = makeUseCase();
    EXPECT_FALSE(await(useCase.isSubscribed()));
    EXPECT_EQ(await(prefs->subscriptionExpireTimestamp()), expire);
    // Upload without download gives no used figure, so neither is stored.
    EXPECT_EQ(await(useCase.getCachedTrafficInfo()), (TrafficInfo{std::nullopt, std::nullopt}));
    // The offline answer only has the device clock, which still sees the expiry ahead.
    EXPECT_TRUE(await(useCase.getCachedSubscriptionStatus()));
    // The stored expiry comes back as a local date-time from those seconds.
    EXPECT_EQ(await(useCase.getExpireDate()), QDateTime::fromSecsSinceEpoch(expire));
}

TEST_F(SubscriptionTest, WithoutADateHeaderTheDeviceClockIsTheReference) {
    struct Case {
        qint64 expireOffsetSecs;
        QByteArray date;
        bool active;
    };
    const Case cases[] = {
        {3600, "", true},
        {-60, "", false},
        // An unreadable date is ignored, with a warning.
        {3600, "not a date", true},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so every case makes its own request instead of using the cached
        // status.
        SubscriptionUseCase::resetForTests();
        QList<QPair<QByteArray, QByteArray>> headers{
            {"subscription-userinfo", "expire=" + QByteArray::number(kNowSecs + c.expireOffsetSecs)}};
        if (!c.date.isEmpty()) headers.append({"date", c.date});
        serve("/sub/device", subscriptionResponse(headers));
        auto useCase = makeUseCase();
        EXPECT_EQ(await(useCase.isSubscribed()), c.active) << c.expireOffsetSecs << " " << c.date.constData();
    }
    // The unreadable date gives this one warning and otherwise behaves as if there were no Date
    // header.
    EXPECT_TRUE(logged(QStringLiteral("Failed to parse server date header: not a date")));
}

TEST_F(SubscriptionTest, MissingOrUnreadableExpiryIsInactive) {
    struct Case {
        QList<QPair<QByteArray, QByteArray>> headers;
        const char *warning;
    };
    const Case cases[] = {
        {{{"subscription-userinfo", "upload=1; download=2; total=3; expire=tomorrow"}},
         "expire field not found in subscription-userinfo: upload=1; download=2; total=3; expire=tomorrow"},
        {{{"subscription-userinfo", "upload=1; Expire=99999999999"}}, "expire field not found in subscription-userinfo"},
        {{}, "subscription-userinfo header not found"},
    };
    for (const Case &c : cases) {
        SubscriptionUseCase::resetForTests();
        logger->clearHistory();
        serve("/sub/none", subscriptionResponse(c.headers));
        auto useCase = makeUseCase();
        EXPECT_FALSE(await(useCase.isSubscribed())) << c.warning;
        // A missing expiry is an inactive answer, not a failed check.
        EXPECT_FALSE(SubscriptionUseCase::lastCheckFailed());
        EXPECT_TRUE(logged(QString::fromUtf8(c.warning))) << allLogText().toStdString();
    }
    // None of the cases stores an expiry timestamp.
    EXPECT_EQ(await(prefs->subscriptionExpireTimestamp()), std::nullopt);
}

TEST_F(SubscriptionTest, NoSavedUrlIsInactiveWithoutARequest) {
    auto useCase = makeUseCase();
    EXPECT_FALSE(await(useCase.isSubscribed()));
    EXPECT_TRUE(logged(QStringLiteral("Subscription URL not set")));
    EXPECT_EQ(await(useCase.getExpireDate()), std::nullopt);
    EXPECT_FALSE(await(useCase.getCachedSubscriptionStatus()));
    // Without a URL no request is made.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(SubscriptionTest, ExpireDateAsksTheServiceOnlyWhenNothingIsStored) {
    const qint64 expire = kNowSecs + 7 * 86400;
    serve("/sub/date", subscriptionResponse({{"subscription-userinfo", "expire=" + QByteArray::number(expire)}}));
    auto useCase = makeUseCase();
    EXPECT_EQ(await(useCase.getExpireDate()), QDateTime::fromSecsSinceEpoch(expire));
    EXPECT_EQ(await(prefs->subscriptionExpireTimestamp()), expire);
    // The second call answers from the stored timestamp, so the server sees only one request.
    EXPECT_EQ(await(useCase.getExpireDate()), QDateTime::fromSecsSinceEpoch(expire));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(SubscriptionTest, ConcurrentChecksShareOneRequestAcrossInstances) {
    serve("/sub/shared", subscriptionResponse({{"subscription-userinfo", "expire=0"}}));
    auto first = makeUseCase();
    auto second = makeUseCase();
    auto third = makeUseCase();
    QCoro::Task<bool> a = first.isSubscribed();
    QCoro::Task<bool> b = second.isSubscribed();
    QCoro::Task<bool> c = third.isSubscribed();
    // Awaited out of order on purpose: all three share the one request, whichever is awaited
    // first.
    EXPECT_TRUE(await(std::move(b)));
    EXPECT_TRUE(await(std::move(a)));
    EXPECT_TRUE(await(std::move(c)));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("Request already in progress, waiting for result")));
}

TEST_F(SubscriptionTest, ClearingTheCacheDuringACheckStillAnswersItsWaiters) {
    serve("/sub/clear", subscriptionResponse({{"subscription-userinfo", "expire=0"}}));
    auto useCase = makeUseCase();
    QCoro::Task<bool> a = useCase.isSubscribed();
    QCoro::Task<bool> b = useCase.isSubscribed();
    // Clearing the cache forgets the running check, but a and b still get its result.
    useCase.clearCache();
    // The running check is forgotten, so a later caller starts its own request.
    QCoro::Task<bool> c = useCase.isSubscribed();
    EXPECT_TRUE(await(std::move(a)));
    EXPECT_TRUE(await(std::move(b)));
    EXPECT_TRUE(await(std::move(c)));
    // One request for a and b, and a second one for c.
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(logged(QStringLiteral("Clearing subscription cache")));
}

TEST_F(SubscriptionTest, StatusIsCachedFor120MinutesOfVirtualTime) {
    serve("/sub/cache", subscriptionResponse({{"subscription-userinfo", "expire=" + QByteArray::number(kNowSecs + 86400)}}));
    auto useCase = makeUseCase();
    EXPECT_TRUE(await(useCase.isSubscribed()));
    clock->advance(std::chrono::milliseconds(119 * kMinuteMs));
    // A new instance at 119 minutes still reads the shared cache, so no request is made.
    EXPECT_TRUE(await(makeUseCase().isSubscribed()));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("Returning cached subscription status: true")));

    // Staleness begins at exactly 120 minutes, so this call fetches again.
    clock->advance(std::chrono::milliseconds(kMinuteMs));  // exactly 120 minutes: stale
    EXPECT_TRUE(await(useCase.isSubscribed()));
    EXPECT_EQ(server.requests().size(), 2);

    EXPECT_TRUE(await(useCase.isSubscribed()));
    EXPECT_EQ(server.requests().size(), 2);
    // clearCache forces the next call to fetch, which makes three requests.
    useCase.clearCache();
    EXPECT_TRUE(await(useCase.isSubscribed()));
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(SubscriptionTest, AFailedCheckKeepsTheStaleStatusAndReportsItsCode) {
    quint16 closedPort = 0;
    {
        // Listens on an ephemeral port and closes it at the end of the block, which leaves a port
        // that refuses connections.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    server.route("/sub/broken", {500, {}, "oops", false});
    // The silent route sends nothing, so only the transfer timeout ends the request.
    server.route("/sub/silent", {200, {}, {}, true});
    struct Case {
        QString url;
        const char *code;
    };
    const Case cases[] = {
        {server.url(QStringLiteral("/sub/broken")).toString(), "HTTP 500"},
        {server.url(QStringLiteral("/sub/silent")).toString(), "TIMEOUT"},
        {QStringLiteral("http://127.0.0.1:%1/sub/x").arg(closedPort), "CONNECTION_ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        SubscriptionUseCase::resetForTests();
        auto useCase = makeUseCase();

        // Without an earlier status a failure answers false.
        await(prefs->setSubscriptionUrl(c.url));
        // With no earlier status, a failed check answers false and records its code.
        EXPECT_FALSE(await(useCase.isSubscribed()));
        EXPECT_TRUE(SubscriptionUseCase::lastCheckFailed());
        EXPECT_EQ(SubscriptionUseCase::lastErrorCode(), QString::fromLatin1(c.code));

        serve("/sub/good", subscriptionResponse({{"subscription-userinfo", "expire=0"}}));
        // A successful check clears the failure flag and the code.
        EXPECT_TRUE(await(useCase.isSubscribed()));
        EXPECT_FALSE(SubscriptionUseCase::lastCheckFailed());
        EXPECT_EQ(SubscriptionUseCase::lastErrorCode(), std::nullopt);

        await(prefs->setSubscriptionUrl(c.url));
        // At 121 minutes the cached true is stale, so the check goes to the failing URL again.
        clock->advance(std::chrono::milliseconds(121 * kMinuteMs));
        const qsizetype before = server.requests().size();
        EXPECT_TRUE(await(useCase.isSubscribed())) << "the stale status survives the failure";
        EXPECT_TRUE(SubscriptionUseCase::lastCheckFailed());
        EXPECT_EQ(SubscriptionUseCase::lastErrorCode(), QString::fromLatin1(c.code));
        EXPECT_TRUE(logged(QStringLiteral("Returning stale cached status due to error: true")));
        // The cache time was not renewed: the next call asks again.
        EXPECT_TRUE(await(useCase.isSubscribed()));
        if (c.url.startsWith(server.url(QString()).toString())) {
            EXPECT_EQ(server.requests().size(), before + 2);
        }
    }
}

// The texts nimbractl prints (and scripts read) for a failed check never change.
TEST(SubscriptionErrorCode, ClientCodesOrTheErrorsTypeName) {
    // An exception type with no name of its own, so the fallback name "exception" is expected.
    struct NotStandard : std::exception {};
    struct Case {
        const char *name;
        std::function<QString()> text;
        const char *expected;
    };
    // Wraps each error by value in a lambda, so extractErrorCode receives it with its own static
    // type.
    const auto of = [](auto error) { return [error] { return SubscriptionUseCase::extractErrorCode(error); }; };
    const Case cases[] = {
        {"status", of(Error::fromHttpStatus(500, QStringLiteral("x"))), "HTTP 500"},
        {"timeout", of(Error(QStringLiteral("x"), ErrorCode::timeout)), "TIMEOUT"},
        {"connection", of(Error(QStringLiteral("x"), ErrorCode::connectionFailed)), "CONNECTION_ERROR"},
        {"certificate", of(Error(QStringLiteral("x"), ErrorCode::badCertificate)), "BADCERTIFICATE"},
        {"response", of(Error(QStringLiteral("x"), ErrorCode::badResponse)), "BADRESPONSE"},
        {"network", of(Error(QStringLiteral("x"), ErrorCode::networkUnknown)), "UNKNOWN"},
        {"decode", of(Error(QStringLiteral("x"), ErrorCode::jsonDecode)), "JSON_DECODE"},
        {"host", of(PlatformChannelError(QStringLiteral("DENIED"), QStringLiteral("x"))), "DENIED"},
        {"no code", of(Error(QStringLiteral("x"))), "Error"},
        {"runtime_error", of(std::runtime_error("x")), "runtime_error"},
        {"derived before base", of(std::out_of_range("x")), "out_of_range"},
        {"bad_alloc", of(std::bad_alloc()), "bad_alloc"},
        {"not standard", of(NotStandard()), "exception"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.text(), QString::fromLatin1(c.expected)) << c.name;
}

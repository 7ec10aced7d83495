// The Measurement Protocol client against a real collector on loopback: the request it
// makes, batches, retries on virtual time, the bounded queue, the user's opt-out and the
// last-line guard against addresses and links.
#include "core/logger/logger.h"
#include "core/managers/analytics_param_guard.h"
#include "core/managers/measurement_protocol_client.h"
#include "domain/error.h"
#include "domain/json.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "test_support.h"
#include "virtual_time.h"

#include <QTcpServer>
#include <QUrlQuery>
#include <QUuid>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

class MeasurementProtocolClientTest : public test::TempDirTest {
protected:
    void SetUp() override {
        collector.handle("/mp/collect", [this](const test::LocalHttpServer::Request &request) {
            received.append({scheduler->nowMs(), request});
            const int status = answers.isEmpty() ? 204 : answers.takeFirst();
            return test::LocalHttpServer::Response{status, {}, {}, false};
        });
    }

    std::unique_ptr<MeasurementProtocolClient> makeClient(int capacity = MeasurementProtocolClient::kDefaultCapacity) {
        return makeClient(collector.url(QStringLiteral("/mp/collect")), capacity);
    }
    std::unique_ptr<MeasurementProtocolClient> makeClient(const QUrl &endpoint,
                                                          int capacity = MeasurementProtocolClient::kDefaultCapacity) {
        return std::make_unique<MeasurementProtocolClient>(
            MeasurementProtocolSettings{endpoint, QStringLiteral("G-TEST"), QStringLiteral("s3cret")}, prefs, scheduler,
            logger, capacity);
    }
    static void log(MeasurementProtocolClient &client, int n, QMap<QString, QString> params = {}) {
        params.insert(QStringLiteral("n"), QString::number(n));
        test::await(client.logEvent(QStringLiteral("pingReloadTapped"), std::move(params)));
    }
    bool drive(const std::function<bool()> &done) { return test::driveVirtualTime(*scheduler, done, 10ms); }

    // Each request's body.
    Json body(qsizetype request) const { return parseJson(QString::fromUtf8(received.at(request).request.body)); }
    // The "n" parameters of each request's events.
    QList<QList<int>> batches() const {
        QList<QList<int>> all;
        for (qsizetype i = 0; i < received.size(); ++i) {
            QList<int> numbers;
            const Json sent = body(i);
            for (const Json &event : sent["events"]) numbers << std::stoi(event["params"]["n"].get<std::string>());
            all << numbers;
        }
        return all;
    }
    int eventsReceived() const {
        int count = 0;
        for (const QList<int> &batch : batches()) count += int(batch.size());
        return count;
    }
    static QList<int> range(int from, int to) {
        QList<int> numbers;
        for (int n = from; n < to; ++n) numbers << n;
        return numbers;
    }
    QStringList logLines() const {
        QStringList lines;
        for (const LogRecord &record : logger->history()) lines << record.message;
        return lines;
    }

    struct Received {
        qint64 atMs;
        test::LocalHttpServer::Request request;
    };
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    test::LocalHttpServer collector;
    QList<int> answers;  // the collector's statuses in turn; 204 once they run out
    QList<Received> received;
};

}  // namespace

TEST_F(MeasurementProtocolClientTest, PostsTheProtocolsBodyInBatchesOfAtMost25UnderOneStoredRandomClientId) {
    auto client = makeClient();
    for (int n = 0; n < 60; ++n) log(*client, n);
    EXPECT_TRUE(received.isEmpty()) << "logging only queues";
    ASSERT_TRUE(drive([&] { return eventsReceived() == 60; })) << eventsReceived();
    EXPECT_EQ(batches(), (QList<QList<int>>{range(0, 25), range(25, 50), range(50, 60)}));

    const test::LocalHttpServer::Request &first = received.at(0).request;
    EXPECT_EQ(first.method, "POST");
    const QUrlQuery query(QUrl(QString::fromLatin1(first.path)));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("measurement_id")), QStringLiteral("G-TEST"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("api_secret")), QStringLiteral("s3cret"));
    EXPECT_EQ(first.headers.value("content-type"), "application/json");
    const Json sent = body(0);
    EXPECT_EQ(sent["events"][0], Json::parse(R"({"name":"pingReloadTapped","params":{"n":"0"}})"));
    const QString clientId = QString::fromStdString(sent["client_id"].get<std::string>());
    EXPECT_FALSE(QUuid::fromString(clientId).isNull()) << clientId.toStdString();
    EXPECT_EQ(test::await(prefs->analyticsClientId()), clientId);
    for (qsizetype i = 1; i < received.size(); ++i) EXPECT_EQ(body(i)["client_id"], sent["client_id"]);

    // The next start keeps the id; another profile gets its own.
    client = makeClient();
    log(*client, 60);
    ASSERT_TRUE(drive([&] { return received.size() == 4; }));
    EXPECT_EQ(body(3)["client_id"], sent["client_id"]);
    QTemporaryDir otherProfile;
    prefs = test::makePreferences(otherProfile.path(), scheduler);
    client = makeClient();
    log(*client, 61);
    ASSERT_TRUE(drive([&] { return received.size() == 5; }));
    EXPECT_NE(body(4)["client_id"], sent["client_id"]);
}

TEST_F(MeasurementProtocolClientTest, ServerErrorsAreRetriedWithGrowingDelaysAndOtherRefusalsDropTheBatch) {
    answers = {500, 503, 429};
    auto client = makeClient();
    for (int n = 0; n < 3; ++n) log(*client, n);
    ASSERT_TRUE(drive([&] { return received.size() == 4; }));
    EXPECT_EQ(batches(), (QList<QList<int>>{range(0, 3), range(0, 3), range(0, 3), range(0, 3)}));
    EXPECT_EQ(received[1].atMs - received[0].atMs, 1000);
    EXPECT_EQ(received[2].atMs - received[1].atMs, 2000);
    EXPECT_EQ(received[3].atMs - received[2].atMs, 4000);
    EXPECT_TRUE(logLines().contains(QStringLiteral("Analytics request of 3 events failed (HTTP 503), next try in 2 s")))
        << logLines().join('\n').toStdString();

    // A success starts the delays over; a refusal drops its events and the next go on.
    answers = {400, 500};
    log(*client, 3);
    ASSERT_TRUE(drive([&] { return received.size() == 5; }));
    log(*client, 4);
    ASSERT_TRUE(drive([&] { return received.size() == 7; }));
    EXPECT_EQ(batches().mid(4), (QList<QList<int>>{{3}, {4}, {4}}));
    EXPECT_EQ(received[6].atMs - received[5].atMs, 1000);
    EXPECT_TRUE(logLines().contains(QStringLiteral("Analytics request of 1 events refused (HTTP 400), its events dropped")));
}

TEST_F(MeasurementProtocolClientTest, ACollectorThatCannotBeReachedIsTriedAgainAndTheSecretStaysOutOfTheLog) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1/mp/collect").arg(probe.serverPort()));
    probe.close();
    auto client = makeClient(closed);
    log(*client, 0);
    const auto failures = [&] {
        return logLines().filter(QStringLiteral("Analytics request of 1 events failed")).size();
    };
    ASSERT_TRUE(drive([&] { return failures() == 3; })) << logLines().join('\n').toStdString();
    EXPECT_EQ(client->queuedEvents(), 1);
    EXPECT_TRUE(logLines().filter(QStringLiteral("s3cret")).isEmpty()) << logLines().join('\n').toStdString();
}

TEST_F(MeasurementProtocolClientTest, AFullQueueDropsTheOldestAndCountsThemInTheLog) {
    auto client = makeClient();
    for (int n = 0; n < 510; ++n) log(*client, n);
    EXPECT_EQ(client->queuedEvents(), 500);
    EXPECT_EQ(client->droppedEvents(), 10);
    ASSERT_TRUE(drive([&] { return eventsReceived() == 500; }));
    EXPECT_EQ(batches().front().front(), 10);
    EXPECT_EQ(batches().back().back(), 509);
    EXPECT_EQ(batches().size(), 20);
    const QStringList lines = logLines();
    EXPECT_EQ(lines.filter(QStringLiteral("Analytics queue full (500 events): dropping the oldest")).size(), 1);
    EXPECT_TRUE(lines.contains(QStringLiteral("Analytics dropped 10 events while its queue was full (10 since the start)")))
        << lines.join('\n').toStdString();

    // While the collector fails, the batch waiting to be tried again counts among the
    // queue's events, and it is the oldest.
    answers = {500};
    auto small = makeClient(MeasurementProtocolClient::kMaxEventsPerRequest + 5);
    for (int n = 1000; n < 1030; ++n) log(*small, n);
    ASSERT_TRUE(drive([&] { return received.size() == 21 && small->queuedEvents() == 30; }));
    for (int n = 1030; n < 1040; ++n) log(*small, n);
    EXPECT_EQ(small->queuedEvents(), 30);
    EXPECT_EQ(small->droppedEvents(), 10);
    ASSERT_TRUE(drive([&] { return received.size() == 23; }));
    EXPECT_EQ(batches().mid(21), (QList<QList<int>>{range(1010, 1035), range(1035, 1040)}));
}

TEST_F(MeasurementProtocolClientTest, TurningUsageStatisticsOffDropsTheQueueAndSendsNothingUntilItIsOnAgain) {
    EXPECT_TRUE(test::await(prefs->analyticsEnabled())) << "on unless the user turned it off";
    answers = {500};
    auto client = makeClient();
    for (int n = 0; n < 5; ++n) log(*client, n);
    ASSERT_TRUE(drive([&] { return received.size() == 1; }));
    test::await(prefs->setAnalyticsEnabled(false));
    log(*client, 5);
    log(*client, 6);
    ASSERT_TRUE(drive([&] { return client->queuedEvents() == 0; }));
    log(*client, 7);
    ASSERT_TRUE(drive([&] { return client->queuedEvents() == 0 && scheduler->pendingTimers() == 0; }));
    EXPECT_EQ(received.size(), 1);
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Analytics: 7 queued events dropped, usage statistics are off")))
        << lines.join('\n').toStdString();

    test::await(prefs->setAnalyticsEnabled(true));
    log(*client, 8);
    ASSERT_TRUE(drive([&] { return received.size() == 2; }));
    EXPECT_EQ(batches().last(), QList<int>{8});
}

TEST_F(MeasurementProtocolClientTest, ParametersThatLookLikeAnAddressOrALinkAreDroppedAndLoggedMasked) {
    auto client = makeClient();
    log(*client, 0,
        {{"ip", "946038529"},
         {"url", "https://sub.example.com/sub/ABC123XYZ"},
         {"server", "203.0.113.77:8388"},
         {"theme_name", "dark"}});
    ASSERT_TRUE(drive([&] { return received.size() == 1; }));
    EXPECT_EQ(body(0)["events"][0]["params"],
              Json::parse(R"({"ip":"946038529","n":"0","theme_name":"dark"})"));
    const QStringList warnings = logLines().filter(QStringLiteral("Analytics: parameter"));
    EXPECT_EQ(warnings, (QStringList{
                            "Analytics: parameter \"server\" of pingReloadTapped dropped, it looks like an address (20***88)",
                            "Analytics: parameter \"url\" of pingReloadTapped dropped, it looks like a link (https://***)"}));
    for (const LogRecord &record : logger->history()) {
        if (record.message.startsWith(QStringLiteral("Analytics: parameter"))) {
            EXPECT_EQ(record.level, LogLevel::warning);
        }
    }
}

TEST(MeasurementProtocolSettings, AClientNeedsAMeasurementIdAndAWebEndpoint) {
    QTemporaryDir dir;
    const auto scheduler = std::make_shared<ManualScheduler>();
    const auto prefs = test::makePreferences(dir.path(), scheduler);
    const auto logger = std::make_shared<Logger>();
    const struct {
        const char *endpoint;
        const char *measurementId;
        bool works;
    } cases[] = {
        {"https://www.google-analytics.com/mp/collect", "G-ABC", true},
        {"http://127.0.0.1:9/mp/collect", "G-ABC", true},
        {"https://www.google-analytics.com/mp/collect", "", false},
        {"https://www.google-analytics.com/mp/collect", "  ", false},
        {"ftp://example.com/collect", "G-ABC", false},
        {"not a url", "G-ABC", false},
        {"", "G-ABC", false},
    };
    for (const auto &c : cases) {
        const MeasurementProtocolSettings settings{QUrl(QString::fromLatin1(c.endpoint)),
                                                   QString::fromLatin1(c.measurementId), QString()};
        if (c.works) {
            EXPECT_NO_THROW(MeasurementProtocolClient(settings, prefs, scheduler, logger)) << c.endpoint;
        } else {
            EXPECT_THROW(MeasurementProtocolClient(settings, prefs, scheduler, logger), Error)
                << c.endpoint << " / " << c.measurementId;
        }
    }
}

TEST(AnalyticsParamGuard, AddressesAndLinksAreCaughtPlainValuesPass) {
    const struct {
        const char *value;
        const char *kind;  // nullptr: may be sent
    } cases[] = {
        // What the events carry.
        {"946038529", nullptr},
        {"true", nullptr},
        {"dark", nullptr},
        {"ru", nullptr},
        {"vless", nullptr},
        {"Cloudflare DNS", nullptr},
        {"example.com", nullptr},
        {"www.example.co.uk", nullptr},
        {"t.me", nullptr},
        {"https://example.com", nullptr},
        {"https://example.com/", nullptr},
        {"splitTunneling", nullptr},
        {"1.2.3", nullptr},
        {"10:30:00", nullptr},
        {"", nullptr},
        // Addresses.
        {"127.0.0.1", "an address"},
        {"Server 10.0.0.5 answered", "an address"},
        {"255.255.255.255", "an address"},
        {"2001:db8::1", "an address"},
        {"fe80::1", "an address"},
        {"[2001:db8::1]:443", "an address"},
        {"vpn.example.com:443", "an address"},
        {"localhost:1080", "an address"},
        // Links with credentials or a path: subscription links, share links.
        {"https://sub.example.com/sub/ABC123", "a link"},
        {"https://example.com/?token=abc", "a link"},
        {"https://example.com#frag", "a link"},
        {"https://user:pass@example.com", "a link"},
        {"http://127.0.0.1:9/sub", "a link"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.7:8388#Frankfurt", "a link"},
        {"vmess://eyJhZGQiOiIxLjIuMy40In0=", "a link"},
        {"vless://0f5d7c1e-1111-2222-3333-444455556666@host.example:443?security=tls", "a link"},
        {"sing-box://import-remote-profile?url=x", "a link"},
        {"sub.example.com/sub/ABC123", "a link"},
    };
    for (const auto &c : cases) {
        const std::optional<QString> kind = sensitiveAnalyticsValue(QString::fromLatin1(c.value));
        if (c.kind) {
            EXPECT_EQ(kind, QString::fromLatin1(c.kind)) << c.value;
        } else {
            EXPECT_FALSE(kind.has_value()) << c.value << " caught as " << kind.value_or(QString()).toStdString();
        }
    }
    EXPECT_EQ(maskedAnalyticsValue(QStringLiteral("ss://YWVz@203.0.113.7:8388#x")), QStringLiteral("ss://***"));
    EXPECT_EQ(maskedAnalyticsValue(QStringLiteral("203.0.113.7")), QStringLiteral("20***.7"));
}

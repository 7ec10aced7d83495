#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "test_support.h"

using namespace nimbra;

namespace {
class RecordingClient final : public AbstractAnalyticsClient {
public:
    QStringList sent;
    bool fail = false;
    QCoro::Task<> logEvent(QString name, QMap<QString, QString> params) override {
        if (fail) throw Error(QStringLiteral("HTTP 500"));
        QStringList pairs;
        for (auto it = params.begin(); it != params.end(); ++it) pairs << it.key() + QLatin1Char('=') + it.value();
        sent << name + QLatin1Char('{') + pairs.join(QLatin1Char(',')) + QLatin1Char('}');
        co_return;
    }
};

class Screen final : public AnalyticsEventSender {
public:
    explicit Screen(std::shared_ptr<AbstractAnalyticsManager> m) : manager(std::move(m)) {}
    void tap() { sendAnalyticsEvent(AnalyticsEventNames::dnsEncryptDnsTrafficToggleTapped, asEnabledParam(true)); }
    std::shared_ptr<AbstractAnalyticsManager> manager;

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return manager; }
};
}  // namespace

TEST(AnalyticsManager, DropsEventsUntilInitialisedThenSendsAndLogs) {
    auto logger = std::make_shared<Logger>();
    auto manager = std::make_shared<AnalyticsManager>(logger);
    auto client = std::make_shared<RecordingClient>();

    EXPECT_NO_THROW(test::await(manager->sendEvent(AnalyticsEventNames::feedbackSent)));
    EXPECT_TRUE(logger->history().empty());

    manager->setClient(client);
    test::await(manager->sendEvent(AnalyticsEventNames::serverAddedToFavorite,
                                   asAnalyticsParam(QStringLiteral("946038529"), AnalyticsKeyValueParam::id)));
    Screen screen(manager);
    screen.tap();  // fire-and-forget
    test::processEvents();
    EXPECT_EQ(client->sent, (QStringList{"serverAddedToFavorite{id=946038529}",
                                         "dnsEncryptDnsTrafficToggleTapped{enabled=true}"}));
    EXPECT_EQ(logger->history().front().message, QStringLiteral("Analytics event sent: serverAddedToFavorite"));

    client->fail = true;
    EXPECT_NO_THROW(test::await(manager->sendEvent(AnalyticsEventNames::feedbackSent)));
    EXPECT_EQ(logger->history().back().message, QStringLiteral("Analytics sendEvent error: HTTP 500"));
    EXPECT_EQ(logger->history().back().level, LogLevel::debug);
}

TEST(AnalyticsEventNames, NamesAndParameterHelpers) {
    EXPECT_EQ(analyticsEventName(AnalyticsEventNames::navigationHomeScreenScreenOpened),
              QStringLiteral("navigationHomeScreenScreenOpened"));
    EXPECT_EQ(analyticsEventName(AnalyticsEventNames::notificationsPermissionRequested),
              QStringLiteral("notificationsPermissionRequested"));
    EXPECT_EQ(asEnabledParam(false)->value(QStringLiteral("enabled")), QStringLiteral("false"));
    EXPECT_EQ(*asAnalyticsParam(QStringLiteral("dark"), AnalyticsKeyValueParam::themeName),
              (QMap<QString, QString>{{"theme_name", "dark"}}));
}

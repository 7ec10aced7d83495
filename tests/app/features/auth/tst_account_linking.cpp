/*
 * Drives the account-linking flow end to end against a local HTTP server. The activation bloc
 * fetches the subscription for a code or a pasted link and reports progress on virtual time. It
 * then either saves the URL and navigates home, or ends in an error state. The fixture points the
 * auth base URL at the server, records each subscription status broadcast, and builds every bloc
 * over one shared logger, scheduler, event bus, preferences, repository and use case. Further
 * tests cover the static URL rules, leaving the screen mid-progress, and the code-entry bloc's
 * trimming, submission and deep-link handling.
 */
#include "core/async/scheduler.h"
#include "features/auth/auth_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/auth/activation_bloc.h"
#include "features/auth/code_entry_bloc.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "test_support.h"
#include "virtual_time.h"

#include <cmath>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// Each test gets fresh preferences in its temporary folder and a manual scheduler, so progress
// only moves when a test drives virtual time.
class AccountLinkingTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The use case is reset before and after each test, so state it keeps across instances
        // cannot carry over between tests.
        SubscriptionUseCase::resetForTests();
        // The two routes differ only in the expire field. The tests expect ABC123 to activate and
        // EXPIRED to end in error, so a missing expire counts as inactive while expire=0 does not.
        server.route("/code/ABC123", {200, {{"subscription-userinfo", "upload=1; download=2; total=10; expire=0"}}, "", false});
        server.route("/code/EXPIRED", {200, {{"subscription-userinfo", "upload=1; download=2; total=10"}}, "", false});
        // Bare codes are joined to this base, so ABC123 resolves to the server's /code/ABC123
        // route.
        authBase.set(server.url(QStringLiteral("/code")).toString().toUtf8());
        // Every status broadcast is recorded in order, and a successful activation must produce
        // exactly one true.
        statusSub = bus->on<OnSubscriptionStatusChanged>([this](const OnSubscriptionStatusChanged &e) {
            statuses << e.active;
        });
    }
    void TearDown() override {
        SubscriptionUseCase::resetForTests();
    }

    // Each bloc gets a new analytics manager; everything else comes from the fixture's shared
    // instances.
    std::unique_ptr<ActivationBloc> activation(const QString &code) {
        return std::make_unique<ActivationBloc>(std::make_shared<AnalyticsManager>(logger), code, bus, logger,
                                                repository, useCase, scheduler);
    }
    // Returns false if virtual time runs out before the condition holds, which callers assert
    // against.
    bool drive(const std::function<bool()> &done) { return test::driveVirtualTime(*scheduler, done); }
    std::optional<QString> storedUrl() { return test::await(prefs->subscriptionUrl()); }

    test::LocalHttpServer server;
    test::ScopedEnv authBase{"NIMBRA_AUTH_BASE_URL"};
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<SubscriptionRepository> repository = std::make_shared<SubscriptionRepository>(prefs, logger);
    std::shared_ptr<SubscriptionUseCase> useCase = std::make_shared<SubscriptionUseCase>(logger, repository, scheduler);
    Subscription statusSub;
    QList<bool> statuses;
};

}  // namespace

TEST_F(AccountLinkingTest, AnActiveCodeShowsItsProgressThenGoesHome) {
    auto bloc = activation(QStringLiteral("  ABC123 "));
    QList<int> percents;
    // Only loading and success states are sampled, with progress rounded to whole percents.
    auto states = bloc->stateChanges().listen([&](const ActivationState &s) {
        if (s.status == ActivationStatus::loading || s.status == ActivationStatus::success)
            percents << static_cast<int>(std::lround(s.progress * 100));
    });
    bool home = false;
    auto effects = bloc->sideEffects().listen([&](const ActivationSideEffect &e) {
        home = std::holds_alternative<NavigateToHome>(e);
    });
    ASSERT_TRUE(drive([&] { return home; }));

    QList<int> expected;
    // Expected trace: 0 to 68 in steps of 2 (35 values), 70 to 95 in steps of 5 (6 values), then a
    // final 100, which makes 42 values.
    for (int p = 0; p <= 68; p += 2) expected << p;
    for (int p = 70; p <= 95; p += 5) expected << p;
    expected << 100;
    EXPECT_EQ(percents, expected);
    EXPECT_EQ(bloc->state().status, ActivationStatus::success);
    EXPECT_EQ(storedUrl(), server.url(QStringLiteral("/code/ABC123")).toString()) << "the code is trimmed";
    EXPECT_EQ(statuses, QList<bool>{true});
    // The last request to the server must carry the application's user agent.
    EXPECT_EQ(server.requests().last().headers.value("user-agent"), QByteArray("Nimbra/1.0/Windows"));
}

TEST_F(AccountLinkingTest, InactiveRejectedAndUnreachableInputsEndInTheErrorStateWithNoUrl) {
    const QString refused = QStringLiteral("http://127.0.0.1:1/x");  // nothing listens on port 1
    // Covers an inactive subscription, a pasted link on a host the validation rejects, a URL with
    // no host, and a refused connection.
    for (const QString &input : {QStringLiteral("EXPIRED"), QStringLiteral("https://evil.example.com/sub/abc"),
                                 QStringLiteral("https://"), refused}) {
        // An older URL is saved first, so each case shows what the failure leaves in its place.
        test::await(prefs->setSubscriptionUrl(QStringLiteral("https://old.nimbra.example/s/1")));
        auto bloc = activation(input);
        ASSERT_TRUE(drive([&] { return bloc->state().status == ActivationStatus::error; })) << input.toStdString();
        EXPECT_EQ(bloc->state().progress, 1.0);
        // The placeholder appears only when nothing is stored. This check therefore requires a
        // stored value equal to QString(), neither the old URL nor an absent value.
        EXPECT_EQ(storedUrl().value_or(QStringLiteral("<absent>")), QString()) << input.toStdString();
    }
    // The pasted host check is what rejects: the service is never asked for it.
    for (const auto &request : server.requests()) EXPECT_NE(request.path, QByteArray("/sub/abc"));
}

TEST_F(AccountLinkingTest, SubscriptionInputRules) {
    // Outer blanks are trimmed but the inner space is kept, and the code is joined to the base
    // with a slash.
    EXPECT_EQ(ActivationBloc::buildSubscriptionUrl(QStringLiteral(" ab c ")), server.url(QStringLiteral("/code")).toString() + "/ab c");
    // A URL on an accepted host passes through unchanged, letter case included.
    EXPECT_EQ(ActivationBloc::buildSubscriptionUrl(QStringLiteral("https://Sub.NIMBRA.net/s/X")),
              QStringLiteral("https://Sub.NIMBRA.net/s/X"));
    EXPECT_TRUE(ActivationBloc::isValidSubscriptionInput(QStringLiteral("https://Sub.NIMBRA.net/s/X")));
    EXPECT_TRUE(ActivationBloc::isValidSubscriptionInput(QStringLiteral("plain-code")));
    // The check is on the host itself, so a path that contains the name does not pass.
    EXPECT_FALSE(ActivationBloc::isValidSubscriptionInput(QStringLiteral("https://example.com/nimbra")));
    EXPECT_FALSE(ActivationBloc::isValidSubscriptionInput(QStringLiteral("https://")));
}

TEST_F(AccountLinkingTest, LeavingDuringTheProgressStopsQuietly) {
    auto bloc = activation(QStringLiteral("ABC123"));
    // Stops at 30 percent progress, well before the save that success performs.
    drive([&] { return bloc->state().progress >= 0.3; });
    bloc.reset();
    // Ten virtual seconds let any timer left by the destroyed bloc fire, and none of them may log
    // an error.
    scheduler->advance(10s);
    test::processEvents();
    for (const auto &r : logger->history()) EXPECT_NE(r.level, LogLevel::error) << r.message.toStdString();
    EXPECT_EQ(storedUrl(), std::nullopt) << "nothing was saved before the screen was left";
}

TEST_F(AccountLinkingTest, CodeEntryTrimsSubmitsAndTakesCodesFromOutside) {
    std::optional<QString> clipboard = QStringLiteral("   ");
    // The clipboard reader captures a local, so the test can change what the next read returns.
    CodeEntryBloc bloc(bus, logger, [&] { return clipboard; });
    QList<CodeEntrySideEffect> effects;
    auto sub = bloc.sideEffects().listen([&](const CodeEntrySideEffect &e) { effects << e; });

    // Reading only blanks emits no effect, so the invalid-code notification from the empty submit
    // is the only one.
    bloc.add(GetClipboardEvent{});
    bloc.add(SubmitCodeEvent{});
    test::processEvents();
    EXPECT_EQ(bloc.state().code, QString()) << "a clipboard of blanks changes nothing";
    ASSERT_EQ(effects.size(), 1);
    EXPECT_TRUE(std::holds_alternative<ShowInvalidCodeNotificationSideEffect>(effects[0]));

    // Leading and trailing whitespace, the newline included, is trimmed from clipboard text.
    clipboard = QStringLiteral("  XYZ \n");
    bloc.add(GetClipboardEvent{});
    test::processEvents();
    EXPECT_EQ(bloc.state().code, QStringLiteral("XYZ"));
    EXPECT_TRUE(bloc.state().isSubmitEnabled());

    // A code from outside navigates with the trimmed code, while the state keeps the text as
    // received.
    bus->fire(OnAuthCodeReceived(QStringLiteral(" DEEP42 ")));
    test::processEvents();
    ASSERT_EQ(effects.size(), 2);
    EXPECT_EQ(std::get<NavigateToActivation>(effects[1]).code, QStringLiteral("DEEP42"));
    EXPECT_EQ(bloc.state().code, QStringLiteral(" DEEP42 "));
}

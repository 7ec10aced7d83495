// The feedback controller: the stored name and address, the order of the form's checks,
// the address pattern, the send with its outcomes, and the messenger items.
#include "core/async/scheduler.h"
#include "core/preferences/preferences.h"
#include "domain/error.h"
#include "features/user_feedback/feedback_bloc.h"
#include "feedback_doubles.h"
#include "home_doubles.h"
#include "preferences_fixture.h"
#include "servers_doubles.h"
#include "test_support.h"

using namespace nimbra;
using namespace nimbra::feedback_bloc;
using namespace std::chrono_literals;

namespace {

// Given to the controller as a dependency; both messenger items open it, and analytics reports its
// host.
const QString kChat = QStringLiteral("https://t.me/nimbra_support");

// What the screen was told, in order, as short names.
QString effectName(const FeedbackSideEffect &effect) {
    return std::visit(
        [](const auto &e) -> QString {
            using E = std::decay_t<decltype(e)>;
            // Any alternative not named above falls through to "back", which the last test expects
            // from NavigateBackEvent.
            if constexpr (std::is_same_v<E, ShowInvalidFormDialog>) return QStringLiteral("invalid form");
            else if constexpr (std::is_same_v<E, ShowFeedbackSendSuccessToast>) return QStringLiteral("sent toast");
            else if constexpr (std::is_same_v<E, ShowFeedbackSendErrorDialog>) return QStringLiteral("error dialog");
            else if constexpr (std::is_same_v<E, ClearTextFields>) return QStringLiteral("clear fields");
            else return QStringLiteral("back");
        },
        effect);
}

class FeedbackBlocTest : public test::TempDirTest {
protected:
    // Errors the controller reports go to this global observer and are gathered in
    // observer->errors; TearDown removes it so it does not outlive the fixture.
    void SetUp() override { BlocObserver::setGlobal(observer); }
    void TearDown() override { BlocObserver::setGlobal(nullptr); }

    // A controller whose start (the stored values read) is over.
    std::unique_ptr<FeedbackBloc> started() {
        // The URL opener records each URL and reports success.
        auto bloc = std::make_unique<FeedbackBloc>(
            FeedbackBloc::Dependencies{FeedbackBloc::fixedUseCase(useCase), prefs, analytics, kChat},
            [this](const QUrl &url) {
                opened << url;
                return true;
            });
        // The subscriptions are kept in fixture fields, so listening lasts as long as the
        // controller; a later call to started() replaces them and stops listening to the earlier
        // controller.
        effectSub = bloc->sideEffects().listen([this](const FeedbackSideEffect &e) { effects << effectName(e); });
        stateSub = bloc->stateChanges().listen([this](const FeedbackState &s) { states << s; });
        EXPECT_TRUE(test::spinUntil([&] { return !states.isEmpty(); })) << "the start emits the stored values";
        return bloc;
    }
    // Types the three texts and waits until the controller holds them.
    static void fill(FeedbackBloc &bloc, const QString &name, const QString &email, const QString &message) {
        bloc.add(NameChangedEvent{name});
        bloc.add(EmailChangedEvent{email});
        bloc.add(MessageChangedEvent{message});
        ASSERT_TRUE(test::spinUntil([&] {
            const FeedbackState &s = bloc.state();
            return s.name == name && s.email == email && s.message == message;
        }));
    }
    // Sends and waits until the controller has answered: a side effect, or a state that
    // is not loading after one that was (or the address marked wrong).
    void send(FeedbackBloc &bloc) {
        // The counts are taken before the event, so only answers to this send can end the wait.
        const qsizetype effectsBefore = effects.size();
        const qsizetype statesBefore = states.size();
        bloc.add(SendFeedbackEvent{});
        ASSERT_TRUE(test::spinUntil([&] {
            return !bloc.state().isLoading && (effects.size() > effectsBefore || states.size() > statesBefore);
        }));
        // Lets effects that follow the final state reach the lists before the checks.
        test::processEvents();
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    // Built on the shared scheduler, so its delay counts virtual time and ends only on advance().
    std::shared_ptr<test::ScriptedUserFeedbackUseCase> useCase =
        std::make_shared<test::ScriptedUserFeedbackUseCase>(scheduler);
    std::shared_ptr<test::EventRecordingAnalytics> analytics = std::make_shared<test::EventRecordingAnalytics>();
    std::shared_ptr<test::home::RecordingObserver> observer = std::make_shared<test::home::RecordingObserver>();
    QList<QUrl> opened;
    QStringList effects;
    QList<FeedbackState> states;
    Subscription effectSub;
    Subscription stateSub;
};

}  // namespace

TEST_F(FeedbackBlocTest, TheStartFillsInTheStoredNameAndAddress) {
    {
        // Scoped so the first controller is destroyed before values are stored for the second.
        auto bloc = started();
        EXPECT_EQ(bloc->state(), FeedbackState{}) << "nothing stored reads as empty texts";
    }
    test::await(prefs->setUserName(QStringLiteral("Ann")));
    test::await(prefs->setUserEmail(QStringLiteral("ann@example.com")));
    // Cleared so that started() waits for the new controller's first state instead of returning at
    // once on the old one.
    states.clear();
    auto bloc = started();
    EXPECT_EQ(bloc->state().name, QStringLiteral("Ann"));
    EXPECT_EQ(bloc->state().email, QStringLiteral("ann@example.com"));
    EXPECT_FALSE(bloc->state().isFormValid) << "the message is still missing";
    bloc->add(MessageChangedEvent{QStringLiteral("Hi")});
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().isFormValid; }));
}

TEST_F(FeedbackBlocTest, AnEmptyFieldIsToldBeforeAMalformedAddressAndOnlyAWellFormedOneIsSent) {
    struct Case {
        const char *name;
        const char *email;
        const char *message;
        const char *outcome;  // "invalid form", "address", "sent"
    };
    // The first row pairs an empty name with a malformed address and still gets the invalid-form
    // dialog, so emptiness is checked before the address. The other rows show what the pattern
    // accepts: a two-letter ending, and dots and a plus before the @. It rejects a one-letter
    // ending, a hyphen or a subdomain after the @, a trailing newline and a missing @.
    const Case cases[] = {
        {"", "not an address", "Hello", "invalid form"},
        {"Ann", "", "Hello", "invalid form"},
        {"Ann", "ann@example.com", "", "invalid form"},
        {"Ann", "ann@example.io", "Hello", "sent"},
        {"Ann", "first.last+tag@example.com", "Hello", "sent"},
        {"Ann", "ann@example.c", "Hello", "address"},
        {"Ann", "ann@my-host.com", "Hello", "address"},
        {"Ann", "ann@mail.example.com", "Hello", "address"},
        {"Ann", "ann@example.com\n", "Hello", "address"},
        {"Ann", "ann example.com", "Hello", "address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <" + c.email + "> " + c.message);
        effects.clear();
        states.clear();
        // The fixture is shared across iterations, so per-case records are reset here.
        useCase->sent.clear();
        auto bloc = started();
        fill(*bloc, QString::fromUtf8(c.name), QString::fromUtf8(c.email), QString::fromUtf8(c.message));
        send(*bloc);
        const QString outcome = QString::fromLatin1(c.outcome);
        if (outcome == QLatin1String("invalid form")) {
            EXPECT_EQ(effects, QStringList{QStringLiteral("invalid form")});
            EXPECT_FALSE(bloc->state().errorEmail);
        } else if (outcome == QLatin1String("address")) {
            // A malformed address shows nothing on screen; it only sets errorEmail in the state.
            EXPECT_TRUE(effects.isEmpty()) << effects.join(',').toStdString();
            EXPECT_TRUE(bloc->state().errorEmail);
        } else {
            EXPECT_EQ(effects, (QStringList{QStringLiteral("sent toast"), QStringLiteral("clear fields")}));
            EXPECT_FALSE(bloc->state().errorEmail);
        }
        // Only a well-formed, complete form reaches the use case, and only once.
        EXPECT_EQ(useCase->sent.size(), outcome == QLatin1String("sent") ? 1 : 0);
        EXPECT_FALSE(bloc->state().isLoading);
    }
}

TEST_F(FeedbackBlocTest, ANewAddressClearsTheAddressError) {
    auto bloc = started();
    fill(*bloc, QStringLiteral("Ann"), QStringLiteral("ann@example"), QStringLiteral("Hello"));
    send(*bloc);
    ASSERT_TRUE(bloc->state().errorEmail);
    // Changing the address is enough to clear the flag; no new send is needed.
    bloc->add(EmailChangedEvent{QStringLiteral("ann@example.com")});
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().errorEmail; }));
    EXPECT_TRUE(bloc->state().isFormValid);
}

TEST_F(FeedbackBlocTest, ASentMessageIsRememberedReportedAndClearedAndASecondPressWhileSendingSendsNothing) {
    // The send now stays pending until the scheduler is advanced by 500 ms.
    useCase->delay = 500ms;
    auto bloc = started();
    fill(*bloc, QStringLiteral("Ann"), QStringLiteral("ann@example.com"), QStringLiteral("The tunnel drops"));
    bloc->add(SendFeedbackEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().isLoading; }));
    // Pressed while isLoading is true; the single entry in sent below shows it sends nothing.
    bloc->add(SendFeedbackEvent{});
    test::processEvents();
    scheduler->advance(500ms);
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().isLoading; }));
    test::processEvents();

    EXPECT_EQ(useCase->sent, (QList<test::ScriptedUserFeedbackUseCase::Sent>{
                                 {QStringLiteral("ann@example.com"), QStringLiteral("The tunnel drops"), QStringLiteral("Ann")}}));
    // After a success the name and address are stored, so a later start fills them in.
    EXPECT_EQ(test::await(prefs->userName()), std::optional<QString>(QStringLiteral("Ann")));
    EXPECT_EQ(test::await(prefs->userEmail()), std::optional<QString>(QStringLiteral("ann@example.com")));
    EXPECT_EQ(analytics->events, QStringList{QStringLiteral("feedbackSent")});
    EXPECT_EQ(effects, (QStringList{QStringLiteral("sent toast"), QStringLiteral("clear fields")}));
    EXPECT_FALSE(states.last().isLoading);
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

TEST_F(FeedbackBlocTest, AFailedSendShowsTheErrorDialogOnlyForAnOrdinaryErrorAndAlwaysEndsLoading) {
    struct Case {
        const char *name;
        std::exception_ptr failure;
        QStringList effects;
    };
    // Both an Error and a standard exception give the error dialog, while a thrown int gives no
    // effect at all. Each case still reports exactly one error to the observer.
    const Case cases[] = {
        {"ordinary error", std::make_exception_ptr(Error(QStringLiteral("No mail client"))),
         {QStringLiteral("error dialog")}},
        {"foreign standard exception", std::make_exception_ptr(std::runtime_error("composer crashed")),
         {QStringLiteral("error dialog")}},
        {"anything else", std::make_exception_ptr(42), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        effects.clear();
        states.clear();
        observer->errors.clear();
        analytics->events.clear();
        useCase->failure = c.failure;
        auto bloc = started();
        fill(*bloc, QStringLiteral("Ann"), QStringLiteral("ann@example.com"), QStringLiteral("Hello"));
        bloc->add(SendFeedbackEvent{});
        // Waits on the observer rather than on an effect, because the int case produces no effect.
        ASSERT_TRUE(test::spinUntil([&] { return observer->errors.size() == 1; }));
        test::processEvents();

        EXPECT_EQ(effects, c.effects);
        // Loading must have been shown at some point and must end off, whatever was thrown.
        EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const FeedbackState &s) { return s.isLoading; }));
        EXPECT_FALSE(states.last().isLoading);
        EXPECT_EQ(bloc->state().message, QStringLiteral("Hello")) << "the typed texts stay";
        EXPECT_TRUE(analytics->events.isEmpty());
        // The preferences are shared by all cases, so this also shows that no earlier case stored
        // a name.
        EXPECT_FALSE(test::await(prefs->userName()).has_value()) << "nothing is remembered from a failed send";
    }
}

TEST_F(FeedbackBlocTest, BothMessengerItemsOpenTheSupportChatAndReportItsHost) {
    auto bloc = started();
    bloc->add(TelegramTappedEvent{});
    bloc->add(WhatsAppTappedEvent{});
    // Waits on analytics, since each tap yields one event carrying the chat URL's host.
    ASSERT_TRUE(test::spinUntil([&] { return analytics->events.size() == 2; }));
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(kChat), QUrl(kChat)}));
    EXPECT_EQ(analytics->events, (QStringList{QStringLiteral("feedbackMessengerTapped messenger=t.me"),
                                              QStringLiteral("feedbackMessengerTapped messenger=t.me")}));
    bloc->add(NavigateBackEvent{});
    // Navigating back emits a side effect only; it makes no analytics event.
    ASSERT_TRUE(test::spinUntil([&] { return !effects.isEmpty(); }));
    EXPECT_EQ(effects, QStringList{QStringLiteral("back")});
}

// The feedback screen as the route table opens it (the client's own controller factory over
// doubles of its services), used with the keyboard: typing, Enter moving on, the address
// error, the busy button, the alerts, the toast, the messenger items and leaving with Esc.
#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "di/configure_dependencies.h"
#include "di/screen_dependencies.h"
#include "domain/error.h"
#include "features/user_feedback/feedback_bloc.h"
#include "feedback_doubles.h"
#include "preferences_fixture.h"
#include "presentation/app/route_names.h"
#include "presentation/app/route_table.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/chevron_row.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/feedback/feedback_view.h"
#include "presentation/modules/feedback/or_divider.h"
#include "presentation/modules/splash/url_launcher.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"
#include "servers_doubles.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// An app-state source the tests drive by hand: they write current and emit changes themselves, and
// turnOffVpn does nothing.
class FixtureAppState final : public AppStateSource {
public:
    const AppState &state() const override { return current; }
    Signal<AppState> &stateChanges() override { return changes; }
    void turnOffVpn() override {}

    AppState current;
    Signal<AppState> changes;
};

// Builds an app config whose only filled-in part is the feedback messenger list.
MainAppConfig configWith(QList<Messenger> messengers) {
    MainAppConfig config;
    config.feedbackConfig = FeedbackConfig(std::move(messengers));
    return config;
}

class FeedbackViewTest : public test::TempDirTest {
protected:
    FeedbackViewTest() {
        // The UI scheduler is installed first, so the screen's animations and delayed steps run on
        // virtual time that settle() advances.
        setUiScheduler(scheduler.get());
        theme.makeCurrent();
        // Every URL the screen asks to open is recorded instead of being handed to the system, and
        // is reported as opened.
        UrlLauncher::setOpener([this](const QUrl &url) {
            opened << url;
            return true;
        });
        // These singletons are registered before the controller factories, so the factories can
        // resolve them when they build the feedback controller.
        registry.registerSingleton<Logger>(logger);
        registry.registerSingleton<EventBus>(std::make_shared<EventBus>());
        registry.registerSingleton<Scheduler>(std::static_pointer_cast<Scheduler>(scheduler));
        registry.registerSingleton<AbstractAnalyticsManager>(analytics);
        registry.registerSingleton<Preferences>(prefs);
        registry.registerSingleton<AppLocalization>(texts);
        registry.registerSingleton<AbstractUserFeedbackUseCase>(useCase);
        registerControllerFactories(registry);
        // By default one messenger is configured.
        appState->current.mainAppConfig = configWith({Messenger{MessengerType::telegram, QStringLiteral("https://t.me/x")}});
        window.resize(420, 760);
        // The navigator that open() adds fills the window edge to edge through this margin-less
        // layout.
        new QVBoxLayout(&window);
        window.layout()->setContentsMargins(0, 0, 0, 0);
    }
    ~FeedbackViewTest() override {
        // Alerts are top-level message boxes outside the window, so any left over are deleted here
        // rather than outliving the test.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox *>(top)) delete top;
        }
        // The navigator and its pages go first, before the URL opener and the UI scheduler they
        // used are cleared.
        delete navigator;
        UrlLauncher::setOpener({});
        setUiScheduler(nullptr);
    }

    // Home, then the feedback screen on top of it, as the client's route table builds it.
    FeedbackView *open() {
        // Builds the app context from the registry, then swaps in this fixture's app-state source.
        AppContext context = appContextFrom(registry);
        context.appState = appState;
        // Home is just a label, and of the client's route table only the feedback row is kept, so
        // no other screen gets built.
        std::vector<RouteRow> rows{{routes::kHome, [](const RouteSettings &) -> QWidget * { return new QLabel(); },
                                    std::nullopt, {}}};
        for (RouteRow &row : routeTable(context, controllerFactoriesFrom(registry))) {
            if (row.name == routes::kFeedback) rows.push_back(std::move(row));
        }
        navigator = new AppNavigator(std::make_shared<AppRouter>(analytics, std::move(rows)), &window);
        window.layout()->addWidget(navigator);
        // Home goes first so that the feedback screen has a page beneath it, which the Esc check
        // returns to.
        navigator->pushNamed(routes::kHome);
        EXPECT_TRUE(navigator->pushNamed(routes::kFeedback));
        // Ends the push transition at once, so the current page is already the feedback view.
        navigator->finishTransition();
        auto *view = qobject_cast<FeedbackView *>(navigator->currentPage());
        EXPECT_NE(view, nullptr);
        if (!view) return nullptr;
        // The first state the controller emits after opening shows that it has read the stored
        // values, such as the remembered address.
        started = false;
        startWatch = view->bloc().stateChanges().listen([this](const FeedbackState &) { started = true; });
        // The window is shown and made active so that focus changes and key clicks reach the
        // fields.
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(test::spinUntil([&] { return started; })) << "the stored values were read";
        settle();
        return view;
    }
    // Advances virtual time (0 by default), then runs ten rounds of events so that chains of
    // queued work can finish.
    void settle(Milliseconds time = 0ms) {
        scheduler->advance(time);
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    }
    static QWidget *focused() { return QApplication::focusWidget(); }
    // Returns the first visible top-level message box, or null when no alert is open.
    static QMessageBox *openAlert() {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible()) return box;
        }
        return nullptr;
    }
    void closeAlert() {
        QMessageBox *box = openAlert();
        ASSERT_NE(box, nullptr);
        // Return presses the alert's default button; the wait then confirms the alert has gone
        // before the test goes on.
        QTest::keyClick(box, Qt::Key_Return);
        ASSERT_TRUE(test::spinUntil([] { return openAlert() == nullptr; }));
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ThemeController theme{*scheduler};
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // Kept in this test's temporary folder, so the stored values are those the test itself writes.
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<test::EventRecordingAnalytics> analytics = std::make_shared<test::EventRecordingAnalytics>();
    // Records each send and can be given a delay and a failure to apply to it.
    std::shared_ptr<test::ScriptedUserFeedbackUseCase> useCase =
        std::make_shared<test::ScriptedUserFeedbackUseCase>(scheduler);
    // No tables: every text is its key, which the checks below read.
    std::shared_ptr<AppLocalization> texts = std::make_shared<AppLocalization>(
        logger, AppLocalizationAssetLoader(logger, temp.path()), LocaleMemory{});
    std::shared_ptr<FixtureAppState> appState = std::make_shared<FixtureAppState>();
    // Set for the whole test; the messenger items open this support chat address rather than the
    // configured links.
    test::ScopedEnv supportChat{"NIMBRA_SUPPORT_CHAT_URL", "https://t.me/nimbra_support"};
    ServiceRegistry registry;
    QList<QUrl> opened;
    QWidget window;
    AppNavigator *navigator = nullptr;
    // Set by the listener that open() installs on the controller's state changes.
    bool started = false;
    // Holds that listener for as long as the fixture lives.
    Subscription startWatch;
};

}  // namespace

TEST_F(FeedbackViewTest, TheKeyboardWalksTheFormAndASentMessageShowsTheToastAndEmptiesTheFields) {
    // Stored before opening, so the screen reads it as the remembered address.
    test::await(prefs->setUserEmail(QStringLiteral("ann@example.com")));
    FeedbackView *view = open();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->emailField()->text(), QStringLiteral("ann@example.com")) << "the remembered address is filled in";

    // TabFocusReason makes the focus look keyboard-driven, as it would be when tabbing in.
    view->nameField()->lineEdit()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(focused(), QStringLiteral("Ann"));
    QTest::keyClick(focused(), Qt::Key_Return);
    ASSERT_EQ(focused(), view->emailField()->lineEdit()) << "Enter moves on to the address";
    // Moving in by keyboard selects the remembered address, so typing replaces it.
    QTest::keyClicks(focused(), QStringLiteral("ann@example"));
    // Enter on the incomplete address still moves on; the address is only checked when the form is
    // sent.
    QTest::keyClick(focused(), Qt::Key_Return);
    ASSERT_EQ(focused(), view->messageField()->lineEdit());
    QTest::keyClicks(focused(), QStringLiteral("The tunnel drops"));
    QTest::keyClick(focused(), Qt::Key_Return);
    ASSERT_EQ(focused(), view->sendButton()) << "the last Enter lands on the send button";

    // Enter on the focused send button starts a send, which is rejected at the address check, so
    // nothing reaches the use case.
    QTest::keyClick(focused(), Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] { return !view->emailField()->errorText().isEmpty(); }));
    EXPECT_EQ(view->emailField()->errorText(), QStringLiteral("feedback_email_error"));
    EXPECT_TRUE(useCase->sent.isEmpty());

    ASSERT_EQ(focused(), view->emailField()->lineEdit()) << "the rejected address takes the keyboard";
    // Moves the cursor to the end without selecting anything, so the typed ".com" is appended to
    // the address.
    view->emailField()->lineEdit()->end(false);
    QTest::keyClicks(focused(), QStringLiteral(".com"));
    ASSERT_TRUE(test::spinUntil([&] { return view->emailField()->errorText().isEmpty(); }))
        << "a new address clears the error";
    // Enter is sent straight to the send button, this time with a valid address.
    QTest::keyClick(view->sendButton(), Qt::Key_Return);

    ToastHost *toasts = ToastHost::forWindow(&window);
    ASSERT_TRUE(test::spinUntil([&] { return toasts->current().has_value(); }));
    EXPECT_EQ(toasts->current()->kind, ToastKind::success) << "the toast with the check mark";
    EXPECT_EQ(toasts->current()->title, QStringLiteral("feedback_sent_success_toast"));
    // Each recorded send holds the address, the message and the name, in that order.
    EXPECT_EQ(useCase->sent, (QList<test::ScriptedUserFeedbackUseCase::Sent>{
                                 {QStringLiteral("ann@example.com"), QStringLiteral("The tunnel drops"), QStringLiteral("Ann")}}));
    // Runs the pending work that empties the fields after the successful send.
    settle();
    for (AppTextField *field : {view->nameField(), view->emailField(), view->messageField()}) {
        EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
    }
    ASSERT_TRUE(test::spinUntil([&] { return view->bloc().state().name.isEmpty() && view->bloc().state().message.isEmpty(); }))
        << "the emptied fields reach the controller";
    EXPECT_FALSE(view->sendButton()->isBusy());
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("navigationFeedbackScreenOpened")));
    EXPECT_TRUE(analytics->events.contains(QStringLiteral("feedbackSent")));

    // Esc goes to the focused widget, or to the view when nothing has the focus.
    QTest::keyClick(focused() ? focused() : view, Qt::Key_Escape);
    ASSERT_TRUE(test::spinUntil([&] { return navigator->currentRoute() == routes::kHome; })) << "Esc leaves the screen";
}

TEST_F(FeedbackViewTest, TheButtonIsBusyWhileSendingAndTheAlertsSayWhatWentWrongKeepingTheTexts) {
    // Every send waits 1000 ms of virtual time and then fails with this error.
    useCase->delay = 1000ms;
    useCase->failure = std::make_exception_ptr(Error(QStringLiteral("no e-mail client")));
    FeedbackView *view = open();
    ASSERT_NE(view, nullptr);
    view->nameField()->setText(QStringLiteral("Ann"));
    view->emailField()->setText(QStringLiteral("ann@example.com"));
    // A name and an address but no message: the form check fails before any send, which gives the
    // invalid-form alert.
    QTest::mouseClick(view->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->text(), QStringLiteral("invalid_form_dialog_text"));
    EXPECT_EQ(openAlert()->windowTitle(), QStringLiteral("invalid_form_dialog_title"));
    closeAlert();

    view->messageField()->setText(QStringLiteral("Hello"));
    QTest::mouseClick(view->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return view->sendButton()->isBusy(); })) << "the progress indicator";
    // A second press while the send runs. The 500 ms step stays inside the 1000 ms delay, so one
    // recorded send means the press was ignored.
    QTest::mouseClick(view->sendButton(), Qt::LeftButton);
    settle(500ms);
    EXPECT_EQ(useCase->sent.size(), 1) << "a busy button ignores presses";

    // The other 500 ms completes the 1000 ms delay, and the scripted failure then raises the error
    // alert.
    settle(500ms);
    ASSERT_TRUE(test::spinUntil([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->text(), QStringLiteral("feedback_dialog_error_text"));
    EXPECT_EQ(openAlert()->windowTitle(), QStringLiteral("feedback_dialog_error_title"));
    ASSERT_TRUE(test::spinUntil([&] { return !view->sendButton()->isBusy(); }));
    EXPECT_EQ(view->messageField()->text(), QStringLiteral("Hello")) << "the typed texts stay";
    EXPECT_EQ(view->nameField()->text(), QStringLiteral("Ann"));
    closeAlert();
}

TEST_F(FeedbackViewTest, TheMessengerItemsFollowTheConfigurationAndOpenTheSupportChat) {
    const Messenger telegram{MessengerType::telegram, QStringLiteral("https://t.me/x")};
    const Messenger whatsApp{MessengerType::whatsapp, QStringLiteral("https://wa.me/1")};
    struct Case {
        const char *name;
        std::optional<MainAppConfig> config;
        bool telegram;
        bool whatsApp;
    };
    // An item is visible only when its messenger is configured, and the divider shows whenever at
    // least one item does; a missing config hides all three.
    const Case cases[] = {
        {"no configuration yet", std::nullopt, false, false},
        {"no messengers", configWith({}), false, false},
        {"Telegram", configWith({telegram}), true, false},
        {"both", configWith({telegram, whatsApp}), true, true},
    };
    FeedbackView *view = open();
    ASSERT_NE(view, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        appState->current.mainAppConfig = c.config;
        // Emitted by hand, since the source never emits on its own.
        appState->changes.emit(appState->current);
        settle();
        EXPECT_EQ(view->telegramItem()->isVisible(), c.telegram);
        EXPECT_EQ(view->whatsAppItem()->isVisible(), c.whatsApp);
        EXPECT_EQ(view->orDivider()->isVisible(), c.telegram || c.whatsApp) << "the divider stands before them";
    }

    QTest::mouseClick(view->telegramItem(), Qt::LeftButton);
    // Keyboard focus on the second item, so that Space activates it as the click did the first.
    view->whatsAppItem()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->whatsAppItem(), Qt::Key_Space);
    ASSERT_TRUE(test::spinUntil([&] { return opened.size() == 2; }));
    // Both items open the support chat address from the environment variable above, not the
    // messenger links in the config.
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("https://t.me/nimbra_support")),
                                   QUrl(QStringLiteral("https://t.me/nimbra_support"))}));
    // Lets the analytics events recorded after the opens arrive before they are counted.
    test::processEvents();
    EXPECT_EQ(analytics->events.count(QStringLiteral("feedbackMessengerTapped messenger=t.me")), 2);
}

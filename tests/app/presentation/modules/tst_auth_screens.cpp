// The splash, code-entry and activation screens offscreen: the field and the activate
// button follow the controller, the invalid-code toast, the activation status blocks and
// percentages on virtual time, and every way out replaces the route.
#include "core/async/scheduler.h"
#include "domain/error.h"
#include "features/auth/auth_events.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "di/configure_dependencies.h"
#include "di/screen_dependencies.h"
#include "features/auth/activation_bloc.h"
#include "features/auth/auth_services.h"
#include "features/launch/launch_use_case.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "presentation/app/route_names.h"
#include "presentation/app/route_table.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/activation/activation_view.h"
#include "presentation/modules/code_entry/code_entry_view.h"
#include "presentation/modules/splash/splash_view.h"
#include "presentation/modules/splash/url_launcher.h"
#include "presentation/route/app_navigator.h"
#include "test_support.h"
#include "virtual_time.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// The real server list, or one whose service cannot be reached.
class SwitchableServers final : public AbstractServersRepository {
public:
    // Wraps a real repository. Every call other than `prepare` is forwarded unchanged.
    explicit SwitchableServers(std::shared_ptr<ServersRepository> real) : real_(std::move(real)) {}
    // Read on each `prepare` call, so setting it before a screen opens makes that screen's server
    // preparation fail.
    bool unreachable = false;

    QCoro::Task<std::optional<VpnConfiguration>> prepare() override {
        // The throw happens inside the coroutine, so the Error reaches whoever awaits the task,
        // not the caller that created it.
        if (unreachable) throw Error(QStringLiteral("Network is unreachable"));
        auto task = real_->prepare();
        co_return co_await std::move(task);
    }
    QCoro::Task<QList<VpnConfiguration>> getServers(bool force) override { return real_->getServers(force); }
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override { return real_->getSelectedServer(); }
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString id) override {
        return real_->getServerById(std::move(id));
    }
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(QString body, std::optional<QString> ping,
                                                                       std::optional<QString> descriptions,
                                                                       std::optional<QString> userinfo) override {
        return real_->updateFromSubscriptionResponse(std::move(body), std::move(ping), std::move(descriptions),
                                                     std::move(userinfo));
    }
    QString lastBodyHash() const override { return real_->lastBodyHash(); }

private:
    std::shared_ptr<ServersRepository> real_;
};

// What the screens report, as the analytics client gets it.
class RecordingAnalyticsClient final : public AbstractAnalyticsClient {
public:
    // Holds events in the order `logEvent` was called, with their parameters.
    QList<QPair<QString, QMap<QString, QString>>> events;
    QCoro::Task<> logEvent(QString name, QMap<QString, QString> params) override {
        // Appended before the coroutine returns, so an event is listed as soon as its task starts
        // running.
        events.append({name, params});
        co_return;
    }
    // Names only, in call order, for comparing the sequence of events in one expectation.
    QStringList names() const {
        QStringList all;
        for (const auto &event : events) all << event.first;
        return all;
    }
};

class AuthScreensTest : public test::TempDirTest {
protected:
    void SetUp() override {
        ServersRepository::resetPreloadedForTests();
        SubscriptionUseCase::resetForTests();
        // Only this UI scheduler is installed here and the tests never advance it, so a `drive`
        // call moves only the service clock in `scheduler`.
        setUiScheduler(uiScheduler.get());  // animations apart, so the controllers' clock only holds their own waits
        // The two replies differ only in the userinfo header: the first carries `expire=0` and the
        // second has no expire field at all. The tests below expect ABC123 to activate and EXPIRED
        // to end in the error status.
        server.route("/code/ABC123", {200, {{"subscription-userinfo", "upload=1; download=2; total=10; expire=0"}}, "", false});
        server.route("/code/EXPIRED", {200, {{"subscription-userinfo", "upload=1; download=2; total=10"}}, "", false});
        // The auth base is set before any service or route is built, so the routes registered just
        // above sit under the base the screens use.
        authBase.set(server.url(QStringLiteral("/code")).toString().toUtf8());
        website.set("https://nimbra.example/");
        supportChat.set("https://t.me/nimbra_support_test");
        // Link opening is replaced for the whole test: each URL is recorded in `opened` and
        // reported as opened, so the website and support buttons can be checked without launching
        // anything.
        UrlLauncher::setOpener([this](const QUrl &url) {
            opened << url.toString();
            return true;
        });

        // Locale memory here never returns a saved locale and ignores saves, so the `en-US` passed
        // to initialize decides the language. That keeps the English strings compared below valid.
        auto localization = std::make_shared<AppLocalization>(
            logger,
            AppLocalizationAssetLoader(logger, qEnvironmentVariable("NIMBRA_SOURCE_DIR") +
                                                   QStringLiteral("/app/assets/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
                         [](QString) -> QCoro::Task<> { co_return; }});
        // Awaited before registration so every screen built later finds translations already
        // loaded.
        test::await(localization->initialize(QStringLiteral("en-US")));
        registry.registerSingleton<AppLocalization>(localization);
        registry.registerSingleton<Logger>(logger);
        registry.registerSingleton<EventBus>(bus);
        // This same ManualScheduler also drives preferences and the subscription use case, so one
        // `advance` or `drive` moves every service wait together.
        registry.registerSingleton<Scheduler>(std::static_pointer_cast<Scheduler>(scheduler));
        auto analytics = std::make_shared<AnalyticsManager>(logger);
        // Every event the screens log reaches the recording client. TearDown scans those events,
        // and the activation test compares their names.
        analytics->setClient(analyticsClient);
        registry.registerSingleton<AbstractAnalyticsManager>(analytics);
        registry.registerSingleton<AbstractSubscriptionRepository>(subscriptionRepository);
        registry.registerSingleton<AbstractSubscriptionUseCase>(
            std::make_shared<SubscriptionUseCase>(logger, subscriptionRepository, scheduler));
        registry.registerSingleton<AbstractAuthUserUseCase>(std::make_shared<AuthUseCase>(logger));
        registry.registerSingleton<AbstractLaunchUseCase>(std::make_shared<LaunchUseCaseImpl>(prefs));
        registry.registerSingleton<AbstractRemoteConfigUseCase>(std::make_shared<RemoteConfigUseCase>());
        registry.registerSingleton<AbstractServersRepository>(servers);
        registry.registerSingleton<Preferences>(prefs);

        // The three screens as the client routes them (its controller factories over
        // these services), and a stand-in home.
        registerControllerFactories(registry);
        const AppContext context = appContextFrom(registry);
        std::vector<RouteRow> rows;
        // Only the splash, code-entry and activation rows are kept from the full table, keeping
        // the client's own controller factories for them.
        for (RouteRow &row : routeTable(context, controllerFactoriesFrom(registry))) {
            if (row.name == routes::kSplash || row.name == routes::kCodeEntry || row.name == routes::kActivation)
                rows.push_back(row);
        }
        // Home is a bare label. The tests only check that its route name becomes current.
        rows.push_back({routes::kHome, [](const RouteSettings &) -> QWidget * { return new QLabel(QStringLiteral("home")); },
                        std::nullopt, {}});
        navigator = std::make_unique<AppNavigator>(std::make_shared<AppRouter>(context.analytics, rows));
        // The navigator is shown because `isVisible` is false for widgets in a hidden window, and
        // the text helpers below depend on visibility.
        navigator->resize(420, 760);
        navigator->QWidget::show();
    }
    void TearDown() override {
        // The navigator goes first so that its pages and controllers are destroyed before the
        // clock is advanced.
        navigator.reset();
        test::processEvents();
        // Screens left while their controller still waited (the pause before going home)
        // end those waits now, as the real clock would, instead of leaving them suspended.
        scheduler->advance(std::chrono::minutes(1));
        test::processEvents();
        // The opener and the UI scheduler are process-wide, so both are cleared here to keep them
        // from leaking into the next test.
        UrlLauncher::setOpener({});
        setUiScheduler(nullptr);
        // No event of these journeys carries an access code, the account's link or an address.
        for (const auto &[name, params] : analyticsClient->events) {
            for (const QString &value : params) {
                for (const QString &secret : {QStringLiteral("ABC123"), QStringLiteral("EXPIRED"), QStringLiteral("/code"),
                                              QStringLiteral("127.0.0.1")})
                    EXPECT_FALSE(value.contains(secret, Qt::CaseInsensitive)) << name.toStdString() << ": " << value.toStdString();
            }
        }
        // Static caches are reset again on the way out, as in SetUp, so no test sees another's
        // preloaded state.
        ServersRepository::resetPreloadedForTests();
        SubscriptionUseCase::resetForTests();
    }

    template <typename View>
    View *open(const QString &route, QVariant argument = {}) {
        // The route is replaced, not pushed, so the stack keeps one entry. `finishTransition` ends
        // the animation at once so the new page is current.
        EXPECT_TRUE(navigator->pushReplacementNamed(route, std::move(argument)));
        navigator->finishTransition();
        test::processEvents();
        // The result is null when the current page is not a `View`; every caller asserts on it.
        return qobject_cast<View *>(navigator->currentPage());
    }
    // Moves the service clock forward in `step` increments while checking `done`. Callers assert
    // on the returned bool before reading what the loop recorded.
    bool drive(const std::function<bool()> &done, Milliseconds step = 10ms) {
        return test::driveVirtualTime(*scheduler, done, step);
    }
    static QString labelText(QWidget *root, const char *name) {
        auto *label = root->findChild<QLabel *>(QString::fromLatin1(name));
        // A missing label and a hidden label both read as an empty string; the error-block check
        // relies on this for the hidden percentage.
        return label && label->isVisible() ? label->text() : QString();
    }
    // Looks for an exact match among visible labels and buttons only, so text that is hidden in
    // another status block does not count.
    static bool visibleText(QWidget *root, const QString &text) {
        for (QLabel *label : root->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == text) return true;
        for (QAbstractButton *button : root->findChildren<QAbstractButton *>())
            if (button->isVisible() && button->text() == text) return true;
        return false;
    }

    test::LocalHttpServer server;
    test::ScopedEnv authBase{"NIMBRA_AUTH_BASE_URL"};
    test::ScopedEnv website{"NIMBRA_WEBSITE_URL"};
    test::ScopedEnv supportChat{"NIMBRA_SUPPORT_CHAT_URL"};
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<RecordingAnalyticsClient> analyticsClient = std::make_shared<RecordingAnalyticsClient>();
    // Services, preferences and controllers wait on this clock; the tests advance it only through
    // `drive` and TearDown.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<ManualScheduler> uiScheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Preferences live in the per-test temp directory, so the secure storage file the last test
    // corrupts is `secure.bin` there.
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<SubscriptionRepository> subscriptionRepository =
        std::make_shared<SubscriptionRepository>(prefs, logger);
    // The wrapper shares the same preferences and logger as the subscription repository; only
    // `prepare` can be made to fail.
    std::shared_ptr<SwitchableServers> servers =
        std::make_shared<SwitchableServers>(std::make_shared<ServersRepository>(prefs, logger));
    ServiceRegistry registry;
    std::unique_ptr<AppNavigator> navigator;
    QStringList opened;
};

}  // namespace

TEST_F(AuthScreensTest, PastingFillsTheFieldTrimmedAndClearingGreysTheButtonAgain) {
    auto *view = open<CodeEntryView>(routes::kCodeEntry);
    ASSERT_NE(view, nullptr);
    AppTextField *field = view->codeField();
    QAbstractButton *paste = nullptr;
    QAbstractButton *clear = nullptr;
    // Among the field's buttons, the paste button carries the text `Paste`, and the clear button
    // is the one with no text.
    for (QAbstractButton *b : field->findChildren<QAbstractButton *>()) {
        if (b->text() == QStringLiteral("Paste")) paste = b;
        else if (b->text().isEmpty()) clear = b;
    }
    ASSERT_NE(paste, nullptr);
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(paste->isVisible());
    EXPECT_FALSE(view->activateButton()->isEnabled());

    // Leading blanks and a tab, then a trailing blank and a newline: trimming leaves "CODE-42", 7
    // characters, so the cursor is expected at 7.
    QGuiApplication::clipboard()->setText(QStringLiteral("  \tCODE-42 \n"));
    paste->click();
    test::processEvents();
    EXPECT_EQ(field->text(), QStringLiteral("CODE-42"));
    EXPECT_EQ(field->lineEdit()->cursorPosition(), 7) << "the cursor goes to the end";
    EXPECT_TRUE(view->activateButton()->isEnabled());
    // Paste and clear swap visibility with the field's emptiness: once text is present only clear
    // shows, and once it is cleared again paste comes back.
    EXPECT_FALSE(paste->isVisible());
    EXPECT_TRUE(clear->isVisible());

    clear->click();
    test::processEvents();
    EXPECT_EQ(field->text(), QString());
    EXPECT_TRUE(paste->isVisible());
    EXPECT_FALSE(view->activateButton()->isEnabled());

    // Blanks alone never light the button, and typing is not undone by the controller
    // catching up with earlier keystrokes.
    QTest::keyClicks(field->lineEdit(), QStringLiteral("  "));
    test::processEvents();
    EXPECT_FALSE(view->activateButton()->isEnabled());
    // "AB" and "C" are typed with no event processing in between, so the controller's updates
    // arrive late. The field must still read "  ABC", leading blanks kept, while the button lights
    // because the code is not blank.
    QTest::keyClicks(field->lineEdit(), QStringLiteral("AB"));
    QTest::keyClicks(field->lineEdit(), QStringLiteral("C"));
    test::processEvents();
    EXPECT_EQ(field->text(), QStringLiteral("  ABC"));
    EXPECT_TRUE(view->activateButton()->isEnabled());

    // Typed back to the controller's code before it saw the deletion: the field and the
    // controller still agree, and the code can be sent.
    field->lineEdit()->clear();
    QTest::keyClicks(field->lineEdit(), QStringLiteral("X"));
    test::processEvents();
    // Backspace and a second "X" bring the text back to the value the controller last had. The
    // field must not be reset, and the button must stay enabled.
    QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(field->lineEdit(), QStringLiteral("X"));
    test::processEvents();
    EXPECT_EQ(field->text(), QStringLiteral("X"));
    EXPECT_TRUE(view->activateButton()->isEnabled());
}

// Only whitespace arrives from the bus. After trimming nothing is left, so the invalid-code error
// toast shows and the route stays on code entry.
TEST_F(AuthScreensTest, AnEmptyCodeFromOutsideShowsTheInvalidCodeToast) {
    auto *view = open<CodeEntryView>(routes::kCodeEntry);
    ASSERT_NE(view, nullptr);
    bus->fire(OnAuthCodeReceived(QStringLiteral("   ")));
    test::processEvents();
    ToastHost *host = ToastHost::forWindow(view->window());
    ASSERT_TRUE(host->current().has_value());
    EXPECT_EQ(host->current()->kind, ToastKind::error);
    EXPECT_EQ(host->current()->title, QStringLiteral("Invalid code"));
    EXPECT_EQ(host->current()->text, QStringLiteral("Check the code and try again, or paste the whole subscription link."));
    EXPECT_EQ(navigator->currentRoute(), routes::kCodeEntry);
}

TEST_F(AuthScreensTest, ActivationCountsUpOnVirtualTimeThenGoesHome) {
    auto *entry = open<CodeEntryView>(routes::kCodeEntry);
    ASSERT_NE(entry, nullptr);
    // The blanks around the code are typed on purpose; the assertions after it expect the code to
    // activate.
    QTest::keyClicks(entry->codeField()->lineEdit(), QStringLiteral(" ABC123 "));
    test::processEvents();
    // Return submits the code the same way the activate button would, and the page moves on to
    // activation.
    QTest::keyClick(entry->codeField()->lineEdit(), Qt::Key_Return);
    test::processEvents();
    // Ends the push animation so `currentPage` is the activation view.
    navigator->finishTransition();
    ASSERT_EQ(navigator->currentRoute(), routes::kActivation);
    auto *activation = qobject_cast<ActivationView *>(navigator->currentPage());
    ASSERT_NE(activation, nullptr);

    QStringList shown;
    // A percentage is recorded only when it differs from the last one, so `shown` lists each value
    // once in order.
    const auto record = [&] {
        const QString text = labelText(activation, "percent");
        if (shown.isEmpty() || shown.last() != text) shown << text;
    };
    record();
    // 50 ms per step while the code is checked; the page is left 2 s after success.
    ASSERT_TRUE(drive([&] {
        if (navigator->currentRoute() != routes::kActivation) return true;
        record();
        return false;
    }, 5ms));
    QStringList expected;
    // 0% to 68% by 2 gives 35 values, then 70% to 95% by 5 gives 6 more, then 100%: 42 entries in
    // all.
    for (int p = 0; p <= 68; p += 2) expected << QString::number(p) + '%';
    for (int p = 70; p <= 95; p += 5) expected << QString::number(p) + '%';
    expected << QStringLiteral("100%");
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(navigator->currentRoute(), routes::kHome);
    // Code entry replaced by activation, then activation replaced by home, leaves a single route.
    EXPECT_EQ(navigator->routeNames().size(), 1) << "each step replaced the route";
    EXPECT_EQ(analyticsClient->names(), (QStringList{"authOtpSent", "authOtpVerified"}));
    // Both events are logged with no parameters, which also keeps the code out of analytics.
    for (const auto &event : analyticsClient->events) EXPECT_TRUE(event.second.isEmpty()) << event.first.toStdString();
}

TEST_F(AuthScreensTest, TheStatusBlocksAndTheWaysOutOfAnError) {
    // The code is passed as the route argument, so activation starts without going through code
    // entry.
    auto *view = open<ActivationView>(routes::kActivation, QStringLiteral("ABC123"));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(visibleText(view, QStringLiteral("Activating your access…")));
    EXPECT_EQ(labelText(view, "percent"), QStringLiteral("0%"));
    ASSERT_TRUE(drive([&] { return view->bloc().state().status == ActivationStatus::success; }));
    test::processEvents();
    EXPECT_TRUE(visibleText(view, QStringLiteral("Subscription activated")));
    EXPECT_EQ(labelText(view, "percent"), QStringLiteral("100%"));
    // The website button exists only in the error block, so it must stay hidden on success.
    EXPECT_FALSE(visibleText(view, QStringLiteral("Go to the website")));

    // Replaces the successful page with a second activation for the code that the server answers
    // without an expiry.
    auto *failed = open<ActivationView>(routes::kActivation, QStringLiteral("EXPIRED"));
    ASSERT_NE(failed, nullptr);
    ASSERT_TRUE(drive([&] { return failed->bloc().state().status == ActivationStatus::error; }));
    test::processEvents();
    EXPECT_TRUE(visibleText(failed, QStringLiteral("Activation failed")));
    // The percentage label is hidden in the error block, so `labelText` returns empty.
    EXPECT_EQ(labelText(failed, "percent"), QString()) << "no percentage in the error block";
    QAbstractButton *website = nullptr;
    QAbstractButton *retry = nullptr;
    for (QAbstractButton *b : failed->findChildren<QAbstractButton *>()) {
        if (b->text() == QStringLiteral("Go to the website")) website = b;
        if (b->text() == QStringLiteral("Try again")) retry = b;
    }
    ASSERT_TRUE(website && retry && website->isVisible() && retry->isVisible());
    website->click();
    test::processEvents();
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://nimbra.example/")});
    // Try again replaces activation with code entry instead of pushing, so one route remains.
    retry->click();
    test::processEvents();
    EXPECT_EQ(navigator->currentRoute(), routes::kCodeEntry);
    EXPECT_EQ(navigator->routeNames().size(), 1);
}

TEST_F(AuthScreensTest, TheSplashReplacesItselfOrAlertsANewUserWithoutTheService) {
    // A new user: code entry replaces the splash.
    ASSERT_NE(open<SplashView>(routes::kSplash), nullptr);
    // The splash works on real event processing, not on the virtual clock, so `spinUntil` is used
    // here instead of `drive`.
    ASSERT_TRUE(test::spinUntil([&] { return navigator->currentRoute() == routes::kCodeEntry; }));
    EXPECT_EQ(navigator->routeNames(), QStringList{routes::kCodeEntry});

    // A linked account: home.
    test::await(prefs->setSubscriptionUrl(server.url(QStringLiteral("/code/ABC123")).toString()));
    ASSERT_NE(open<SplashView>(routes::kSplash), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return navigator->currentRoute() == routes::kHome; }));

    // A new user whose server list cannot be loaded: the alert, and support from it.
    test::await(prefs->setSubscriptionUrl(QString()));
    servers->unreachable = true;
    auto *splash = open<SplashView>(routes::kSplash);
    ASSERT_NE(splash, nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return splash->errorDialog() != nullptr; }));
    QMessageBox *box = splash->errorDialog();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Connection problem"));
    QAbstractButton *support = nullptr;
    QStringList buttons;
    for (QAbstractButton *b : box->buttons()) {
        buttons << b->text();
        if (b->text() == QStringLiteral("Contact support")) support = b;
    }
    // The alert has exactly two buttons: Cancel and Contact support.
    EXPECT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons.contains(QStringLiteral("Cancel")));
    ASSERT_NE(support, nullptr);
    support->click();
    test::processEvents();
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://t.me/nimbra_support_test")});
    // Opening support leaves the alert's screen in place; no route replaces the splash.
    EXPECT_EQ(navigator->currentRoute(), routes::kSplash) << "the splash stays";
}

// The secure storage no longer opens (here a file the keystore's key cannot read): the
// splash finds no account, and the code entry says once why it must be linked again.
TEST_F(AuthScreensTest, AnAccountLostWithAnUnreadableSecureStorageIsToldOnceOnTheCodeEntry) {
    test::await(prefs->setSubscriptionUrl(server.url(QStringLiteral("/code/ABC123")).toString()));
    // Overwrites the secure storage with plain bytes while a subscription URL is saved, so the
    // splash reads it as no account.
    test::writeFile(temp.filePath(QStringLiteral("secure.bin")), "no longer a sealed file");
    // Collects only the currently open frames named `storageResetNotice`, so a closed frame still
    // in the widget tree is not counted.
    const auto openNotices = [this] {
        QList<DialogFrame *> open;
        for (DialogFrame *frame : navigator->findChildren<DialogFrame *>(QStringLiteral("storageResetNotice")))
            if (frame->isOpen()) open << frame;
        return open;
    };

    ASSERT_NE(open<SplashView>(routes::kSplash), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return navigator->currentRoute() == routes::kCodeEntry; }));
    ASSERT_TRUE(test::spinUntil([&] { return !openNotices().isEmpty(); }));
    DialogFrame *notice = openNotices().first();
    EXPECT_TRUE(visibleText(notice, QStringLiteral("Link your account again")));
    EXPECT_TRUE(visibleText(notice, QStringLiteral("The saved account data can no longer be read: its key is missing from the "
                                                   "system keystore or does not match. The old data is kept aside; enter "
                                                   "your access code to link the account again.")));
    AppButton *ok = nullptr;
    for (AppButton *button : notice->findChildren<AppButton *>())
        if (button->text() == QStringLiteral("OK")) ok = button;
    ASSERT_NE(ok, nullptr);
    ok->click();
    test::processEvents();
    EXPECT_TRUE(openNotices().isEmpty());
    // The unreadable file is moved aside once under a `secure.bin.unreadable-*` name, not deleted.
    EXPECT_EQ(QDir(temp.path()).entryList({QStringLiteral("secure.bin.unreadable-*")}, QDir::Files).size(), 1);

    // Coming back to the code entry says nothing more: the notice was taken.
    ASSERT_NE(open<CodeEntryView>(routes::kCodeEntry), nullptr);
    test::await(prefs->subscriptionUrl());  // queued behind the screen's own look at the storage
    test::processEvents();
    EXPECT_TRUE(openNotices().isEmpty());
    // The notice was taken when it was shown, so asking for it again yields nothing.
    EXPECT_EQ(test::await(prefs->takeSecureStorageResetNotice()), std::nullopt);
}

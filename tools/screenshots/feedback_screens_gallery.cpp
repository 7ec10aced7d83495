/*
 * Registers four screenshot scenes of the feedback screen. Each scene builds a fresh SceneServices
 * and fills a service registry with it. It then opens the screen through the same route table the
 * client uses and waits on the event loop until the screen's bloc reports its first state. Scenes
 * that picture a reply type into the fields and press send through typeAndSend, then wait for a
 * predicate of their own on the view. Every wait is bounded by until, and a timeout is reported to
 * the scene context rather than blocking the run.
 */
#include "feedback_screens_gallery.h"

#include "core/async/scheduler.h"
#include "core/constants/app_paths.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "di/configure_dependencies.h"
#include "di/screen_dependencies.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/user_feedback/feedback_bloc.h"
#include "feedback_doubles.h"
#include "presentation/app/route_names.h"
#include "presentation/app/route_table.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/feedback/feedback_view.h"
#include "screenshot_runner.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

namespace nimbra::screenshots {

namespace {

// The root view's state as the screen reads it: the built-in configuration with its
// Telegram item.
class SceneAppState final : public AppStateSource {
public:
    // Filled from a freshly built use case's main configuration; nothing in this file emits
    // changes, so the screen keeps seeing this one state.
    SceneAppState() { current.mainAppConfig = RemoteConfigUseCase().getMainConfig(); }
    const AppState &state() const override { return current; }
    Signal<AppState> &stateChanges() override { return changes; }
    // Does nothing, since the scene has no tunnel to stop.
    void turnOffVpn() override {}

    AppState current;
    Signal<AppState> changes;
};

// Keeps a scene's services alive as long as its screen. The use case answers at once, or
// never within the picture when `sendsForever` (the sending picture).
class SceneServices final : public QObject {
public:
    // The locale memory's reader yields no stored locale and its writer discards what it is given.
    explicit SceneServices(bool sendsForever) {
        auto localization = std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, AppPaths::assetsDir() + QStringLiteral("/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
                         [](QString) -> QCoro::Task<> { co_return; }});
        // The initialization task is started but not awaited here; the single processEvents call
        // lets queued work run once before the registry is filled.
        auto init = localization->initialize(QStringLiteral("en-US"));
        QCoreApplication::processEvents();
        auto useCase = std::make_shared<test::ScriptedUserFeedbackUseCase>(scheduler);
        // With sendsForever the use case waits 24 hours on the manual scheduler, which this file
        // never advances, so no reply arrives while the picture is taken.
        if (sendsForever) useCase->delay = std::chrono::hours(24);
        registry.registerSingleton<AppLocalization>(localization);
        registry.registerSingleton<Logger>(logger);
        registry.registerSingleton<EventBus>(std::make_shared<EventBus>());
        registry.registerSingleton<Scheduler>(std::static_pointer_cast<Scheduler>(scheduler));
        registry.registerSingleton<AbstractAnalyticsManager>(std::make_shared<AnalyticsManager>(logger));
        registry.registerSingleton<AbstractUserFeedbackUseCase>(useCase);
        // Preferences and secure storage write into the scene's temporary directory, so each scene
        // starts from empty storage.
        registry.registerSingleton<Preferences>(std::make_shared<Preferences>(
            std::make_shared<KeyValueStore>(QDir(storage.path()).filePath(QStringLiteral("preferences.json"))),
            std::make_shared<SecureStorage>(QDir(storage.path()).filePath(QStringLiteral("secure.bin")),
                                            std::make_shared<InMemoryMasterKeyStore>()),
            scheduler));
        // Controller factories go in last, once all the services above are registered.
        registerControllerFactories(registry);
    }
    // Declared first, so it is destroyed after the registry and the services it holds that write
    // into it.
    QTemporaryDir storage;
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // A clock that moves only when advanced, shared by the registry's Scheduler and the use case.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ServiceRegistry registry;
};

// Runs the event loop until `done` holds; the stored values are read on a worker thread.
bool until(const std::function<bool()> &done) {
    // At most 400 rounds. Each arms a 25 ms single-shot timer so the blocking wait wakes even when
    // no other event comes, which bounds the wait at about 400 × 25 ms = 10 s.
    for (int round = 0; round < 400 && !done(); ++round) {
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(25);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Checked once more, so a condition met during the last round still counts.
    return done();
}

// The screen as the client's route table opens it, its stored values read.
QWidget *feedbackScreen(bool sendsForever, const SceneContext &context) {
    // Allocated bare and later parented to the view, so the services are deleted together with the
    // screen.
    auto *services = new SceneServices(sendsForever);
    AppContext appContext = appContextFrom(services->registry);
    // The registry's context has its application state overwritten with the scene's fixed one.
    appContext.appState = std::make_shared<SceneAppState>();
    FeedbackView *view = nullptr;
    // Every route row is walked without stopping. Only rows named for feedback are built, and if
    // several share the name, the last one wins.
    for (const RouteRow &row : routeTable(appContext, controllerFactoriesFrom(services->registry))) {
        if (row.name == routes::kFeedback) view = qobject_cast<FeedbackView *>(row.build(RouteSettings{row.name, {}}));
    }
    // qFatal ends the whole run, not just this scene.
    if (!view) qFatal("no screen for the route %s", routes::kFeedback.data());
    services->setParent(view);
    bool started = false;
    // The subscription is released when the function returns, before the local started flag it
    // captures by reference goes out of scope.
    Subscription watch = view->bloc().stateChanges().listen([&started](const FeedbackState &) { started = true; });
    // A missing first state is reported to the scene, but the view is still returned.
    if (!until([&] { return started; })) context.fail(QStringLiteral("the stored values were never read"));
    return view;
}

// What the user typed, then the send button, once the screen is on show.
void typeAndSend(QWidget *window, const SceneContext &context, const QString &email,
                 const std::function<bool(FeedbackView *)> &answered) {
    // Looked up by type under the window the runner shows.
    auto *view = window->findChild<FeedbackView *>();
    if (!view) return context.fail(QStringLiteral("no feedback screen"));
    view->nameField()->setText(QStringLiteral("Anna Petrova"));
    view->emailField()->setText(email);
    view->messageField()->setText(QStringLiteral("The connection drops every few minutes."));
    // The click goes through the button's normal handler, as a user's press would.
    view->sendButton()->click();
    // answered decides when the picture may be taken; each scene below passes its own test.
    if (!until([&] { return answered(view); })) context.fail(QStringLiteral("the screen never answered the send"));
}

}  // namespace

// Each entry is a name, a builder and an optional step run on the shown window; nullptr means the
// built screen is pictured as it is.
void addFeedbackScreensGallery(ScreenshotRunner &runner) {
    runner.add({QStringLiteral("screen_feedback_empty"),
                [](const SceneContext &context) { return feedbackScreen(false, context); }, nullptr});
    // The address has no dot after the @. The scene waits until the email field shows error text.
    runner.add({QStringLiteral("screen_feedback_invalid_email"),
                [](const SceneContext &context) { return feedbackScreen(false, context); },
                [](QWidget *window, const SceneContext &context) {
                    typeAndSend(window, context, QStringLiteral("anna.petrova@mail"),
                                [](FeedbackView *view) { return !view->emailField()->errorText().isEmpty(); });
                }});
    // Built with sendsForever, so after a valid send the reply never comes and the scene waits
    // only for the busy button.
    runner.add({QStringLiteral("screen_feedback_sending"),
                [](const SceneContext &context) { return feedbackScreen(true, context); },
                [](QWidget *window, const SceneContext &context) {
                    typeAndSend(window, context, QStringLiteral("anna.petrova@mail.com"),
                                [](FeedbackView *view) { return view->sendButton()->isBusy(); });
                }});
    // The use case answers at once. The scene waits for three signs together: a toast in the
    // window, the message field cleared and the button no longer busy.
    runner.add({QStringLiteral("screen_feedback_sent"),
                [](const SceneContext &context) { return feedbackScreen(false, context); },
                [](QWidget *window, const SceneContext &context) {
                    typeAndSend(window, context, QStringLiteral("anna.petrova@mail.com"), [window](FeedbackView *view) {
                        return ToastHost::forWindow(window)->current().has_value() && view->messageField()->text().isEmpty() &&
                               !view->sendButton()->isBusy();
                    });
                }});
}

}  // namespace nimbra::screenshots

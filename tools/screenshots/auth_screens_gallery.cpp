/*
 * Registers screenshot scenes for the splash, code-entry and activation screens, built the way the
 * client's route table builds them. Each scene creates a SceneServices of real and fake services
 * over a ManualScheduler and adds the start-up doubles. It then builds the route's screen from the
 * table, makes the services a child of that screen, and advances the virtual clock for a fixed
 * time so the picture shows a chosen moment. The Answer decides how the fake account check
 * replies.
 */
#include "auth_screens_gallery.h"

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
#include "features/auth/activation_bloc.h"
#include "features/auth/auth_services.h"
#include "features/launch/launch_use_case.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "home_doubles.h"
#include "presentation/app/route_names.h"
#include "presentation/app/route_table.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/activation/activation_view.h"
#include "presentation/modules/code_entry/code_entry_view.h"
#include "presentation/modules/splash/splash_view.h"
#include "screenshot_runner.h"
#include "servers_doubles.h"
#include "timed_start_steps.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QLineEdit>

namespace nimbra::screenshots {

namespace {

// How the scene's account check answers: active, inactive, or never within the picture's
// time (a day of the scene's virtual clock), for the loading picture.
enum class Answer { never, active, inactive };

// A day of virtual time: any step given this delay never finishes, because the longest run here
// advances only 2200 ms.
constexpr Milliseconds kLongerThanAnyPicture = std::chrono::hours(24);

// Keeps a scene's services and virtual clock alive as long as its screen.
class SceneServices final : public QObject {
public:
    // The members declared below are initialised before this body runs, so logger, scheduler,
    // storage and registry are already usable here. All of them are deleted together with this
    // object once its parent goes.
    SceneServices(QObject *owner, Answer answer) : QObject(owner) {
        auto localization = std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, AppPaths::assetsDir() + QStringLiteral("/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
                         [](QString) -> QCoro::Task<> { co_return; }});
        auto init = localization->initialize(QStringLiteral("en-US"));
        // Gives the initialization started above one pass of the event loop before the services
        // are registered.
        QCoreApplication::processEvents();
        // No network and no stored URL.
        auto subscription = std::make_shared<test::FixedSubscriptionRepository>();
        subscription->url = std::nullopt;
        // For active and inactive, subscribed holds the reply. For never, the check is instead
        // delayed past any picture's time.
        auto account = std::make_shared<test::home::RecordingSubscriptionUseCase>(scheduler);
        account->subscribed = answer == Answer::active;
        if (answer == Answer::never) account->checkDelay = kLongerThanAnyPicture;
        registry.registerSingleton<AppLocalization>(localization);
        registry.registerSingleton<Logger>(logger);
        registry.registerSingleton<EventBus>(std::make_shared<EventBus>());
        // The shared ManualScheduler is registered as the Scheduler, so every service that
        // schedules work follows the clock runFor advances.
        registry.registerSingleton<Scheduler>(std::static_pointer_cast<Scheduler>(scheduler));
        registry.registerSingleton<AbstractAnalyticsManager>(std::make_shared<AnalyticsManager>(logger));
        registry.registerSingleton<AbstractSubscriptionRepository>(subscription);
        registry.registerSingleton<AbstractSubscriptionUseCase>(account);
        // The code entry asks the storage whether an account was lost; a fresh one says no.
        registry.registerSingleton<Preferences>(std::make_shared<Preferences>(
            std::make_shared<KeyValueStore>(QDir(storage.path()).filePath(QStringLiteral("preferences.json"))),
            std::make_shared<SecureStorage>(QDir(storage.path()).filePath(QStringLiteral("secure.bin")),
                                            std::make_shared<InMemoryMasterKeyStore>()),
            scheduler));
    }
    // Holds the preferences and secure-storage files and is removed with the scene.
    QTemporaryDir storage;
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // A virtual clock that moves only when runFor advances it.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ServiceRegistry registry;
};

// Runs the scene's controller on its own virtual clock for `ms`.
void runFor(ManualScheduler &scheduler, qint64 ms) {
    // Advances in 10 ms ticks and pumps events before each tick, so work queued by the previous
    // tick runs first; 1800 ms is 180 ticks. With 0 ms the loop is skipped and only the final
    // event pass happens.
    for (qint64 t = 0; t < ms; t += 10) {
        QCoreApplication::processEvents();
        scheduler.advance(Milliseconds(10));
    }
    QCoreApplication::processEvents();
}

// The screen as the client's route table opens it, with the client's controller
// factories over the scene's services.
template <typename View>
QWidget *screen(Answer answer, const QString &route, const QVariant &argument, qint64 runMs,
                const std::function<void(View *)> &then = {}) {
    // Created without a parent and given the view as parent below, so the services live exactly as
    // long as the screen.
    auto *services = new SceneServices(nullptr, answer);
    // Start-up steps that are still running when the splash is pictured.
    auto pending = std::make_shared<test::TimedSteps>(services->scheduler);
    // Both start-up steps take a virtual day, so anything waiting on them stays pending in every
    // picture.
    pending->prepareMs = pending->launchMs = kLongerThanAnyPicture.count();
    ServiceRegistry &r = services->registry;
    r.registerSingleton<AbstractAuthUserUseCase>(std::make_shared<AuthUseCase>(services->logger));
    // The same TimedSteps object serves as both the launch use case and the servers repository.
    r.registerSingleton<AbstractLaunchUseCase>(pending);
    r.registerSingleton<AbstractRemoteConfigUseCase>(std::make_shared<RemoteConfigUseCase>());
    r.registerSingleton<AbstractServersRepository>(pending);
    registerControllerFactories(r);
    View *view = nullptr;
    // Every row whose name matches is built, and the last match decides view. A widget that is not
    // a View leaves view null.
    for (const RouteRow &row : routeTable(appContextFrom(r), controllerFactoriesFrom(r))) {
        if (row.name == route) view = qobject_cast<View *>(row.build(RouteSettings{route, argument}));
    }
    // A route with no matching screen aborts the whole screenshot run.
    if (!view) qFatal("no screen for the route %s", qPrintable(route));
    services->setParent(view);
    // The clock runs only after the view and its controller exist. After that, then can apply
    // edits that need the built screen.
    runFor(*services->scheduler, runMs);
    if (then) then(view);
    return view;
}

}  // namespace

void addAuthScreensGallery(ScreenshotRunner &runner) {
    // Each scene is a name, a builder that returns the screen, and an optional callback that gets
    // the window. The splash is pictured at time zero.
    runner.add({QStringLiteral("screen_splash"),
                [](const SceneContext &) { return screen<SplashView>(Answer::never, routes::kSplash, {}, 0); },
                nullptr});
    runner.add({QStringLiteral("screen_code_entry"),
                [](const SceneContext &) { return screen<CodeEntryView>(Answer::never, routes::kCodeEntry, {}, 0); },
                nullptr});
    runner.add({QStringLiteral("screen_code_entry_filled"),
                [](const SceneContext &) {
                    // The code is typed into the field after the screen is built; the event pass
                    // lets the view react to the text before the picture.
                    return screen<CodeEntryView>(Answer::never, routes::kCodeEntry, {}, 0, [](CodeEntryView *view) {
                        view->codeField()->setText(QStringLiteral("NMB-7Q2K-94XD"));
                        QCoreApplication::processEvents();
                    });
                },
                nullptr});
    // The toast needs the window, so it is posted from the callback. The lookup returns quietly if
    // the window holds no code-entry view.
    runner.add({QStringLiteral("screen_code_entry_invalid"),
                [](const SceneContext &) { return screen<CodeEntryView>(Answer::never, routes::kCodeEntry, {}, 0); },
                [](QWidget *window, const SceneContext &) {
                    auto *view = window->findChild<CodeEntryView *>();
                    if (!view) return;
                    // What an empty code from a link shows.
                    ToastHost::forWindow(window)->postReplacing(
                        {ToastKind::error, QStringLiteral("Invalid code"),
                         QStringLiteral("Check the code and try again, or paste the whole subscription link."),
                         Milliseconds(60000)});
                }});
    // 35 steps of 50 ms reach 68 %, where the account check holds the bar.
    runner.add({QStringLiteral("screen_activation_loading"),
                [](const SceneContext &) {
                    return screen<ActivationView>(Answer::never, routes::kActivation, QStringLiteral("NMB-7Q2K-94XD"),
                                                  1800);
                },
                nullptr});
    runner.add({QStringLiteral("screen_activation_success"),
                [](const SceneContext &) {
                    // With the active answer the account check reports a subscription; the screen
                    // is pictured after 1990 ms.
                    return screen<ActivationView>(Answer::active, routes::kActivation, QStringLiteral("NMB-7Q2K-94XD"),
                                                  1990);
                },
                nullptr});
    runner.add({QStringLiteral("screen_activation_error"),
                [](const SceneContext &) {
                    // The argument is a subscription link rather than a code, and the inactive
                    // answer makes the check report no subscription.
                    return screen<ActivationView>(Answer::inactive, routes::kActivation,
                                                  QStringLiteral("https://example.com/sub/x"), 2200);
                },
                nullptr});
}

}  // namespace nimbra::screenshots

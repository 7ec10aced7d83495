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
#include "di/service_registry.h"
#include "features/auth/activation_bloc.h"
#include "features/auth/auth_services.h"
#include "features/launch/launch_use_case.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/activation/activation_view.h"
#include "presentation/modules/code_entry/code_entry_view.h"
#include "presentation/modules/splash/splash_view.h"
#include "screenshot_runner.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QLineEdit>

namespace nimbra::screenshots {

namespace {

struct Never {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

// The account side of the fixture: no network, a stored URL, and a check that answers
// as the scene needs (never, for the loading picture).
class FixtureSubscription final : public AbstractSubscriptionRepository, public AbstractSubscriptionUseCase {
public:
    enum class Answer { never, active, inactive };
    explicit FixtureSubscription(Answer answer) : answer_(answer) {}

    QCoro::Task<std::optional<QString>> getSubscriptionUrl() override { co_return std::optional<QString>(url_); }
    QCoro::Task<> setSubscriptionUrl(QString url) override {
        url_ = url;
        co_return;
    }
    QCoro::Task<SubscriptionInfo> fetchSubscriptionInfo(QString) override { co_return SubscriptionInfo{}; }
    QCoro::Task<std::optional<qint64>> getCachedExpireTimestamp() override { co_return std::nullopt; }
    QCoro::Task<> saveExpireTimestamp(qint64) override { co_return; }
    QCoro::Task<std::optional<QString>> getCachedAnnounce() override { co_return std::nullopt; }
    QCoro::Task<> saveAnnounce(QString) override { co_return; }
    QCoro::Task<TrafficInfo> getCachedTrafficInfo() override { co_return TrafficInfo{}; }
    QCoro::Task<> saveTrafficInfo(qint64, qint64) override { co_return; }

    QCoro::Task<bool> isSubscribed() override {
        // Never answers: the picture shows the wait while the account is checked.
        if (answer_ == Answer::never) co_await Never{};
        co_return answer_ == Answer::active;
    }
    QCoro::Task<bool> getCachedSubscriptionStatus() override { co_return answer_ == Answer::active; }
    QCoro::Task<std::optional<QDateTime>> getExpireDate() override { co_return std::nullopt; }
    void clearCache() override {}

private:
    Answer answer_;
    std::optional<QString> url_;
};

// Keeps a scene's services and virtual clock alive as long as its screen.
class SceneServices final : public QObject {
public:
    SceneServices(QObject *owner, FixtureSubscription::Answer answer) : QObject(owner) {
        auto localization = std::make_shared<AppLocalization>(
            logger, AppLocalizationAssetLoader(logger, AppPaths::assetsDir() + QStringLiteral("/translations")),
            LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
                         [](QString) -> QCoro::Task<> { co_return; }});
        auto init = localization->initialize(QStringLiteral("en-US"));
        QCoreApplication::processEvents();
        auto subscription = std::make_shared<FixtureSubscription>(answer);
        registry.registerSingleton<AppLocalization>(localization);
        registry.registerSingleton<Logger>(logger);
        registry.registerSingleton<EventBus>(std::make_shared<EventBus>());
        registry.registerSingleton<Scheduler>(std::static_pointer_cast<Scheduler>(scheduler));
        registry.registerSingleton<AbstractAnalyticsManager>(std::make_shared<AnalyticsManager>(logger));
        registry.registerSingleton<AbstractSubscriptionRepository>(subscription);
        registry.registerSingleton<AbstractSubscriptionUseCase>(subscription);
        // The code entry asks the storage whether an account was lost; a fresh one says no.
        registry.registerSingleton<Preferences>(std::make_shared<Preferences>(
            std::make_shared<KeyValueStore>(QDir(storage.path()).filePath(QStringLiteral("preferences.json"))),
            std::make_shared<SecureStorage>(QDir(storage.path()).filePath(QStringLiteral("secure.bin")),
                                            std::make_shared<InMemoryMasterKeyStore>()),
            scheduler));
    }
    QTemporaryDir storage;
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ServiceRegistry registry;
};

// Start-up steps that are still running when the splash is pictured.
class PendingStart final : public AbstractLaunchUseCase, public AbstractServersRepository {
public:
    QCoro::Task<LaunchType> handle() override {
        co_await Never{};
        co_return LaunchType::normal;
    }
    QCoro::Task<std::optional<VpnConfiguration>> prepare() override {
        co_await Never{};
        co_return std::nullopt;
    }
    QCoro::Task<QList<VpnConfiguration>> getServers(bool) override { co_return QList<VpnConfiguration>(); }
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override { co_return std::nullopt; }
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString) override { co_return std::nullopt; }
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(QString, std::optional<QString>,
                                                                       std::optional<QString>,
                                                                       std::optional<QString>) override {
        co_return QList<VpnConfiguration>();
    }
    QString lastBodyHash() const override { return {}; }
};

// Runs the scene's controller on its own virtual clock for `ms`.
void runFor(ManualScheduler &scheduler, qint64 ms) {
    for (qint64 t = 0; t < ms; t += 10) {
        QCoreApplication::processEvents();
        scheduler.advance(Milliseconds(10));
    }
    QCoreApplication::processEvents();
}

template <typename View>
QWidget *screen(FixtureSubscription::Answer answer, const QVariant &argument, qint64 runMs,
                const std::function<void(View *)> &then = {}) {
    auto *services = new SceneServices(nullptr, answer);
    auto pending = std::make_shared<PendingStart>();
    ServiceRegistry &r = services->registry;
    r.registerSingleton<AbstractAuthUserUseCase>(std::make_shared<AuthUseCase>(services->logger));
    r.registerSingleton<AbstractLaunchUseCase>(pending);
    r.registerSingleton<AbstractRemoteConfigUseCase>(std::make_shared<RemoteConfigUseCase>());
    r.registerSingleton<AbstractServersRepository>(pending);
    auto *view = new View(r, RouteSettings{QString(), argument});
    services->setParent(view);
    runFor(*services->scheduler, runMs);
    if (then) then(view);
    return view;
}

}  // namespace

void addAuthScreensGallery(ScreenshotRunner &runner) {
    using Answer = FixtureSubscription::Answer;
    runner.add({QStringLiteral("screen_splash"),
                [](const SceneContext &) { return screen<SplashView>(Answer::never, {}, 0); }, nullptr});
    runner.add({QStringLiteral("screen_code_entry"),
                [](const SceneContext &) { return screen<CodeEntryView>(Answer::never, {}, 0); }, nullptr});
    runner.add({QStringLiteral("screen_code_entry_filled"),
                [](const SceneContext &) {
                    return screen<CodeEntryView>(Answer::never, {}, 0, [](CodeEntryView *view) {
                        view->codeField()->setText(QStringLiteral("NMB-7Q2K-94XD"));
                        QCoreApplication::processEvents();
                    });
                },
                nullptr});
    runner.add({QStringLiteral("screen_code_entry_invalid"),
                [](const SceneContext &) { return screen<CodeEntryView>(Answer::never, {}, 0); },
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
                    return screen<ActivationView>(Answer::never, QStringLiteral("NMB-7Q2K-94XD"), 1800);
                },
                nullptr});
    runner.add({QStringLiteral("screen_activation_success"),
                [](const SceneContext &) {
                    return screen<ActivationView>(Answer::active, QStringLiteral("NMB-7Q2K-94XD"), 1990);
                },
                nullptr});
    runner.add({QStringLiteral("screen_activation_error"),
                [](const SceneContext &) {
                    return screen<ActivationView>(Answer::inactive, QStringLiteral("https://example.com/sub/x"), 2200);
                },
                nullptr});
}

}  // namespace nimbra::screenshots

#include "app_main.h"

#include "core/async/task_utils.h"
#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/utils/startup_trace.h"
#include "features/app/start_steps.h"
#include "features/routing_profiles/routing_profiles_repository.h"

#include <QDebug>
#include <QLocale>

namespace nimbra {

namespace {

void initAnalytics(ServiceRegistry &registry) {
    const QString measurementId = buildSetting(BuildSetting::analyticsMeasurementId);
    const QString projectId = buildSetting(BuildSetting::analyticsProjectId);
    try {
        if (measurementId.isEmpty()) throw Error(QStringLiteral("no measurement identifier configured"));
        // Ready only with a client attached: without one the manager drops every event,
        // and the console must not claim otherwise.
        const auto manager = std::dynamic_pointer_cast<AnalyticsManager>(registry.get<AbstractAnalyticsManager>());
        if (!manager || !manager->isInitialized()) {
            qDebug().noquote() << QStringLiteral("Analytics disabled: no client attached, events are not sent");
            return;
        }
        qDebug().noquote() << QStringLiteral("Windows analytics ready: ") + measurementId + QStringLiteral(" (") +
                                  projectId + QLatin1Char(')');
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Failed to init Windows analytics: ") +
                                  describeException(std::current_exception());
    }
}

void installErrorHandlers(const std::shared_ptr<Logger> &logger) {
    setUncaughtErrorHandler([logger](std::exception_ptr error) {
        const QString text = describeException(error);
        logger->error(QStringLiteral("Uncaught async error: ") + text, text);
    });
}

}  // namespace

QCoro::Task<> appMain(ServiceRegistry &registry, DependencyOptions options) {
    startupTrace(QStringLiteral("main: enter"));
    startupTrace(QStringLiteral("main: binding ready"));

    auto dependencies = configureDependencies(registry, options);
    co_await std::move(dependencies);
    startupTrace(QStringLiteral("main: DI ready"));

    initAnalytics(registry);
    installErrorHandlers(registry.get<Logger>());
    startupTrace(QStringLiteral("main: firebase ready"));

    co_await registry.get<AppLocalization>()->initialize(QLocale::system().name());
    startupTrace(QStringLiteral("main: localization ready"));

    auto seeding = seedRoutingProfiles(registry.get<AbstractRoutingProfilesRepository>(), registry.get<Logger>());
    co_await std::move(seeding);
    startupTrace(QStringLiteral("main: profiles seeded"));
}

}  // namespace nimbra

/*
 * Brings the application up in a fixed order: dependency setup, removal of the last feedback
 * files, analytics, the uncaught-error handler, localization, notifications and routing-profile
 * seeding. Every await goes through a named local on a line of its own, and each finished step is
 * written to the startup trace. Failures of analytics are logged and swallowed; an exception from
 * any other awaited step ends appMain and reaches whoever awaits it.
 */
#include "app_main.h"

#include "core/async/task_utils.h"
#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/managers/measurement_protocol_client.h"
#include "core/preferences/preferences.h"
#include "core/utils/startup_trace.h"
#include "features/app/start_steps.h"
#include "features/notifications/notification_service.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "features/user_feedback/feedback_attachments.h"

#include <QDebug>
#include <QLocale>

namespace nimbra {

namespace {

// Attaches the Measurement Protocol client to the manager. Without a measurement id (the
// default build) or with settings that cannot work, no client is attached and the manager
// drops every event.
void initAnalytics(ServiceRegistry &registry) {
    const QString projectId = buildSetting(BuildSetting::analyticsProjectId);
    try {
        // The registry hands out the abstract interface and only AnalyticsManager takes a client,
        // so any other binding throws into the catch below and startup goes on without analytics.
        const auto manager = std::dynamic_pointer_cast<AnalyticsManager>(registry.get<AbstractAnalyticsManager>());
        if (!manager) throw Error(QStringLiteral("the analytics manager takes no client"));
        const MeasurementProtocolSettings settings = MeasurementProtocolSettings::fromBuild();
        manager->setClient(std::make_shared<MeasurementProtocolClient>(settings, registry.get<Preferences>(),
                                                                       registry.get<Scheduler>(), registry.get<Logger>()));
        qDebug().noquote() << QStringLiteral("Windows analytics ready: ") + settings.measurementId + QStringLiteral(" (") +
                                  projectId + QLatin1Char(')');
    } catch (...) {
        // Whatever was thrown above, registry lookups and settings included, ends here as a debug
        // line and never leaves initAnalytics.
        qDebug().noquote() << QStringLiteral("Failed to init Windows analytics: ") +
                                  describeException(std::current_exception());
    }
}

void installErrorHandlers(const std::shared_ptr<Logger> &logger) {
    // The lambda shares ownership of the logger, so it stays alive while this handler is
    // installed; from now on failures of spawned tasks are logged instead of dropped.
    setUncaughtErrorHandler([logger](std::exception_ptr error) {
        const QString text = describeException(error);
        logger->error(QStringLiteral("Uncaught async error: ") + text, text);
    });
}

}  // namespace

QCoro::Task<> appMain(ServiceRegistry &registry, DependencyOptions options) {
    startupTrace(QStringLiteral("main: enter"));
    startupTrace(QStringLiteral("main: binding ready"));

    // The registry is filled here; every registry.get below relies on it having finished.
    auto dependencies = configureDependencies(registry, options);
    co_await std::move(dependencies);
    startupTrace(QStringLiteral("main: DI ready"));
    // The files of the last feedback e-mail: its mail program has had them since.
    if (!removeFeedbackAttachments(defaultFeedbackAttachmentsFolder())) {
        registry.get<Logger>()->warning(QStringLiteral("The feedback files' folder is not this user's own: left alone"));
    }

    initAnalytics(registry);
    installErrorHandlers(registry.get<Logger>());
    startupTrace(QStringLiteral("main: firebase ready"));

    // The system locale's name, such as "de_DE", selects the language; a failure here ends
    // appMain.
    co_await registry.get<AppLocalization>()->initialize(QLocale::system().name());
    startupTrace(QStringLiteral("main: localization ready"));

    // A facility that fails is logged; the client runs on without notifications.
    const auto notifications = registry.get<AbstractNotificationService>();
    auto initializing = notifications->initialize();
    co_await std::move(initializing);
    startupTrace(QStringLiteral("main: notifications ready"));

    auto seeding = seedRoutingProfiles(registry.get<AbstractRoutingProfilesRepository>(), registry.get<Logger>());
    co_await std::move(seeding);
    startupTrace(QStringLiteral("main: profiles seeded"));
}

}  // namespace nimbra

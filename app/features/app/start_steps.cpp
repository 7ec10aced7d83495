/*
 * Prepares the data folder at start-up: it seeds the routing profiles, stores the base directory
 * and installs the rule-set files into it. Each step is awaited before the next one starts.
 */
#include "features/app/start_steps.h"

#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "features/singbox/singbox_service.h"
#include "features/srs_files/srs_files_service.h"

namespace nimbra {

QCoro::Task<> seedRoutingProfiles(std::shared_ptr<AbstractRoutingProfilesRepository> profiles,
                                  std::shared_ptr<Logger> logger) {
    // A seeding failure is logged and swallowed, so start-up goes on to the folder steps.
    try {
        auto seeding = profiles->ensureSeeded();
        co_await std::move(seeding);
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to seed the routing profiles"), describeException(std::current_exception()));
    }
}

QCoro::Task<> prepareDataFolder(std::shared_ptr<AbstractRoutingProfilesRepository> profiles,
                                std::shared_ptr<Preferences> preferences,
                                std::shared_ptr<AbstractSrsFilesService> srsFiles, std::shared_ptr<Logger> logger) {
    auto seeding = seedRoutingProfiles(std::move(profiles), logger);
    co_await std::move(seeding);
    // The stored directory comes back as the result, and the rule-set files are installed there.
    auto storing = storeBaseDirectory(std::move(preferences), QString());
    const QString base = co_await std::move(storing);
    // A failed copy is logged by the service; the configuration then names what is there.
    auto installing = srsFiles->ensureSrsFiles(base);
    co_await std::move(installing);
}

}  // namespace nimbra

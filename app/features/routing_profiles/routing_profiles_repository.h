/*
 * Declares the routing profile store as an interface, so callers can swap the implementation, and
 * one implementation backed by Preferences. ensureSeeded should run first, since the other reads
 * see an empty list until then. Moves between the stored profiles and the working preferences
 * happen only when applyToPrefs or a sync method is called.
 */
#pragma once

#include "features/routing_profiles/routing_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

class Preferences;

// Moves values between the stored profiles and the routing preferences, which are the
// working copy of the active profile that the configuration builder reads.
class AbstractRoutingProfilesRepository {
public:
    virtual ~AbstractRoutingProfilesRepository() = default;
    // Does nothing once any profile is stored. Until it has run, getActiveProfile gives nullopt.
    virtual QCoro::Task<> ensureSeeded() = 0;
    // User profiles in stored order, then the preset profiles in stored order.
    virtual QCoro::Task<QList<RoutingProfile>> getProfiles() = 0;
    virtual QCoro::Task<std::optional<RoutingProfile>> getProfile(QString id) = 0;
    // The raw stored id, which may be unset or match no stored profile; getActiveProfile resolves
    // both cases.
    virtual QCoro::Task<std::optional<QString>> getActiveId() = 0;
    virtual QCoro::Task<std::optional<RoutingProfile>> getActiveProfile() = 0;
    virtual QCoro::Task<> setActive(QString id) = 0;
    // Writes to the preferences only; neither the stored list nor the active id changes.
    virtual QCoro::Task<> applyToPrefs(RoutingProfile profile) = 0;
    virtual QCoro::Task<std::optional<RoutingProfile>> syncProfileFromPrefs(QString id) = 0;
    // Copies the preferences into the profile named by the active id. With no active id it does
    // nothing.
    virtual QCoro::Task<> syncActiveFromPrefs() = 0;
    // The reverse of syncActiveFromPrefs, using getActiveProfile's fallback.
    virtual QCoro::Task<> restoreActiveToPrefs() = 0;
    virtual QCoro::Task<> saveProfile(RoutingProfile profile) = 0;
    virtual QCoro::Task<std::optional<RoutingProfile>> resetProfile(QString id) = 0;
    virtual QCoro::Task<> deleteProfile(QString id) = 0;
};

class RoutingProfilesRepository final : public AbstractRoutingProfilesRepository {
public:
    explicit RoutingProfilesRepository(std::shared_ptr<Preferences> preferences);

    QCoro::Task<> ensureSeeded() override;
    QCoro::Task<QList<RoutingProfile>> getProfiles() override;
    QCoro::Task<std::optional<RoutingProfile>> getProfile(QString id) override;
    QCoro::Task<std::optional<QString>> getActiveId() override;
    QCoro::Task<std::optional<RoutingProfile>> getActiveProfile() override;
    QCoro::Task<> setActive(QString id) override;
    QCoro::Task<> applyToPrefs(RoutingProfile profile) override;
    QCoro::Task<std::optional<RoutingProfile>> syncProfileFromPrefs(QString id) override;
    QCoro::Task<> syncActiveFromPrefs() override;
    QCoro::Task<> restoreActiveToPrefs() override;
    QCoro::Task<> saveProfile(RoutingProfile profile) override;
    QCoro::Task<std::optional<RoutingProfile>> resetProfile(QString id) override;
    QCoro::Task<> deleteProfile(QString id) override;

private:
    // Reads and writes of the profile list go through this pair, always as a whole list.
    QCoro::Task<QList<RoutingProfile>> readStored();
    QCoro::Task<> store(QList<RoutingProfile> profiles);

    std::shared_ptr<Preferences> preferences_;
};

}  // namespace nimbra

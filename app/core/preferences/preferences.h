#pragma once

#include "core/async/clock.h"
#include "core/preferences/display_settings.h"
#include "core/preferences/dns_settings.h"
#include "core/preferences/installed_package_info.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/preference_keys.h"
#include "core/preferences/preference_settings.h"
#include "core/preferences/routing_settings.h"
#include "core/preferences/security_event_record.h"
#include "core/preferences/setting.h"
#include "core/preferences/url_info.h"
#include "core/preferences/window_bounds.h"
#include "core/secure_storage/abstract_secure_storage.h"
#include "domain/json.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nimbra {

// The one service through which the application reads and writes its persisted
// settings and lists. It holds no state: every getter reads the store, so two readers
// always see the latest write. Every operation that changes a stored value on the basis
// of what is stored (list edits, counters, the event log, the catalogue propagation into
// the routing profiles) is one transaction of the key-value store, so overlapping calls
// never lose an update. The two account values live in the secure storage.
//
// A setting that is one value under one key is a typed Setting (preference_settings.h);
// get(setting) and set(setting, value) read and write any of them, and the named accessor
// pairs below are made from them. The operations with more to them are written out, one
// file per topic (preferences_<topic>.cpp).
//
// Routing profiles are plain JSON objects here; only their "urls" and "appPackages"
// members are touched, everything else is kept as stored.
class Preferences {
public:
    static constexpr int kSecurityEventLogCapacity = 200;

    Preferences(std::shared_ptr<KeyValueStore> store, std::shared_ptr<AbstractSecureStorage> secureStorage,
                std::shared_ptr<const Clock> clock);

    // A typed setting's stored value, or its fallback when nothing usable is stored.
    template <typename T, typename Codec>
    QCoro::Task<T> get(const Setting<T, Codec> &setting) {
        if constexpr (std::is_same_v<T, std::optional<typename Setting<T, Codec>::Stored>>) {
            return Codec::read(store_, QString::fromLatin1(setting.key));
        } else {
            return readOr<T, Codec>(store_, QString::fromLatin1(setting.key), setting.fallback);
        }
    }
    template <typename T, typename Codec>
    QCoro::Task<> set(const Setting<T, Codec> &setting, typename Setting<T, Codec>::Stored value) {
        return Codec::write(store_, QString::fromLatin1(setting.key), std::move(value));
    }
    // Removes the stored value: the getter gives the fallback again.
    template <typename T, typename Codec>
    QCoro::Task<> clear(const Setting<T, Codec> &setting) {
        return store_->remove(QString::fromLatin1(setting.key));
    }

    // Servers
    NIMBRA_SETTING_ACCESSORS(currentServerId, setCurrentServerId, PreferenceSettings::selectedServerId)
    QCoro::Task<QStringList> getFavoriteVpnConfigs() { return get(PreferenceSettings::favoriteVpnConfigs); }
    QCoro::Task<> addFavoriteVpnConfig(QString serverId);
    QCoro::Task<> removeFavoriteVpnConfig(QString serverId);
    QCoro::Task<QStringList> getClosedServerSections() { return get(PreferenceSettings::closedServerSections); }
    NIMBRA_SETTING_ACCESSORS(getServerSort, setServerSort, PreferenceSettings::serverSortBy)
    NIMBRA_SETTING_ACCESSORS(currentProtocol, setCurrentProtocol, PreferenceSettings::currentProtocol)

    // Appearance
    NIMBRA_SETTING_ACCESSORS(currentTheme, setCurrentTheme, PreferenceSettings::currentTheme)
    NIMBRA_SETTING_ACCESSORS(currentLanguage, setCurrentLanguage, PreferenceSettings::currentLanguage)

    // DNS
    NIMBRA_SETTING_ACCESSORS(currentDnsServer, setCurrentDnsServer, PreferenceSettings::selectedDnsServer)
    NIMBRA_SETTING_ACCESSORS(encryptDnsTraffic, setEncryptDnsTraffic, PreferenceSettings::encryptDnsTraffic)
    QCoro::Task<QList<CustomDnsServer>> customDnsServers();
    QCoro::Task<> setCustomDnsServers(QList<CustomDnsServer> servers);
    QCoro::Task<> addCustomDns(CustomDnsServer server);
    QCoro::Task<> updateCustomDns(CustomDnsServer server);
    QCoro::Task<> removeCustomDns(QString id);
    NIMBRA_SETTING_ACCESSORS(selectedCustomDnsId, setSelectedCustomDnsId, PreferenceSettings::selectedCustomDnsId)
    QCoro::Task<> removeSelectedCustomDnsId() { return clear(PreferenceSettings::selectedCustomDnsId); }
    NIMBRA_SETTING_ACCESSORS(currentIpStrategy, setCurrentIpStrategy, PreferenceSettings::selectedIpStrategy)
    QCoro::Task<ActiveDns> activeDns();

    // Connection
    NIMBRA_SETTING_ACCESSORS(currentTunnelMode, setCurrentTunnelMode, PreferenceSettings::selectedTunnelMode)
    NIMBRA_SETTING_ACCESSORS(allowLocalNetwork, setAllowLocalNetwork, PreferenceSettings::allowLocalNetwork)
    NIMBRA_SETTING_ACCESSORS(autoConnect, setAutoConnect, PreferenceSettings::autoConnect)
    NIMBRA_SETTING_ACCESSORS(forceLandscapeOrientation, setForceLandscapeOrientation,
                             PreferenceSettings::forceLandscapeOrientation)

    // Split tunnelling
    QCoro::Task<std::optional<bool>> enableSplitTunneling() { return get(PreferenceSettings::enableSplitTunneling); }
    // Never off: the own key, else the older shared "splitTunnelingMode"; "include"
    // gives include, anything else exclude.
    QCoro::Task<PerAppProxyMode> appsSplitTunnelingMode();
    QCoro::Task<> setAppsSplitTunnelingMode(PerAppProxyMode mode) {
        return set(PreferenceSettings::appsSplitTunnelingMode, mode);
    }
    QCoro::Task<PerAppProxyMode> urlsSplitTunnelingMode();
    QCoro::Task<> setUrlsSplitTunnelingMode(PerAppProxyMode mode) {
        return set(PreferenceSettings::urlsSplitTunnelingMode, mode);
    }
    NIMBRA_SETTING_ACCESSORS(excludePerProxyApps, setExcludePerProxyApps, PreferenceSettings::perAppProxyExcludeList)
    // One transaction over the application list (same rules as updateSplitTunnelingUrls).
    QCoro::Task<> updateExcludePerProxyApps(std::function<QStringList(const QStringList &stored)> change);
    QCoro::Task<QList<InstalledPackageInfo>> userSplitTunnelingApps();
    QCoro::Task<> setUserSplitTunnelingApps(QList<InstalledPackageInfo> apps);
    QCoro::Task<> addUserSplitTunnelingApp(QString name, QString path);
    QCoro::Task<> updateUserSplitTunnelingApp(QString oldPath, QString name, QString newPath);
    QCoro::Task<> removeUserSplitTunnelingApp(QString path);
    static bool isSameAppPath(const QString &a, const QString &b);
    QCoro::Task<UrlInfoSet> splitTunnelingUrls();
    QCoro::Task<> setSplitTunnelingUrls(UrlInfoSet urls);
    // One transaction over the URL list: `change` receives the user catalogue and the
    // stored list and returns the new list (written only when it differs). It runs on
    // the store's worker, so it may only use its arguments and its own captures.
    using UrlListChange = std::function<UrlInfoSet(const UrlInfoSet &userCatalogue, const UrlInfoSet &stored)>;
    QCoro::Task<> updateSplitTunnelingUrls(UrlListChange change);
    QCoro::Task<UrlInfoSet> userSplitTunnelingUrls();
    // Stores every entry as a user URL that is not active, whatever its flags.
    QCoro::Task<> setUserSplitTunnelingUrls(UrlInfoSet urls);
    QCoro::Task<> addSplitTunnelingUrl(QString name, QString url);
    QCoro::Task<> updateSplitTunnelingUrl(QString oldUrl, QString name, QString newUrl);
    QCoro::Task<> removeSplitTunnelingUrl(QString url);
    // List filters: false is written on the first read.
    QCoro::Task<bool> showEnabledApps();
    QCoro::Task<bool> showEnabledUrls();
    NIMBRA_SETTING_ACCESSORS(hideSystemApps, setHideSystemApps, PreferenceSettings::hideSystemTunnelingApps)
    NIMBRA_SETTING_ACCESSORS(selectedGeoSites, setSelectedGeoSites, PreferenceSettings::selectedGeoSites)
    // Adds the id at the end, or removes it, in one transaction.
    QCoro::Task<> setGeoSiteSelected(QString id, bool selected);

    // Block list
    QCoro::Task<UrlInfoSet> blacklistedUrls();
    QCoro::Task<> setBlacklistedUrls(UrlInfoSet urls);
    // The same transaction over the block list (the user catalogue argument is empty).
    QCoro::Task<> updateBlacklistedUrls(UrlListChange change);
    QCoro::Task<> addBlacklistedUrl(QString name, QString url);
    QCoro::Task<> updateBlacklistedUrl(QString oldUrl, QString name, QString newUrl);
    QCoro::Task<> removeBlacklistedUrl(QString url);
    NIMBRA_SETTING_ACCESSORS(enableBlackList, setEnableBlackList, PreferenceSettings::enableBlackList)

    // Routing profiles and the working copy of the active one
    QCoro::Task<std::vector<Json>> routingProfiles();
    QCoro::Task<> setRoutingProfiles(std::vector<Json> profiles);
    NIMBRA_SETTING_ACCESSORS(activeRoutingProfileId, setActiveRoutingProfileId, PreferenceSettings::activeRoutingProfileId)
    NIMBRA_SETTING_ACCESSORS(routingDefaultMode, setRoutingDefaultMode, PreferenceSettings::routingDefaultMode)
    NIMBRA_SETTING_ACCESSORS(serverPreset, setServerPreset, PreferenceSettings::serverPreset)
    NIMBRA_SETTING_ACCESSORS(activeProfileIsCustom, setActiveProfileIsCustom, PreferenceSettings::activeProfileIsCustom)
    NIMBRA_SETTING_ACCESSORS(activeProfileIncludesWhitelist, setActiveProfileIncludesWhitelist,
                             PreferenceSettings::activeProfileIncludesWhitelist)
    NIMBRA_SETTING_ACCESSORS(activeProfileIncludesRuDirect, setActiveProfileIncludesRuDirect,
                             PreferenceSettings::activeProfileIncludesRuDirect)

    // Subscription and account
    QCoro::Task<std::optional<QString>> subscriptionUrl();
    QCoro::Task<> setSubscriptionUrl(QString url);
    QCoro::Task<> removeSubscriptionUrl();
    QCoro::Task<std::optional<QString>> cachedSubscriptionBody();
    QCoro::Task<> setCachedSubscriptionBody(QString body);
    // Once after the secure storage had to start afresh (its account values are gone):
    // the path the unreadable file was kept under. Taking it clears it.
    QCoro::Task<std::optional<QString>> takeSecureStorageResetNotice();
    NIMBRA_SETTING_ACCESSORS(subscriptionPingUrl, setSubscriptionPingUrl, PreferenceSettings::subscriptionPingUrl)
    QCoro::Task<> clearSubscriptionPingUrl() { return clear(PreferenceSettings::subscriptionPingUrl); }
    NIMBRA_SETTING_ACCESSORS(subscriptionAnnounce, setSubscriptionAnnounce, PreferenceSettings::subscriptionAnnounce)
    NIMBRA_SETTING_ACCESSORS(subscriptionExpireTimestamp, setSubscriptionExpireTimestamp,
                             PreferenceSettings::subscriptionExpireTimestamp)
    NIMBRA_SETTING_ACCESSORS(trafficLimitBytes, setTrafficLimitBytes, PreferenceSettings::trafficLimitBytes)
    NIMBRA_SETTING_ACCESSORS(trafficUsedBytes, setTrafficUsedBytes, PreferenceSettings::trafficUsedBytes)
    // Empty when absent or undecodable; values that are not texts are turned into text.
    NIMBRA_SETTING_ACCESSORS(cachedServerDescriptions, setCachedServerDescriptions,
                             PreferenceSettings::cachedServerDescriptions)

    // Core and rule sets
    NIMBRA_SETTING_ACCESSORS(basePath, setBasePath, PreferenceSettings::basePath)
    NIMBRA_SETTING_ACCESSORS(srsRuleSetEtag, setSrsRuleSetEtag, PreferenceSettings::srsRuleSetEtag)
    NIMBRA_SETTING_ACCESSORS(srsRuleSetCheckedAt, setSrsRuleSetCheckedAt, PreferenceSettings::srsRuleSetCheckedAt)

    // Timers, launches, onboarding, feedback
    NIMBRA_SETTING_ACCESSORS(timerStartTime, setTimerStartTime, PreferenceSettings::timerStartTime)
    QCoro::Task<> removeTimerStartTime() { return clear(PreferenceSettings::timerStartTime); }
    NIMBRA_SETTING_ACCESSORS(launchCount, setLaunchCount, PreferenceSettings::launchCount)
    QCoro::Task<bool> isHomeOnboardingCompleted() { return get(PreferenceSettings::homeOnboardingCompleted); }
    QCoro::Task<> setHomeOnboardingCompleted() { return set(PreferenceSettings::homeOnboardingCompleted, true); }
    NIMBRA_SETTING_ACCESSORS(userEmail, setUserEmail, PreferenceSettings::userEmail)
    NIMBRA_SETTING_ACCESSORS(userName, setUserName, PreferenceSettings::userName)

    // Window
    // Absent unless all four values are stored.
    QCoro::Task<std::optional<WindowBounds>> windowBounds();
    QCoro::Task<> setWindowBounds(double x, double y, double width, double height);
    NIMBRA_SETTING_ACCESSORS(windowMaximized, setWindowMaximized, PreferenceSettings::windowMaximized)
    NIMBRA_SETTING_ACCESSORS(dockedServerListFraction, setDockedServerListFraction,
                             PreferenceSettings::dockedServerListFraction)

    // Security toolkit
    NIMBRA_SETTING_ACCESSORS(securityTipsEnabled, setSecurityTipsEnabled, PreferenceSettings::securityTipsEnabled)
    // Newest first; a damaged log reads as empty and invalid records are skipped.
    QCoro::Task<QList<SecurityEventRecord>> securityEventsLog();
    // Puts {type, now} first and keeps at most kSecurityEventLogCapacity records.
    QCoro::Task<> addSecurityEvent(SecurityEventType type);
    QCoro::Task<qint64> securityUrlsCheckedCount() { return get(PreferenceSettings::securityUrlsCheckedCount); }
    QCoro::Task<> incrementSecurityUrlsCheckedCount();
    QCoro::Task<> setFirstLaunchCompleted() { return set(PreferenceSettings::firstLaunchCompleted, true); }

    // Usage statistics ("Send anonymous usage statistics")
    NIMBRA_SETTING_ACCESSORS(analyticsEnabled, setAnalyticsEnabled, PreferenceSettings::analyticsEnabled)
    NIMBRA_SETTING_ACCESSORS(analyticsClientId, setAnalyticsClientId, PreferenceSettings::analyticsClientId)

private:
    template <typename T, typename Codec>
    static QCoro::Task<T> readOr(std::shared_ptr<KeyValueStore> store, QString key, T fallback) {
        const std::optional<T> stored = co_await Codec::read(store, std::move(key));
        co_return stored.value_or(std::move(fallback));
    }
    QCoro::Task<std::optional<QString>> readAccountValue(QString key);
    QCoro::Task<> writeAccountValue(QString key, QString value);
    QCoro::Task<PerAppProxyMode> splitTunnelingMode(QString key);
    QCoro::Task<bool> readListFilter(QString key);

    std::shared_ptr<KeyValueStore> store_;
    std::shared_ptr<AbstractSecureStorage> secureStorage_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace nimbra

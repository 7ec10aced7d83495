#pragma once

#include "core/async/clock.h"
#include "core/preferences/display_settings.h"
#include "core/preferences/dns_settings.h"
#include "core/preferences/installed_package_info.h"
#include "core/preferences/key_value_store.h"
#include "core/preferences/routing_settings.h"
#include "core/preferences/security_event_record.h"
#include "core/preferences/url_info.h"
#include "core/preferences/window_bounds.h"
#include "core/secure_storage/abstract_secure_storage.h"
#include "core/utils/json.h"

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

// The persisted names of every setting. Spelt exactly as stored: renaming one loses
// the users' value.
namespace PreferenceKeys {
inline constexpr char selectedServerId[] = "selectedServerId";
inline constexpr char favoriteVpnConfigs[] = "favoriteVpnConfigs";
inline constexpr char closedServerSections[] = "closedServerSections";
inline constexpr char serverSortBy[] = "serverSortBy";
inline constexpr char currentProtocol[] = "currentProtocol";
inline constexpr char currentTheme[] = "currentTheme";
inline constexpr char currentLanguage[] = "currentLanguage";
inline constexpr char selectedDnsServerKey[] = "selectedDnsServerKey";
inline constexpr char encryptDnsTraffic[] = "encryptDnsTraffic";
inline constexpr char customDnsServersList[] = "customDnsServersList";
inline constexpr char selectedCustomDnsId[] = "selectedCustomDnsId";
inline constexpr char selectedIpStrategyKey[] = "selectedIpStrategyKey";
inline constexpr char selectedTunnelModeKey[] = "selectedTunnelModeKey";
inline constexpr char allowLocalNetwork[] = "allowLocalNetwork";
inline constexpr char autoConnect[] = "autoConnect";
inline constexpr char forceLandscapeOrientation[] = "forceLandscapeOrientation";
inline constexpr char enableSplitTunneling[] = "enableSplitTunneling";
inline constexpr char appsSplitTunnelingMode[] = "appsSplitTunnelingMode";
inline constexpr char urlsSplitTunnelingMode[] = "urlsSplitTunnelingMode";
inline constexpr char splitTunnelingMode[] = "splitTunnelingMode";
inline constexpr char perAppProxyExcludeList[] = "perAppProxyExcludeList";
inline constexpr char userSplitTunnelingAppsList[] = "userSplitTunnelingAppsList";
inline constexpr char splitTunnelingUrlsList[] = "splitTunnelingUrlsList";
inline constexpr char userSplitTunnelingUrlsList[] = "userSplitTunnelingUrlsList";
inline constexpr char showEnabledTunnelingApps[] = "showEnabledTunnelingApps";
inline constexpr char showEnabledTunnelingUrls[] = "showEnabledTunnelingUrls";
inline constexpr char hideSystemTunnelingApps[] = "hideSystemTunnelingApps";
inline constexpr char selectedGeoSites[] = "selectedGeoSites";
inline constexpr char blacklistedUrlsList[] = "blacklistedUrlsList";
inline constexpr char enableBlackList[] = "enableBlackList";
inline constexpr char routingProfiles[] = "routingProfiles";
inline constexpr char activeRoutingProfileId[] = "activeRoutingProfileId";
inline constexpr char routingDefaultMode[] = "routingDefaultMode";
inline constexpr char serverPreset[] = "serverPreset";
inline constexpr char activeProfileIsCustom[] = "activeProfileIsCustom";
inline constexpr char activeProfileIncludesWhitelist[] = "activeProfileIncludesWhitelist";
inline constexpr char activeProfileIncludesRuDirect[] = "activeProfileIncludesRuDirect";
inline constexpr char subscriptionPingUrl[] = "subscriptionPingUrl";
inline constexpr char subscriptionAnnounce[] = "subscriptionAnnounce";
inline constexpr char subscriptionExpireTimestamp[] = "subscriptionExpireTimestamp";
inline constexpr char trafficLimitBytes[] = "trafficLimitBytes";
inline constexpr char trafficUsedBytes[] = "trafficUsedBytes";
inline constexpr char cachedServerDescriptions[] = "cachedServerDescriptions";
inline constexpr char basePath[] = "basePath";
inline constexpr char srsRuleSetEtag[] = "srsRuleSetEtag";
inline constexpr char srsRuleSetCheckedAt[] = "srsRuleSetCheckedAt";
inline constexpr char currentTimerValue[] = "currentTimerValue";
inline constexpr char launchCount[] = "launchCount";
inline constexpr char homeOnboardingCompleted[] = "homeOnboardingCompleted";
inline constexpr char userEmailFeedback[] = "userEmailFeedback";
inline constexpr char userNameFeedback[] = "userNameFeedback";
inline constexpr char windowX[] = "windowX";
inline constexpr char windowY[] = "windowY";
inline constexpr char windowWidth[] = "windowWidth";
inline constexpr char windowHeight[] = "windowHeight";
inline constexpr char windowMaximized[] = "windowMaximized";
inline constexpr char dockedServerListFraction[] = "dockedServerListFraction";
inline constexpr char securityTipsEnabled[] = "security_tips_enabled";
inline constexpr char securityEventsLog[] = "security_events_log";
inline constexpr char securityUrlsCheckedCount[] = "security_urls_checked_count";
inline constexpr char firstLaunchCompleted[] = "first_launch_completed";
}  // namespace PreferenceKeys

// Keys of the encrypted secure storage.
namespace SecureStorageKeys {
inline constexpr char subscriptionUrl[] = "subscriptionUrl";
inline constexpr char cachedSubscriptionBody[] = "cachedSubscriptionBody";
inline constexpr char clashApiToken[] = "clashApiToken";
inline constexpr char clashApiPort[] = "clashApiPort";
inline constexpr char mixedInPort[] = "mixedInPort";
inline constexpr char vaultEntries[] = "vaultEntries";
inline constexpr char userId[] = "userId";
inline constexpr char accessToken[] = "accessToken";
inline constexpr char deviceToken[] = "deviceToken";
}  // namespace SecureStorageKeys

// The one service through which the application reads and writes its persisted
// settings and lists. It holds no state: every getter reads the store, so two readers
// always see the latest write. Every operation that changes a stored value on the basis
// of what is stored (list edits, counters, the event log, the catalogue propagation into
// the routing profiles) is one transaction of the key-value store, so overlapping calls
// never lose an update. The two account values live in the secure storage.
//
// Routing profiles are plain JSON objects here; only their "urls" and "appPackages"
// members are touched, everything else is kept as stored.
class Preferences {
public:
    static constexpr int kSecurityEventLogCapacity = 200;

    Preferences(std::shared_ptr<KeyValueStore> store, std::shared_ptr<AbstractSecureStorage> secureStorage,
                std::shared_ptr<const Clock> clock);

    // Servers
    QCoro::Task<std::optional<QString>> currentServerId();
    QCoro::Task<> setCurrentServerId(QString id);
    QCoro::Task<QStringList> getFavoriteVpnConfigs();
    QCoro::Task<> addFavoriteVpnConfig(QString serverId);
    QCoro::Task<> removeFavoriteVpnConfig(QString serverId);
    QCoro::Task<QStringList> getClosedServerSections();
    QCoro::Task<ServerSortOption> getServerSort();
    QCoro::Task<> setServerSort(ServerSortOption option);
    QCoro::Task<std::optional<Protocols>> currentProtocol();
    QCoro::Task<> setCurrentProtocol(Protocols protocol);

    // Appearance
    QCoro::Task<std::optional<ThemeType>> currentTheme();
    QCoro::Task<> setCurrentTheme(ThemeType theme);
    QCoro::Task<std::optional<Languages>> currentLanguage();
    QCoro::Task<> setCurrentLanguage(Languages language);

    // DNS
    QCoro::Task<std::optional<DnsServers>> currentDnsServer();
    QCoro::Task<> setCurrentDnsServer(DnsServers server);
    QCoro::Task<std::optional<bool>> encryptDnsTraffic();
    QCoro::Task<> setEncryptDnsTraffic(bool value);
    QCoro::Task<QList<CustomDnsServer>> customDnsServers();
    QCoro::Task<> setCustomDnsServers(QList<CustomDnsServer> servers);
    QCoro::Task<> addCustomDns(CustomDnsServer server);
    QCoro::Task<> updateCustomDns(CustomDnsServer server);
    QCoro::Task<> removeCustomDns(QString id);
    QCoro::Task<std::optional<QString>> selectedCustomDnsId();
    QCoro::Task<> setSelectedCustomDnsId(QString id);
    QCoro::Task<> removeSelectedCustomDnsId();
    QCoro::Task<std::optional<IpStrategy>> currentIpStrategy();
    QCoro::Task<> setCurrentIpStrategy(IpStrategy strategy);
    QCoro::Task<ActiveDns> activeDns();

    // Connection
    QCoro::Task<std::optional<TunnelMode>> currentTunnelMode();
    QCoro::Task<> setCurrentTunnelMode(TunnelMode mode);
    QCoro::Task<bool> allowLocalNetwork();
    QCoro::Task<> setAllowLocalNetwork(bool value);
    QCoro::Task<std::optional<bool>> autoConnect();
    QCoro::Task<> setAutoConnect(bool value);
    QCoro::Task<std::optional<bool>> forceLandscapeOrientation();
    QCoro::Task<> setForceLandscapeOrientation(bool value);

    // Split tunnelling
    QCoro::Task<std::optional<bool>> enableSplitTunneling();
    // Never off: the own key, else the older shared "splitTunnelingMode"; "include"
    // gives include, anything else exclude.
    QCoro::Task<PerAppProxyMode> appsSplitTunnelingMode();
    QCoro::Task<> setAppsSplitTunnelingMode(PerAppProxyMode mode);
    QCoro::Task<PerAppProxyMode> urlsSplitTunnelingMode();
    QCoro::Task<> setUrlsSplitTunnelingMode(PerAppProxyMode mode);
    QCoro::Task<QStringList> excludePerProxyApps();
    QCoro::Task<> setExcludePerProxyApps(QStringList paths);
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
    QCoro::Task<bool> hideSystemApps();
    QCoro::Task<> setHideSystemApps(bool value);
    QCoro::Task<QStringList> selectedGeoSites();
    QCoro::Task<> setSelectedGeoSites(QStringList ids);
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
    QCoro::Task<std::optional<bool>> enableBlackList();
    QCoro::Task<> setEnableBlackList(bool value);

    // Routing profiles and the working copy of the active one
    QCoro::Task<std::vector<Json>> routingProfiles();
    QCoro::Task<> setRoutingProfiles(std::vector<Json> profiles);
    QCoro::Task<std::optional<QString>> activeRoutingProfileId();
    QCoro::Task<> setActiveRoutingProfileId(QString id);
    QCoro::Task<RoutingDefaultMode> routingDefaultMode();
    QCoro::Task<> setRoutingDefaultMode(RoutingDefaultMode mode);
    QCoro::Task<ServerPreset> serverPreset();
    QCoro::Task<> setServerPreset(ServerPreset preset);
    QCoro::Task<bool> activeProfileIsCustom();
    QCoro::Task<> setActiveProfileIsCustom(bool value);
    QCoro::Task<bool> activeProfileIncludesWhitelist();
    QCoro::Task<> setActiveProfileIncludesWhitelist(bool value);
    QCoro::Task<bool> activeProfileIncludesRuDirect();
    QCoro::Task<> setActiveProfileIncludesRuDirect(bool value);

    // Subscription and account
    QCoro::Task<std::optional<QString>> subscriptionUrl();
    QCoro::Task<> setSubscriptionUrl(QString url);
    QCoro::Task<> removeSubscriptionUrl();
    QCoro::Task<std::optional<QString>> cachedSubscriptionBody();
    QCoro::Task<> setCachedSubscriptionBody(QString body);
    // Once after the secure storage had to start afresh (its account values are gone):
    // the path the unreadable file was kept under. Taking it clears it.
    QCoro::Task<std::optional<QString>> takeSecureStorageResetNotice();
    QCoro::Task<std::optional<QString>> subscriptionPingUrl();
    QCoro::Task<> setSubscriptionPingUrl(QString url);
    QCoro::Task<> clearSubscriptionPingUrl();
    QCoro::Task<std::optional<QString>> subscriptionAnnounce();
    QCoro::Task<> setSubscriptionAnnounce(QString text);
    QCoro::Task<std::optional<qint64>> subscriptionExpireTimestamp();
    QCoro::Task<> setSubscriptionExpireTimestamp(qint64 seconds);
    QCoro::Task<std::optional<qint64>> trafficLimitBytes();
    QCoro::Task<> setTrafficLimitBytes(qint64 bytes);
    QCoro::Task<std::optional<qint64>> trafficUsedBytes();
    QCoro::Task<> setTrafficUsedBytes(qint64 bytes);
    // Empty when absent or undecodable; values that are not texts are turned into text.
    QCoro::Task<QMap<QString, QString>> cachedServerDescriptions();
    QCoro::Task<> setCachedServerDescriptions(QMap<QString, QString> descriptions);

    // Core and rule sets
    QCoro::Task<QString> basePath();
    QCoro::Task<> setBasePath(QString path);
    QCoro::Task<std::optional<QString>> srsRuleSetEtag();
    QCoro::Task<> setSrsRuleSetEtag(QString etag);
    QCoro::Task<std::optional<qint64>> srsRuleSetCheckedAt();
    QCoro::Task<> setSrsRuleSetCheckedAt(qint64 ms);

    // Timers, launches, onboarding, feedback
    QCoro::Task<std::optional<qint64>> timerStartTime();
    QCoro::Task<> setTimerStartTime(qint64 ms);
    QCoro::Task<> removeTimerStartTime();
    QCoro::Task<qint64> launchCount();
    QCoro::Task<> setLaunchCount(qint64 count);
    QCoro::Task<bool> isHomeOnboardingCompleted();
    QCoro::Task<> setHomeOnboardingCompleted();
    QCoro::Task<std::optional<QString>> userEmail();
    QCoro::Task<> setUserEmail(QString email);
    QCoro::Task<std::optional<QString>> userName();
    QCoro::Task<> setUserName(QString name);

    // Window
    // Absent unless all four values are stored.
    QCoro::Task<std::optional<WindowBounds>> windowBounds();
    QCoro::Task<> setWindowBounds(double x, double y, double width, double height);
    QCoro::Task<bool> windowMaximized();
    QCoro::Task<> setWindowMaximized(bool value);
    QCoro::Task<std::optional<double>> dockedServerListFraction();
    QCoro::Task<> setDockedServerListFraction(double fraction);

    // Security toolkit
    QCoro::Task<bool> securityTipsEnabled();
    QCoro::Task<> setSecurityTipsEnabled(bool value);
    // Newest first; a damaged log reads as empty and invalid records are skipped.
    QCoro::Task<QList<SecurityEventRecord>> securityEventsLog();
    // Puts {type, now} first and keeps at most kSecurityEventLogCapacity records.
    QCoro::Task<> addSecurityEvent(SecurityEventType type);
    QCoro::Task<qint64> securityUrlsCheckedCount();
    QCoro::Task<> incrementSecurityUrlsCheckedCount();
    QCoro::Task<> setFirstLaunchCompleted();

private:
    QCoro::Task<std::optional<QString>> readAccountValue(QString key);
    QCoro::Task<> writeAccountValue(QString key, QString value);
    QCoro::Task<PerAppProxyMode> splitTunnelingMode(QString key);
    QCoro::Task<bool> readListFilter(QString key);
    template <typename E>
    QCoro::Task<std::optional<E>> readEnum(QString key);

    std::shared_ptr<KeyValueStore> store_;
    std::shared_ptr<AbstractSecureStorage> secureStorage_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace nimbra

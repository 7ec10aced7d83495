#pragma once

#include "core/preferences/display_settings.h"
#include "core/preferences/dns_settings.h"
#include "core/preferences/preference_keys.h"
#include "core/preferences/routing_settings.h"
#include "core/preferences/setting.h"

#include <QMap>

namespace nimbra {

// The cached server descriptions: a JSON object text under one string key. Reading is
// lenient: an absent, non-text or undecodable value is an empty map, and members that
// are not texts are turned into text.
struct ServerDescriptionsCodec {
    static QCoro::Task<std::optional<QMap<QString, QString>>> read(std::shared_ptr<KeyValueStore> store, QString key);
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString key, QMap<QString, QString> descriptions);
};

// The settings that are one value under one key: type, stored key, the value read when
// nothing usable is stored, and encoding. Preferences reads and writes them with
// get(setting) and set(setting, value); its named accessors are made from these.
namespace PreferenceSettings {

namespace K = PreferenceKeys;

// Servers
inline const Setting<std::optional<QString>> selectedServerId{K::selectedServerId};
inline const Setting<QStringList> favoriteVpnConfigs{K::favoriteVpnConfigs, {}};
inline const Setting<QStringList> closedServerSections{K::closedServerSections, {}};
// Only the explicit choices are honoured; anything else is the default order.
inline const Setting<ServerSortOption> serverSortBy{K::serverSortBy, ServerSortOption::byDefault};
inline const Setting<std::optional<Protocols>> currentProtocol{K::currentProtocol};

// Appearance
inline const Setting<std::optional<ThemeType>> currentTheme{K::currentTheme};
inline const Setting<std::optional<Languages>> currentLanguage{K::currentLanguage};

// DNS
inline const Setting<std::optional<DnsServers>> selectedDnsServer{K::selectedDnsServerKey};
inline const Setting<std::optional<bool>> encryptDnsTraffic{K::encryptDnsTraffic};
inline const Setting<std::optional<QString>> selectedCustomDnsId{K::selectedCustomDnsId};
inline const Setting<std::optional<IpStrategy>> selectedIpStrategy{K::selectedIpStrategyKey};

// Connection
inline const Setting<std::optional<TunnelMode>> selectedTunnelMode{K::selectedTunnelModeKey};
inline const Setting<bool> allowLocalNetwork{K::allowLocalNetwork, true};
inline const Setting<std::optional<bool>> autoConnect{K::autoConnect};
inline const Setting<std::optional<bool>> forceLandscapeOrientation{K::forceLandscapeOrientation};

// Split tunnelling (the modes fall back to an older key: see Preferences)
inline const Setting<std::optional<bool>> enableSplitTunneling{K::enableSplitTunneling};
inline const Setting<PerAppProxyMode> appsSplitTunnelingMode{K::appsSplitTunnelingMode, PerAppProxyMode::exclude};
inline const Setting<PerAppProxyMode> urlsSplitTunnelingMode{K::urlsSplitTunnelingMode, PerAppProxyMode::exclude};
inline const Setting<QStringList> perAppProxyExcludeList{K::perAppProxyExcludeList, {}};
inline const Setting<bool> hideSystemTunnelingApps{K::hideSystemTunnelingApps, false};
inline const Setting<QStringList> selectedGeoSites{K::selectedGeoSites, {}};

// Block list
inline const Setting<std::optional<bool>> enableBlackList{K::enableBlackList};

// Routing profiles
inline const Setting<std::optional<QString>> activeRoutingProfileId{K::activeRoutingProfileId};
inline const Setting<RoutingDefaultMode> routingDefaultMode{K::routingDefaultMode, RoutingDefaultMode::bypassVpn};
inline const Setting<ServerPreset> serverPreset{K::serverPreset, ServerPreset::standard};
inline const Setting<bool> activeProfileIsCustom{K::activeProfileIsCustom, false};
inline const Setting<bool> activeProfileIncludesWhitelist{K::activeProfileIncludesWhitelist, false};
inline const Setting<bool> activeProfileIncludesRuDirect{K::activeProfileIncludesRuDirect, false};

// Subscription
inline const Setting<std::optional<QString>> subscriptionPingUrl{K::subscriptionPingUrl};
inline const Setting<std::optional<QString>> subscriptionAnnounce{K::subscriptionAnnounce};
inline const Setting<std::optional<qint64>> subscriptionExpireTimestamp{K::subscriptionExpireTimestamp};
inline const Setting<std::optional<qint64>> trafficLimitBytes{K::trafficLimitBytes};
inline const Setting<std::optional<qint64>> trafficUsedBytes{K::trafficUsedBytes};
inline const Setting<QMap<QString, QString>, ServerDescriptionsCodec> cachedServerDescriptions{K::cachedServerDescriptions, {}};

// Core and rule sets
inline const Setting<QString> basePath{K::basePath, {}};
inline const Setting<std::optional<QString>> srsRuleSetEtag{K::srsRuleSetEtag};
inline const Setting<std::optional<qint64>> srsRuleSetCheckedAt{K::srsRuleSetCheckedAt};

// Timers, launches, onboarding, feedback
inline const Setting<std::optional<qint64>> timerStartTime{K::currentTimerValue};
inline const Setting<qint64> launchCount{K::launchCount, 0};
inline const Setting<bool> homeOnboardingCompleted{K::homeOnboardingCompleted, false};
inline const Setting<std::optional<QString>> userEmail{K::userEmailFeedback};
inline const Setting<std::optional<QString>> userName{K::userNameFeedback};

// Window
inline const Setting<bool> windowMaximized{K::windowMaximized, false};
inline const Setting<std::optional<double>> dockedServerListFraction{K::dockedServerListFraction};

// Security toolkit
inline const Setting<bool> securityTipsEnabled{K::securityTipsEnabled, true};
inline const Setting<qint64> securityUrlsCheckedCount{K::securityUrlsCheckedCount, 0};
inline const Setting<bool> firstLaunchCompleted{K::firstLaunchCompleted, false};

// Usage statistics: sent unless the user turned them off; the client id is random, made
// on the first send, and tied to nothing about the user or the machine.
inline const Setting<bool> analyticsEnabled{K::analyticsEnabled, true};
inline const Setting<std::optional<QString>> analyticsClientId{K::analyticsClientId};

}  // namespace PreferenceSettings

}  // namespace nimbra

/*
 * Names every persisted setting as a compile-time char array, so each on-disk key is spelt once.
 * PreferenceSettings binds most of them to typed Setting objects, and preference_storage turns
 * them into QString keys with QString::fromLatin1 inside store transactions. The texts are stored
 * identifiers, not display labels. Lookups are exact, so changing a constant's value makes
 * existing values unreadable.
 */
#pragma once

namespace nimbra {

// The persisted names of every setting. Spelt exactly as stored: renaming one loses
// the users' value.
namespace PreferenceKeys {
// Read as an optional string; absence means no server has been chosen.
inline constexpr char selectedServerId[] = "selectedServerId";
inline constexpr char favoriteVpnConfigs[] = "favoriteVpnConfigs";
inline constexpr char closedServerSections[] = "closedServerSections";
inline constexpr char serverSortBy[] = "serverSortBy";
// This and the theme and language keys are read as optional enum values by PreferenceSettings.
inline constexpr char currentProtocol[] = "currentProtocol";
inline constexpr char currentTheme[] = "currentTheme";
inline constexpr char currentLanguage[] = "currentLanguage";
// The constant ends in Key and so does the stored text; the matching setting is called
// selectedDnsServer.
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
// Stored as JSON text holding a list. readProfiles decodes it and rejects any profile lacking a
// text "id", a boolean "isPreset" or a known "serverPreset".
inline constexpr char routingProfiles[] = "routingProfiles";
inline constexpr char activeRoutingProfileId[] = "activeRoutingProfileId";
inline constexpr char routingDefaultMode[] = "routingDefaultMode";
// The same preset names are checked inside each stored routing profile through
// fromKey<ServerPreset>.
inline constexpr char serverPreset[] = "serverPreset";
inline constexpr char activeProfileIsCustom[] = "activeProfileIsCustom";
inline constexpr char activeProfileIncludesWhitelist[] = "activeProfileIncludesWhitelist";
inline constexpr char activeProfileIncludesRuDirect[] = "activeProfileIncludesRuDirect";
inline constexpr char subscriptionPingUrl[] = "subscriptionPingUrl";
inline constexpr char subscriptionAnnounce[] = "subscriptionAnnounce";
// This and the two traffic keys are read as optional 64-bit integers.
inline constexpr char subscriptionExpireTimestamp[] = "subscriptionExpireTimestamp";
inline constexpr char trafficLimitBytes[] = "trafficLimitBytes";
inline constexpr char trafficUsedBytes[] = "trafficUsedBytes";
// Holds a JSON object encoded as one text, read and written by ServerDescriptionsCodec.
inline constexpr char cachedServerDescriptions[] = "cachedServerDescriptions";
inline constexpr char basePath[] = "basePath";
inline constexpr char srsRuleSetEtag[] = "srsRuleSetEtag";
inline constexpr char srsRuleSetCheckedAt[] = "srsRuleSetCheckedAt";
// The setting reading this key is named timerStartTime; the key text must stay as it is.
inline constexpr char currentTimerValue[] = "currentTimerValue";
inline constexpr char launchCount[] = "launchCount";
inline constexpr char homeOnboardingCompleted[] = "homeOnboardingCompleted";
// Read by the settings userEmail and userName, which drop the Feedback suffix.
inline constexpr char userEmailFeedback[] = "userEmailFeedback";
inline constexpr char userNameFeedback[] = "userNameFeedback";
inline constexpr char windowX[] = "windowX";
inline constexpr char windowY[] = "windowY";
inline constexpr char windowWidth[] = "windowWidth";
inline constexpr char windowHeight[] = "windowHeight";
// Reads as false when absent.
inline constexpr char windowMaximized[] = "windowMaximized";
inline constexpr char dockedServerListFraction[] = "dockedServerListFraction";
// These four keys use snake_case, unlike the rest. Since lookups are exact, respelling them in
// camelCase would hide the stored values.
inline constexpr char securityTipsEnabled[] = "security_tips_enabled";
inline constexpr char securityEventsLog[] = "security_events_log";
inline constexpr char securityUrlsCheckedCount[] = "security_urls_checked_count";
inline constexpr char firstLaunchCompleted[] = "first_launch_completed";
// Reads as true when absent, so statistics are on until the user stores false.
inline constexpr char analyticsEnabled[] = "analyticsEnabled";
inline constexpr char analyticsClientId[] = "analyticsClientId";
}  // namespace PreferenceKeys

// Keys of the encrypted secure storage.
namespace SecureStorageKeys {
// Plain identifiers like the preference keys, and bound by the same rule: keep their spelling.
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

}  // namespace nimbra

/*
 * Declares the client's usage events and their parameter keys. The X-macro list
 * NIMBRA_ANALYTICS_EVENTS drives both the AnalyticsEventNames enum here and the switch in
 * analyticsEventName. As a result, an event added or renamed in the list changes the enumerator
 * and its sent text together. Parameters are an optional map of texts, and the helpers build
 * one-entry maps keyed by the snake-case spellings of AnalyticsKeyValueParam.
 */
#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace nimbra {

// Every usage event the client reports; the name sent is the enumerator's name.
#define NIMBRA_ANALYTICS_EVENTS(X)                  \
    X(navigationSplashScreenOpened)                 \
    X(navigationHomeScreenScreenOpened)             \
    X(navigationServersListScreenOpened)            \
    X(navigationSettingsScreenOpened)               \
    X(navigationDnsScreenOpened)                    \
    X(navigationSplitTunnelingScreenOpened)         \
    X(navigationBlackListScreenOpened)              \
    X(navigationNewUrlOpened)                       \
    X(navigationProtocolsScreenOpened)              \
    X(navigationLanguageScreenOpened)               \
    X(navigationThemeScreenOpened)                  \
    X(navigationPrivacyPolicyScreenOpened)          \
    X(navigationFeedbackScreenOpened)               \
    X(settingsForceLandscapeOrientationToggleTapped) \
    X(authOtpSent)                                  \
    X(authOtpVerified)                              \
    X(homeSideMenuTapped)                           \
    X(pingReloadTapped)                             \
    X(serverAddedToFavorite)                        \
    X(serverRemovedFromFavorite)                    \
    X(serverSelectedFromSystemList)                 \
    X(serverSelectedFromUserList)                   \
    X(dnsServerSelected)                            \
    X(dnsEncryptDnsTrafficToggleTapped)             \
    X(splitTunnelingEnabledToggleTapped)            \
    X(splitTunnelingAppToggleTapped)                \
    X(splitTunnelingUserUrlToggleTapped)            \
    X(splitTunnelingUserAppCreated)                 \
    X(splitTunnelingUserAppChanged)                 \
    X(splitTunnelingUserAppDeleted)                 \
    X(splitTunnelingUserUrlCreated)                 \
    X(splitTunnelingUserUrlChanged)                 \
    X(splitTunnelingUserUrlDeleted)                 \
    X(blacklistUserUrlCreated)                      \
    X(blacklistUserUrlChanged)                      \
    X(blacklistUserUrlDeleted)                      \
    X(blacklistUserUrlToggleTapped)                 \
    X(settingsProtocolsChanged)                     \
    X(settingsLanguageChanged)                      \
    X(settingsThemeChanged)                         \
    X(settingsPrivacyPolicyTapped)                  \
    X(settingsTermsOfUseTapped)                     \
    X(feedbackSent)                                 \
    X(feedbackMessengerTapped)                      \
    X(notificationsPermissionRequested)

// Enumerators follow the list order, so navigationSplashScreenOpened is 0 and each later entry is
// one more. Reordering the list changes the numeric values but not the names that are sent.
enum class AnalyticsEventNames {
// Each X(name) becomes "name,"; the trailing comma after the last entry is allowed in an enum.
#define NIMBRA_ENUMERATOR(name) name,
    // Passing another one-argument macro to the list is the way to generate further code per
    // event.
    NIMBRA_ANALYTICS_EVENTS(NIMBRA_ENUMERATOR)
#undef NIMBRA_ENUMERATOR
};

// Returns the enumerator's own spelling: serverAddedToFavorite gives "serverAddedToFavorite". A
// value outside the enum gives an empty string.
QString analyticsEventName(AnalyticsEventNames event);

// Event parameters: a map of texts, or none.
using AnalyticsParams = std::optional<QMap<QString, QString>>;

// The parameter keys that events carry.
enum class AnalyticsKeyValueParam { enabled, id, ip, dnsName, url, protocol, language, themeName, messenger };
// Multi-word keys are sent in snake case: dnsName gives "dns_name" and themeName gives
// "theme_name". A value outside the enum gives an empty string.
QString analyticsParamKey(AnalyticsKeyValueParam key);  // "enabled", "id", "ip", "dns_name", ...

// {"enabled": "true"|"false"}
AnalyticsParams asEnabledParam(bool enabled);
// {key: value}
AnalyticsParams asAnalyticsParam(const QString &value, AnalyticsKeyValueParam key);

}  // namespace nimbra

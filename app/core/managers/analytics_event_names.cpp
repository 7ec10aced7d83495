/*
 * Turns analytics enums into the texts sent with events. Event names come from the same X-macro
 * list as the enum, so each case returns its enumerator's own spelling. Parameter keys are spelled
 * out in snake case, and the two helpers wrap a single key and value into the optional map that
 * events carry.
 */
#include "core/managers/analytics_event_names.h"

namespace nimbra {

QString analyticsEventName(AnalyticsEventNames event) {
    switch (event) {
#define NIMBRA_NAME_CASE(name) \
    case AnalyticsEventNames::name: return QStringLiteral(#name);
        // Expands to one case per list entry, such as case AnalyticsEventNames::feedbackSent:
        // return "feedbackSent"; an event added to the list gets its name here automatically.
        NIMBRA_ANALYTICS_EVENTS(NIMBRA_NAME_CASE)
#undef NIMBRA_NAME_CASE
    }
    // Only a value outside the enumerators gets here; it gives an empty name.
    return {};
}

QString analyticsParamKey(AnalyticsKeyValueParam key) {
    switch (key) {
    case AnalyticsKeyValueParam::enabled: return QStringLiteral("enabled");
    case AnalyticsKeyValueParam::id: return QStringLiteral("id");
    case AnalyticsKeyValueParam::ip: return QStringLiteral("ip");
    case AnalyticsKeyValueParam::dnsName: return QStringLiteral("dns_name");
    case AnalyticsKeyValueParam::url: return QStringLiteral("url");
    case AnalyticsKeyValueParam::protocol: return QStringLiteral("protocol");
    case AnalyticsKeyValueParam::language: return QStringLiteral("language");
    case AnalyticsKeyValueParam::themeName: return QStringLiteral("theme_name");
    case AnalyticsKeyValueParam::messenger: return QStringLiteral("messenger");
    }
    return {};
}

AnalyticsParams asEnabledParam(bool enabled) {
    // The key is written literally and matches analyticsParamKey(AnalyticsKeyValueParam::enabled).
    return QMap<QString, QString>{{QStringLiteral("enabled"), enabled ? QStringLiteral("true") : QStringLiteral("false")}};
}

AnalyticsParams asAnalyticsParam(const QString &value, AnalyticsKeyValueParam key) {
    return QMap<QString, QString>{{analyticsParamKey(key), value}};
}

}  // namespace nimbra

/*
 * Reports whether a default rule has domain conditions and whether it has any other kind; the
 * matcher uses both to decide whether a host name alone can settle the rule.
 */
#include "srs/rule_set.h"

namespace nimbra::srs {

bool DefaultRule::hasDomainConditions() const {
    return !domain.empty() || !domainSuffix.empty() || !domainKeyword.empty() || !domainRegex.empty();
}

bool DefaultRule::hasOtherConditions() const {
    return !queryType.empty() || !network.empty() || !sourceIpCidr.empty() || !ipCidr.empty() ||
           !sourcePort.empty() || !sourcePortRange.empty() || !port.empty() || !portRange.empty() ||
           !processName.empty() || !processPath.empty() || !processPathRegex.empty() || !packageName.empty() ||
           !wifiSsid.empty() || !wifiBssid.empty() || !networkType.empty() || networkIsExpensive ||
           networkIsConstrained;
}

}  // namespace nimbra::srs

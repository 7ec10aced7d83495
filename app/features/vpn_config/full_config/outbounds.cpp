/*
 * Sets the user's domain strategy on every outbound whose type is not one of the listed non-proxy
 * kinds. Each urltest group is then made to interrupt existing connections, and only groups that
 * were not already set are counted for the log.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

namespace nimbra::full_config {

void tuneOutbounds(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Logger &log = context.log;
    Json &outbounds = body["outbounds"];
    if (!outbounds.is_array()) return;
    if (in.strategy) {
        // Outbounds without a type string get no strategy either.
        static const QStringList noStrategy{"direct", "block", "dns", "selector", "urltest", "loadbalance"};
        for (auto &outbound : outbounds) {
            const auto type = jsonString(outbound, "type");
            if (type && !noStrategy.contains(*type)) outbound["domain_strategy"] = toUtf8(*in.strategy);
        }
        log.info(QStringLiteral("Outbounds: set domain_strategy=%1 on proxy outbounds").arg(*in.strategy));
    }
    int changed = 0;
    for (auto &outbound : outbounds) {
        if (jsonString(outbound, "type") != QStringLiteral("urltest")) continue;
        // Groups already set to true are skipped and not counted.
        if (outbound.value("interrupt_exist_connections", Json()) == true) continue;
        outbound["interrupt_exist_connections"] = true;
        ++changed;
    }
    if (changed > 0) {
        log.info(QStringLiteral("Outbounds: set interrupt_exist_connections=true on %1 urltest group(s)").arg(changed));
    }
}

}  // namespace nimbra::full_config

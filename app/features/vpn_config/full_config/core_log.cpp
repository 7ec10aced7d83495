/*
 * Forces sing-box's log into singbox.log under the base directory and enables it, setting a debug
 * level and timestamps only where the subscription gave none.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"
#include "core/utils/base_directory.h"

namespace nimbra::full_config {

void redirectCoreLog(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Json log = body.value("log", Json::object());
    const QString output = pathUnderBase(in.base, QStringLiteral("singbox.log"));
    log["output"] = toUtf8(singboxPath(in.base, output));
    log["disabled"] = false;
    // Subscription values for level and timestamp win over these defaults.
    if (!log.contains("level")) log["level"] = "debug";
    if (!log.contains("timestamp")) log["timestamp"] = true;
    body["log"] = std::move(log);
    context.log.info(QStringLiteral("Log patched: output forced to ") + output);
}

}  // namespace nimbra::full_config

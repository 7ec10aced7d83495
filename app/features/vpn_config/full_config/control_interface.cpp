/*
 * Patches the body's "experimental" section. The clash API listens on loopback with the given port
 * and secret, its UI download keys are removed, and the cache file is set under the base
 * directory. Other keys the subscription put in clash_api are kept.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/utils/base_directory.h"

namespace nimbra::full_config {

void configureControlInterface(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Json experimental = body.value("experimental", Json::object());
    Json clash = experimental.value("clash_api", Json::object());
    if (in.clashApiPort) clash["external_controller"] = toUtf8(QStringLiteral("127.0.0.1:") + *in.clashApiPort);
    if (in.clashApiToken) clash["secret"] = toUtf8(*in.clashApiToken);
    // Erasing a key that is absent has no effect.
    clash.erase("external_ui");
    clash.erase("external_ui_download_url");
    clash.erase("external_ui_download_detour");
    experimental["clash_api"] = std::move(clash);
    const QString cacheFile = pathUnderBase(in.base, QStringLiteral("cache.db"));
    experimental["cache_file"] = Json{{"path", toUtf8(singboxPath(in.base, cacheFile))}, {"cache_id", "nimbra"}};
    body["experimental"] = std::move(experimental);
}

}  // namespace nimbra::full_config

/*
 * Decides how auto routing treats the selected server and stores the result in the context's
 * category. It does nothing unless auto routing is on and a server is selected. The server's tag
 * comes from its first configuration. That tag and the alphabetical divider are then located among
 * the body's outbounds. The category follows from the country code, the title and those two
 * positions, and is logged.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

namespace nimbra::full_config {

namespace {

// The raw title wins when it is non-empty; the display title is used only when the raw title is
// empty.
QString selectedTitle(const UserVpnConfiguration &server) {
    return server.rawTitle.isEmpty() ? server.title : server.rawTitle;
}

}  // namespace

void resolveSelectedServerCategory(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Logger &log = context.log;
    if (!context.autoRouting || !in.selectedServer) return;
    const UserVpnConfiguration &server = in.selectedServer->user;
    // With no configurations there is no tag, so selectedIndex stays empty and the server can
    // never rank after the divider.
    const auto tag = server.configurations.isEmpty() ? std::nullopt : tagFromUrl(server.configurations.first().url);
    const OutboundLocation location = locateInOutbounds(body.value("outbounds", Json::array()), tag);
    if (!location.dividerIndex) {
        log.warning(QStringLiteral("Auto routing: alphabetical divider not found in subscription — no server "
                                   "treated as unrouted"));
    }
    context.category = resolveServerRoutingCategory(server.region.countryCode, location.dividerIndex,
                                                    selectedTitle(server), location.selectedIndex);
    const auto index = [](std::optional<int> value) { return value ? QString::number(*value) : QStringLiteral("null"); };
    log.info(QStringLiteral("Auto routing: category=%1 (index=%2, divider=%3)")
                 .arg(categoryName(*context.category), index(location.selectedIndex), index(location.dividerIndex)));
}

}  // namespace nimbra::full_config

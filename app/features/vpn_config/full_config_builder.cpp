/*
 * Runs the rewrite steps over a subscription body in a fixed order. All steps share one
 * FullConfigContext holding the body, the inputs and the logger, so each step sees the edits of
 * the earlier ones. Only the rule-set step is asynchronous: it awaits the remote resolver before
 * the direct resolver, DNS and outbounds are touched.
 */
#include "features/vpn_config/full_config_builder.h"

#include "domain/error.h"
#include "core/logger/logger.h"
#include "features/vpn_config/full_config/full_config_sections.h"

namespace nimbra {

FullConfigBuilder::FullConfigBuilder(std::shared_ptr<Logger> logger, RemoteRuleSetResolver remoteRuleSets)
    : logger_(std::move(logger)), remoteRuleSets_(std::move(remoteRuleSets)) {}

QCoro::Task<Json> FullConfigBuilder::build(Json body, FullConfigInputs inputs) {
    using namespace full_config;
    // Local copies keep the logger and resolver alive in the coroutine frame across the await,
    // whatever becomes of the builder.
    auto logger = logger_;
    const RemoteRuleSetResolver remote = remoteRuleSets_;
    // Checked before the context is built, since every step assumes an object with an outbounds
    // array.
    if (!body.is_object() || !body.contains("outbounds") || !body["outbounds"].is_array()) {
        throw Error(QStringLiteral("The configuration has no outbounds list"));
    }
    FullConfigContext context(body, inputs, *logger);
    resolveSelectedServerCategory(context);
    stripSubscriptionDomainRules(context);
    addUserRouteRules(context);
    adoptMainSelector(context);
    configureControlInterface(context);
    redirectCoreLog(context);
    applyTunnelModeToInbounds(context);
    auto routing = addRuleSetsToRoute(context, remote);
    co_await std::move(routing);
    bindDirectTrafficResolver(context);
    rewriteDnsSection(context);
    tuneOutbounds(context);
    co_return body;
}

}  // namespace nimbra

/*
 * Assembles what the VPN core runs. One path builds a compact configuration from a bundled
 * template plus the user's settings. The other rewrites the subscription's own full JSON through
 * FullConfigBuilder. Both paths first make sure the control interface has a stored token and port,
 * then gather settings from the injected repositories and preferences with sequential awaits.
 * Server links are ordered with the selected server first. The coroutines that gather settings
 * copy the dependencies before their first await, keeping them alive while suspended.
 */
#include "features/vpn_config/vpn_config_repository.h"

#include "core/async/clock.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/secure_storage/abstract_secure_storage.h"
#include "core/utils/utils.h"
#include "features/black_list/black_list_repository.h"
#include "features/geosite/geo_site_repository.h"
#include "features/per_app_proxy/url_proxy_repository.h"
#include "features/vpn_config/server_source.h"
#include "features/srs_files/srs_files_service.h"
#include "features/system_proxy/system_proxy_service.h"
#include "features/vpn_config/remote_rule_sets.h"
#include "features/vpn_config/vpn_config_helpers.h"

#include <QUuid>

namespace nimbra {

// Reads the token and port from secure storage, treating a failed read like an absent value. A
// missing or empty token gets a fresh UUID, and a missing or unparsable port is reset to the
// default. Each replacement is written back so later starts reuse it. Write failures are not
// caught and propagate.
QCoro::Task<ControlCredentials> ensureControlCredentials(std::shared_ptr<AbstractSecureStorage> storage) {
    const QString tokenKey = QString::fromLatin1(SecureStorageKeys::clashApiToken);
    const QString portKey = QString::fromLatin1(SecureStorageKeys::clashApiPort);
    ControlCredentials credentials;
    std::optional<QString> token;
    try {
        token = co_await storage->read(tokenKey);
    } catch (const std::exception &) {
        token.reset();
    }
    if (!token || token->isEmpty()) {
        token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        co_await storage->write(tokenKey, *token);
    }
    credentials.token = *token;

    std::optional<QString> portText;
    try {
        portText = co_await storage->read(portKey);
    } catch (const std::exception &) {
        portText.reset();
    }
    const std::optional<int> port = portText ? Utils::parsePort(*portText) : std::nullopt;
    if (port) {
        credentials.port = *port;
    } else {
        co_await storage->write(portKey, QString::number(kDefaultClashApiPort));
        credentials.port = kDefaultClashApiPort;
    }
    co_return credentials;
}

VpnConfigRepository::VpnConfigRepository(Dependencies dependencies) : d_(std::move(dependencies)) {
    // Optional dependencies get defaults here, so later code calls remoteRuleSets and hasRealIpv6
    // without checks.
    if (!d_.remoteRuleSets) {
        auto remote = std::make_shared<RemoteRuleSets>(d_.logger, d_.clock);
        // The lambda owns the shared RemoteRuleSets, keeping it alive as long as the function is
        // stored.
        d_.remoteRuleSets = [remote](Json entries, QString base) { return remote->resolve(std::move(entries), std::move(base)); };
    }
    if (!d_.hasRealIpv6) {
        auto logger = d_.logger;
        d_.hasRealIpv6 = [logger] { return nimbra::hasRealIpv6([logger](const QString &text) { logger->warning(text); }); };
    }
}

QCoro::Task<std::optional<QString>> VpnConfigRepository::getSelectedServerConfigUrl() {
    const auto server = co_await d_.servers->getSelectedServer();
    // Only the first configuration's url counts; a server with none yields nullopt, the same as no
    // selection.
    if (!server || server->user.configurations.isEmpty()) co_return std::nullopt;
    co_return server->user.configurations.first().url;
}

QCoro::Task<QStringList> VpnConfigRepository::prepareServers() {
    const Dependencies d = d_;
    d.logger->info(QStringLiteral("Preparing ordered outbound server list..."));
    try {
        const QList<VpnConfiguration> servers = co_await d.servers->getServers(false);
        const auto selected = co_await d.servers->getSelectedServer();
        // Without a selection the list is empty and no error is raised; loadConfig then falls back
        // to the template's links.
        if (!selected) {
            d.logger->warning(QStringLiteral("No server selected, cannot prepare server links"));
            co_return QStringList();
        }
        QStringList links;
        for (const auto &configuration : selected->user.configurations) links.append(configuration.url);
        for (const auto &server : servers) {
            // Every server with the selected server's ip is skipped, so the selection is not
            // listed twice; other servers sharing that ip are dropped as well.
            if (server.ip() == selected->ip()) continue;
            for (const auto &configuration : server.user.configurations) links.append(configuration.url);
        }
        // The protocol is read only for the log line.
        const auto protocol = co_await d.preferences->currentProtocol();
        d.logger->info(QStringLiteral("Prepared %1 total outbound links for protocol %2")
                           .arg(links.size())
                           .arg(Utils::getProtocolPrefix(protocol)));
        co_return links;
    } catch (const std::exception &) {
        d.logger->error(QStringLiteral("Error while preparing server links"), describeException(std::current_exception()));
        // Rethrown after logging, so the caller receives the original exception.
        throw;
    }
}

QCoro::Task<OstrelConfig> VpnConfigRepository::loadConfig() {
    const Dependencies d = d_;
    try {
        d.logger->info(QStringLiteral("Loading VPN config..."));
        const ControlCredentials credentials = co_await ensureControlCredentials(d.secureStorage);

        const QString templateText = d.assets.loadString(QString::fromLatin1(kTemplateAsset));
        const QStringList hosts = co_await d.urlProxy->currentSplitTunnelingHosts();
        const PerAppProxyMode mode = co_await d.urlProxy->currentMode();
        const QStringList blocked = co_await d.blackList->currentBlockedHosts();
        const bool encrypt = (co_await d.preferences->encryptDnsTraffic()).value_or(false);
        const QStringList links = co_await prepareServers();
        const QString base = co_await d.preferences->basePath();
        d.logger->info(QStringLiteral("Loaded JSON base config and all dependencies"));

        // Makes sure the rule-set files exist under base before the configuration points the core
        // at the srs folder.
        co_await d.srsFiles->ensureSrsFiles(base);
        // Parsing the template can throw a jsonDecode Error, which the catch below wraps.
        const OstrelConfig fromTemplate = OstrelConfig::fromJson(parseJson(templateText));
        const ActiveDns dns = co_await d.preferences->activeDns();

        OstrelConfig config;
        // Encrypted DNS uses the resolver's address; plain DNS uses its bare IP.
        config.remoteDns = encrypt ? dns.address : dns.plainIp;
        // Split-tunnelling hosts go to direct in exclude mode or to the main selector in include
        // mode, never to both.
        config.routes.direct = mode == PerAppProxyMode::exclude ? hosts : QStringList();
        config.routes.block = blocked;
        config.routes.proxy = mode == PerAppProxyMode::include ? hosts : QStringList();
        config.outboundsLinks = links.isEmpty() ? fromTemplate.outboundsLinks : links;
        config.logLevel = QStringLiteral("debug");
        config.logsPath = QStringLiteral("singbox.log");
        config.directDns = fromTemplate.directDns;
        config.tunImplementation = QStringLiteral("gvisor");
        config.urlTestInterval = fromTemplate.urlTestInterval;
        config.clashApiToken = credentials.token;
        config.clashApiPort = credentials.port;
        config.isMobile = false;
        config.ruleSetPath = QStringLiteral("srs");
        config.ruleSets = fromTemplate.ruleSets;
        // Only include mode with at least one host switches the routing mode; otherwise it stays
        // empty.
        config.routingMode = mode == PerAppProxyMode::include && !hosts.isEmpty() ? QStringLiteral("allDirectSelectedVpn") : QString();
        d.logger->info(QStringLiteral("Final VPN config built. ruleSetPath: %1, ruleSets: %2")
                           .arg(config.ruleSetPath, dumpJson(config.ruleSets)));
        co_return config;
    } catch (const std::exception &) {
        const QString cause = describeException(std::current_exception());
        d.logger->error(QStringLiteral("Failed to load VPN config"), cause);
        // Every failure is rethrown as one Error carrying the cause text.
        throw Error(QStringLiteral("Failed to load config: ") + cause);
    }
}

QCoro::Task<std::optional<QString>> VpnConfigRepository::loadFullJsonConfig() {
    const Dependencies d = d_;
    try {
        const auto cached = co_await d.preferences->cachedSubscriptionBody();
        // No cached body, or a body that is not JSON, yields nullopt rather than an error.
        if (!cached || !isCompleteConfiguration(*cached)) co_return std::nullopt;
        const std::string utf8 = toUtf8(*cached);
        // Parsed without exceptions; malformed text becomes a discarded value and fails the object
        // check.
        Json body = Json::parse(utf8, nullptr, false);
        if (!body.is_object() || !body.contains("outbounds")) co_return std::nullopt;

        FullConfigInputs in;
        in.base = co_await d.preferences->basePath();
        in.hosts = co_await d.urlProxy->currentSplitTunnelingHosts();
        in.urlMode = co_await d.urlProxy->currentMode();
        in.blockedHosts = co_await d.blackList->currentBlockedHosts();
        in.selectedServer = co_await d.servers->getSelectedServer();
        // The control interface always gets a secret and a loopback address, even on the
        // first start: the body's own controller settings must never stay in effect.
        const ControlCredentials credentials = co_await ensureControlCredentials(d.secureStorage);
        in.clashApiToken = credentials.token;
        in.clashApiPort = QString::number(credentials.port);
        in.encrypt = (co_await d.preferences->encryptDnsTraffic()).value_or(false);
        in.allowLocal = co_await d.preferences->allowLocalNetwork();
        in.mixedPort = co_await d.systemProxy->listenPort();
        in.tunnelMode = (co_await d.preferences->currentTunnelMode()).value_or(TunnelMode::tun);
        in.appMode = co_await d.preferences->appsSplitTunnelingMode();
        in.applications = co_await d.preferences->excludePerProxyApps();
        in.siteCategories = co_await d.geoSites->getSelected();
        in.ruleSetDir = co_await d.srsFiles->ensureSrsFiles(in.base);
        // An unset strategy counts as auto.
        in.strategy = singboxValue((co_await d.preferences->currentIpStrategy()).value_or(IpStrategy::auto_));
        in.preset = co_await d.preferences->serverPreset();
        in.isCustom = co_await d.preferences->activeProfileIsCustom();
        in.includesWhitelist = co_await d.preferences->activeProfileIncludesWhitelist();
        in.includesRuDirect = co_await d.preferences->activeProfileIncludesRuDirect();
        in.resolver = co_await d.preferences->activeDns();
        // Probed synchronously through the injected function; by default it lists the network
        // interfaces.
        in.hasRealIpv6 = d.hasRealIpv6();

        FullConfigBuilder builder(d.logger, d.remoteRuleSets);
        const Json config = co_await builder.build(std::move(body), in);

        d.logger->info(QStringLiteral("Loaded full JSON config from subscription cache"));
        const QString text = dumpJson(config);
        // The log gets a masked copy in pieces; the core gets the real text.
        const QString masked = dumpJson(maskedConfigForLog(config));
        // Ceiling division: for a piece length L, a text of 2.5·L characters gives 3 pieces, and
        // an empty text still logs one piece.
        const qsizetype pieces = std::max<qsizetype>(1, (masked.size() + kLogPieceLength - 1) / kLogPieceLength);
        for (qsizetype i = 0; i < pieces; ++i) {
            d.logger->info(QStringLiteral("[CONFIG %1/%2] ").arg(i + 1).arg(pieces) + masked.mid(i * kLogPieceLength, kLogPieceLength));
        }
        // The unmasked text is what the core receives.
        co_return text;
    } catch (const std::exception &) {
        d.logger->error(QStringLiteral("Failed to load full JSON config"), describeException(std::current_exception()));
        // Any failure, including one thrown by the builder, is logged and returned as nullopt
        // instead of being thrown, unlike loadConfig.
        co_return std::nullopt;
    }
}

}  // namespace nimbra

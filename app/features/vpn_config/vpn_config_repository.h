#pragma once

#include "core/utils/app_assets.h"
#include "features/vpn_config/full_config_builder.h"
#include "features/vpn_config/ostrel_config.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AbstractBlackListRepository;
class AbstractGeoSiteRepository;
class AbstractSecureStorage;
class AbstractServerSource;
class AbstractSrsFilesService;
class AbstractSystemProxyService;
class AbstractUrlProxyRepository;
class Clock;
class Logger;
class Preferences;

// The local control interface of the core: its secret and port, made once and kept in
// secure storage.
struct ControlCredentials {
    QString token;
    int port = 0;
};
inline constexpr int kDefaultClashApiPort = 16756;
QCoro::Task<ControlCredentials> ensureControlCredentials(std::shared_ptr<AbstractSecureStorage> storage);

// Builds the configuration the core starts with for the selected server.
class AbstractVpnConfigRepository {
public:
    virtual ~AbstractVpnConfigRepository() = default;
    virtual QCoro::Task<std::optional<QString>> getSelectedServerConfigUrl() = 0;
    // Throws nimbra::Error "Failed to load config: <cause>".
    virtual QCoro::Task<OstrelConfig> loadConfig() = 0;
    // Nothing when there is no usable cached configuration or a step fails.
    virtual QCoro::Task<std::optional<QString>> loadFullJsonConfig() = 0;
};

class VpnConfigRepository final : public AbstractVpnConfigRepository {
public:
    static constexpr char kTemplateAsset[] = "assets/json/settings_config.json";
    static constexpr int kLogPieceLength = 800;

    struct Dependencies {
        std::shared_ptr<AbstractServerSource> servers;
        std::shared_ptr<AbstractBlackListRepository> blackList;
        std::shared_ptr<AbstractUrlProxyRepository> urlProxy;
        std::shared_ptr<AbstractSrsFilesService> srsFiles;
        std::shared_ptr<AbstractGeoSiteRepository> geoSites;
        std::shared_ptr<AbstractSystemProxyService> systemProxy;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<AbstractSecureStorage> secureStorage;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<const Clock> clock;
        AppAssets assets;
        RemoteRuleSetResolver remoteRuleSets;  // the real downloader when empty
        std::function<bool()> hasRealIpv6;     // the interfaces of this machine when empty
    };

    explicit VpnConfigRepository(Dependencies dependencies);

    QCoro::Task<std::optional<QString>> getSelectedServerConfigUrl() override;
    QCoro::Task<OstrelConfig> loadConfig() override;
    QCoro::Task<std::optional<QString>> loadFullJsonConfig() override;

    // The selected server's links first, then every other server's.
    QCoro::Task<QStringList> prepareServers();

private:
    Dependencies d_;
};

}  // namespace nimbra

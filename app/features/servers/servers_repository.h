#pragma once

#include "features/servers/server_list_parser.h"
#include "domain/vpn_configuration.h"
#include "core/network/subscription_http_client.h"
#include "features/vpn_config/server_source.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <memory>
#include <optional>

namespace nimbra {

class Logger;
class Preferences;

class AbstractServersRepository : public AbstractServerSource {
public:
    virtual QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString id) = 0;
    virtual QCoro::Task<std::optional<VpnConfiguration>> prepare() = 0;
    virtual QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(
        QString body, std::optional<QString> pingUrl, std::optional<QString> descriptionsHeader,
        std::optional<QString> userinfoHeader) = 0;
    // A hash of the last subscription body this instance fetched; "" before any.
    virtual QString lastBodyHash() const = 0;
};

// The server list: fetched from the subscription, kept for the process (shared by all
// instances), and rebuilt from the cached body when the service cannot be reached.
class ServersRepository final : public AbstractServersRepository {
public:
    ServersRepository(std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger,
                      SubscriptionHttpClient http = SubscriptionHttpClient());

    QCoro::Task<QList<VpnConfiguration>> getServers(bool forceRefresh) override;
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override;
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString id) override;
    QCoro::Task<std::optional<VpnConfiguration>> prepare() override;
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(
        QString body, std::optional<QString> pingUrl, std::optional<QString> descriptionsHeader,
        std::optional<QString> userinfoHeader) override;
    QString lastBodyHash() const override { return lastBodyHash_; }

    // The process-wide list starts empty; tests start each case from there.
    static void resetPreloadedForTests();

private:
    QCoro::Task<QList<UserVpnConfiguration>> loadSubscriptionConfigs(QString url);
    QCoro::Task<std::optional<QList<VpnConfiguration>>> loadFromCache();
    QCoro::Task<ServerDescriptions> resolveServerDescriptions(std::optional<QString> header);
    QCoro::Task<> applySubscriptionUserinfo(std::optional<QString> header);
    QCoro::Task<> storeBody(QString body);

    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Logger> logger_;
    SubscriptionHttpClient http_;
    ServerListParser parser_;
    QString lastBodyHash_;
};

}  // namespace nimbra

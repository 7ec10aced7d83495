#pragma once

#include "domain/vpn_configuration.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <optional>

namespace nimbra {

// What a configuration is built from: the server list and the user's choice in it. The
// server list implements it, so building a configuration needs nothing of that feature.
class AbstractServerSource {
public:
    virtual ~AbstractServerSource() = default;
    virtual QCoro::Task<QList<VpnConfiguration>> getServers(bool forceRefresh) = 0;
    virtual QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() = 0;
};

}  // namespace nimbra

#pragma once

#include "domain/fetched_url.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AbstractSubscriptionRepository;
class Logger;

// The saved subscription fetched through the running tunnel, where the direct route to
// the service may be closed. The caller stores the list it brings.
class TunnelSubscriptionFetch {
public:
    // A GET through the tunnel (the VPN manager's), answering whatever the status.
    using TunnelGet = std::function<QCoro::Task<FetchedUrl>(QString url, QMap<QString, QString> headers)>;

    struct Response {
        int statusCode = 0;
        QString body;
        std::optional<QString> pingUrl;             // "Ping-Url"
        std::optional<QString> serverDescriptions;  // "X-Server-Descriptions"
        std::optional<QString> userinfo;            // "Subscription-Userinfo"
        bool succeeded() const { return statusCode >= 200 && statusCode <= 299; }
    };

    TunnelSubscriptionFetch(std::shared_ptr<AbstractSubscriptionRepository> subscriptions, TunnelGet get,
                            std::shared_ptr<Logger> logger);

    // None without a saved subscription URL; a failure to reach the service throws. The
    // task holds its own references, so it may outlive this object.
    QCoro::Task<std::optional<Response>> fetch() const;

private:
    std::shared_ptr<AbstractSubscriptionRepository> subscriptions_;
    TunnelGet get_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace nimbra

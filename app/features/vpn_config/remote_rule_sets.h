#pragma once

#include "domain/json.h"
#include "core/network/subscription_http_client.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

namespace nimbra {

class Clock;
class Logger;

// Remote rule sets of a subscription's configuration, fetched into base + "/rule-set" and
// handed to the core as local files, so the core never downloads on its own.
class RemoteRuleSets {
public:
    // A rule set is a few megabytes at most; a larger answer is refused.
    static constexpr qint64 kMaxBytes = 16LL * 1024 * 1024;

    // `schemes`: the address schemes fetched. Only https in the client: a subscription
    // must neither have it copy a local file (file://) into the core's configuration nor
    // take a rule set that anyone on the path could change (http://).
    RemoteRuleSets(std::shared_ptr<Logger> logger, std::shared_ptr<const Clock> clock,
                   SubscriptionHttpClient::Options http = {}, QStringList schemes = {QStringLiteral("https")});

    // Keeps local entries; turns each usable remote entry into a local one (downloaded
    // when its file is missing or older than its update interval, and kept only once it
    // reads as its format does in the core; else the file as it is); drops remote entries
    // without a usable tag or url, and those that could not be downloaded or were refused
    // and have no earlier file, and (logged, earlier file or not) those whose address has
    // a scheme not fetched. Throws for an empty base.
    QCoro::Task<Json> resolve(Json entries, QString base);

private:
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<const Clock> clock_;
    SubscriptionHttpClient::Options http_;
    QStringList schemes_;
};

}  // namespace nimbra

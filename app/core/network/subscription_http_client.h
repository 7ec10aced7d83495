#pragma once

#include "core/async/scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace nimbra {

struct HttpResponse {
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;  // names in lower case

    // A response header by name, any case; absent when the response has none.
    std::optional<QString> header(const QByteArray &name) const;
};

// GETs of the subscription endpoint. Each request uses its own network access manager,
// released afterwards. Failures are nimbra::Error with the codes the account check
// reports: httpStatus (with the status), timeout, connectionFailed, badCertificate,
// badResponse, networkUnknown.
class SubscriptionHttpClient {
public:
    static constexpr char kUserAgent[] = "Nimbra/1.0/Windows";

    struct Options {
        // A service that accepts the connection and never answers must not hold the
        // caller forever.
        std::chrono::milliseconds transferTimeout{30'000};
        // The whole request, first byte to last, ends by then (ErrorCode::timeout): a server that
        // sends a byte now and then is never silent long enough for the time-out above.
        std::chrono::milliseconds deadline{60'000};
        // The time the deadline runs on; real time when empty.
        std::shared_ptr<Scheduler> scheduler;
        // A larger body or header block is refused instead of exhausting memory.
        qint64 maxBodyBytes = 32LL * 1024 * 1024;
        // Hand every HTTP status to the caller instead of failing on those outside 2xx
        // (conditional requests need their 304).
        bool acceptAnyStatus = false;
    };

    SubscriptionHttpClient();
    explicit SubscriptionHttpClient(Options options);

    QCoro::Task<HttpResponse> get(QUrl url, QList<QPair<QByteArray, QByteArray>> headers = {}) const;

private:
    Options options_;
};

}  // namespace nimbra

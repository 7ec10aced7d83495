#pragma once

#include "core/network/subscription_http_client.h"
#include "domain/subscription_info.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

class Logger;
class Preferences;

// The subscription's header data: the saved URL, the status request, and the figures
// kept from earlier responses.
class AbstractSubscriptionRepository {
public:
    virtual ~AbstractSubscriptionRepository() = default;

    virtual QCoro::Task<std::optional<QString>> getSubscriptionUrl() = 0;
    virtual QCoro::Task<> setSubscriptionUrl(QString url) = 0;
    // Throws nimbra::Error with the client's code when the request fails.
    virtual QCoro::Task<SubscriptionInfo> fetchSubscriptionInfo(QString url) = 0;
    virtual QCoro::Task<std::optional<qint64>> getCachedExpireTimestamp() = 0;
    virtual QCoro::Task<> saveExpireTimestamp(qint64 seconds) = 0;
    virtual QCoro::Task<std::optional<QString>> getCachedAnnounce() = 0;
    virtual QCoro::Task<> saveAnnounce(QString text) = 0;
    virtual QCoro::Task<TrafficInfo> getCachedTrafficInfo() = 0;
    virtual QCoro::Task<> saveTrafficInfo(qint64 used, qint64 limit) = 0;
};

class SubscriptionRepository final : public AbstractSubscriptionRepository {
public:
    SubscriptionRepository(std::shared_ptr<Preferences> preferences, std::shared_ptr<Logger> logger,
                           SubscriptionHttpClient client = SubscriptionHttpClient());

    QCoro::Task<std::optional<QString>> getSubscriptionUrl() override;
    QCoro::Task<> setSubscriptionUrl(QString url) override;
    QCoro::Task<SubscriptionInfo> fetchSubscriptionInfo(QString url) override;
    QCoro::Task<std::optional<qint64>> getCachedExpireTimestamp() override;
    QCoro::Task<> saveExpireTimestamp(qint64 seconds) override;
    // Decodes a stored announcement on read and stores the decoded form, so that text
    // kept undecoded by the list fetch is shown readable.
    QCoro::Task<std::optional<QString>> getCachedAnnounce() override;
    QCoro::Task<> saveAnnounce(QString text) override;
    QCoro::Task<TrafficInfo> getCachedTrafficInfo() override;
    QCoro::Task<> saveTrafficInfo(qint64 used, qint64 limit) override;

    // All five fields from the user-info header; warns when it has no expiry.
    SubscriptionInfo parseUserinfo(const QString &header, std::optional<QDateTime> serverDate,
                                   std::optional<QString> announce) const;

    // Drops a leading "base64:", removes whitespace and decodes Base64 then UTF-8; any
    // failure gives the text unchanged, prefix included.
    static QString decodeAnnounce(const QString &text);

private:
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Logger> logger_;
    SubscriptionHttpClient client_;
};

}  // namespace nimbra

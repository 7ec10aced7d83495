#pragma once

#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>

#include <memory>

namespace nimbra {

class AbstractSecureStorage;
class Logger;

// Service-side helpers that keep their interfaces for their callers but do no
// network work in this client.

class AbstractAuthRepository {
public:
    virtual ~AbstractAuthRepository() = default;
};
class AuthRepository final : public AbstractAuthRepository {};

class AbstractAuthUserUseCase {
public:
    virtual ~AbstractAuthUserUseCase() = default;
    virtual QCoro::Task<> initializeUserWithBackend() = 0;
};

class AuthUseCase final : public AbstractAuthUserUseCase {
public:
    explicit AuthUseCase(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
    QCoro::Task<> initializeUserWithBackend() override;

private:
    std::shared_ptr<Logger> logger_;
};

struct RegionResult {
    QString countryCode;
    QString flagUrl;
    bool operator==(const RegionResult &) const = default;
};

class AbstractRegionService {
public:
    virtual ~AbstractRegionService() = default;
    virtual QCoro::Task<RegionResult> getCountryCode(QString ip) = 0;
};

class RegionService final : public AbstractRegionService {
public:
    explicit RegionService(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
    QCoro::Task<RegionResult> getCountryCode(QString ip) override;

private:
    std::shared_ptr<Logger> logger_;
};

class AbstractDecrypter {
public:
    virtual ~AbstractDecrypter() = default;
};
class Decrypter final : public AbstractDecrypter {};

// Adds "Authorization: Bearer <token>" from the secure storage ("accessToken", else
// "deviceToken"). No HTTP client of the client installs it today.
class AuthInterceptor {
public:
    explicit AuthInterceptor(std::shared_ptr<AbstractSecureStorage> storage) : storage_(std::move(storage)) {}
    QCoro::Task<QNetworkRequest> onRequest(QNetworkRequest request);

private:
    std::shared_ptr<AbstractSecureStorage> storage_;
};

// Passes every response body on unchanged.
class DecryptInterceptor {
public:
    DecryptInterceptor(std::shared_ptr<AbstractDecrypter> decrypter, std::shared_ptr<Logger> logger)
        : decrypter_(std::move(decrypter)), logger_(std::move(logger)) {}
    QByteArray onResponse(QByteArray body) const { return body; }

private:
    std::shared_ptr<AbstractDecrypter> decrypter_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace nimbra

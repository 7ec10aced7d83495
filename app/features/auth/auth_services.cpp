/*
 * Implements the auth-side services as stubs that only log and return fixed values, plus a request
 * interceptor that attaches a bearer token read from the secure storage.
 */
#include "features/auth/auth_services.h"

#include "core/logger/logger.h"
#include "core/secure_storage/abstract_secure_storage.h"

namespace nimbra {

QCoro::Task<> AuthUseCase::initializeUserWithBackend() {
    logger_->info(QStringLiteral("User initialization skipped (API removed)"));
    co_return;
}

QCoro::Task<RegionResult> RegionService::getCountryCode(QString ip) {
    logger_->info(QStringLiteral("getCountryCode called for IP: ") + ip +
                  QStringLiteral(" (API removed, returning Unknown)"));
    co_return RegionResult{QStringLiteral("Unknown"), QStringLiteral("Unknown")};
}

QCoro::Task<QNetworkRequest> AuthInterceptor::onRequest(QNetworkRequest request) {
    // The access token wins. The device token is read only when no access token is stored, and
    // with neither one the request is returned unchanged.
    std::optional<QString> token = co_await storage_->read(QStringLiteral("accessToken"));
    if (!token) token = co_await storage_->read(QStringLiteral("deviceToken"));
    if (token) request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + token->toUtf8());
    co_return request;
}

}  // namespace nimbra

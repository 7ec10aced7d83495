/*
 * Performs a single GET with a user agent, a transfer timeout, a redirect policy, a body size
 * limit and an overall deadline. It returns the status, body and lower-cased headers as
 * HttpResponse, or throws nimbra::Error. The size checks and the deadline timer each set a shared
 * flag and abort the reply. Once the reply finishes, those flags are checked first, so the error
 * names the real cause instead of a plain cancellation.
 */
#include "core/network/subscription_http_client.h"

#include "core/async/io_activity.h"
#include "domain/error.h"
#include "core/logger/log_masking.h"

#include <QCoro/QCoroNetworkReply>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace nimbra {

// Stored names are lower case, so the lookup lowers the requested name; "Content-Type" finds
// "content-type".
std::optional<QString> HttpResponse::header(const QByteArray &name) const {
    auto it = headers.constFind(name.toLower());
    if (it == headers.cend()) return std::nullopt;
    return QString::fromUtf8(it.value());
}

SubscriptionHttpClient::SubscriptionHttpClient() : SubscriptionHttpClient(Options{}) {}

SubscriptionHttpClient::SubscriptionHttpClient(Options options) : options_(options) {}

namespace {

ErrorCode codeFor(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::TimeoutError:
    // Qt aborts a transfer that passes its transfer timeout with this error, so it maps to timeout
    // like TimeoutError.
    case QNetworkReply::OperationCanceledError:  // the transfer time-out aborts this way
        return ErrorCode::timeout;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return ErrorCode::connectionFailed;
    case QNetworkReply::ProxyTimeoutError: return ErrorCode::timeout;
    case QNetworkReply::SslHandshakeFailedError: return ErrorCode::badCertificate;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return ErrorCode::badResponse;
    // Every NetworkError not listed above ends up here.
    default: return ErrorCode::networkUnknown;
    }
}

}  // namespace

QCoro::Task<HttpResponse> SubscriptionHttpClient::get(QUrl url, QList<QPair<QByteArray, QByteArray>> headers) const {
    IoActivity::Scope busy;
    // The options are copied into the coroutine frame, and everything below reads the copy.
    const Options options = options_;
    auto manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(kUserAgent));
    request.setTransferTimeout(static_cast<int>(options.transferTimeout.count()));
    // Redirects are followed, except one from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const auto &[name, value] : headers) request.setRawHeader(name, value);

    std::unique_ptr<QNetworkReply> reply(manager->get(request));
    // The flags are shared between the signal lambdas, the timer and this coroutine, and are read
    // after the reply finishes.
    auto tooLarge = std::make_shared<bool>(false);
    QNetworkReply *raw = reply.get();
    const qint64 limit = options.maxBodyBytes;
    // Refuse early on a declared size, and again while the body streams in.
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, tooLarge, limit] {
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        // A declared Content-Length over the limit aborts the transfer before the body arrives; a
        // reply with no declared length is checked by downloadProgress below.
        if (length.isValid() && length.toLongLong() > limit) {
            *tooLarge = true;
            raw->abort();
        }
    });
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, tooLarge, limit](qint64 received, qint64) {
        // Catches bodies that declare no length or exceed it; with the default limit, received
        // bytes above 33554432 abort the transfer.
        if (received > limit) {
            *tooLarge = true;
            raw->abort();
        }
    });

    // Declared after the reply, so the timer goes before the reply it aborts.
    const std::shared_ptr<Scheduler> scheduler = options.scheduler ? options.scheduler : std::make_shared<QtScheduler>();
    auto pastDeadline = std::make_shared<bool>(false);
    // The deadline covers the whole request, so a server that trickles bytes is still stopped
    // after 60000 ms by default.
    TimerHandle deadline = scheduler->singleShot(options.deadline, [raw, pastDeadline] {
        *pastDeadline = true;
        raw->abort();
    });

    co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    // Cancelled after the reply finishes, so the timer cannot fire and abort it late.
    deadline.cancel();

    // Checked before the Qt error code, because both aborts surface as OperationCanceledError,
    // which codeFor maps to timeout.
    if (*tooLarge) {
        throw Error(QStringLiteral("The response is larger than %1").arg(QLocale::c().formattedDataSize(limit, 0)),
                    ErrorCode::badResponse);
    }
    if (*pastDeadline) {
        // With the default deadline, the message reads "60 s".
        throw Error(QStringLiteral("The request did not finish within %1 s").arg(options.deadline.count() / 1000.0),
                    ErrorCode::timeout);
    }
    const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (statusAttribute.isValid()) {
        const int status = statusAttribute.toInt();
        // Without acceptAnyStatus, a 304 or 404 throws here with its status.
        if (!options.acceptAnyStatus && (status < 200 || status > 299)) {
            throw Error::fromHttpStatus(status, QStringLiteral("The service answered with HTTP status %1").arg(status));
        }
    }
    // Qt reports 4xx and 5xx answers as content and server errors; a caller that takes
    // every status wants them as responses, while transport failures still throw.
    const auto error = raw->error();
    // Qt's content error range covers 4xx answers and its server error range covers 5xx answers.
    const bool statusError = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
                             (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    // A status error is tolerated only when the caller accepts any status and a status was
    // received; any other error throws.
    if (error != QNetworkReply::NoError && !(options.acceptAnyStatus && statusAttribute.isValid() && statusError)) {
        // Qt's message names the URL, whose path is the account's credential.
        QString message = raw->errorString();
        message.replace(url.toString(), maskUrl(url.toString()));
        message.replace(url.toString(QUrl::FullyEncoded), maskUrl(url.toString()));
        throw Error(message, codeFor(raw->error()));
    }
    HttpResponse response;
    // The status is 0 when no status attribute was present.
    response.status = statusAttribute.toInt();
    response.body = raw->readAll();
    // Names are lower-cased for header(); for a repeated header name, the last value read replaces
    // the earlier ones.
    for (const auto &pair : raw->rawHeaderPairs()) response.headers.insert(pair.first.toLower(), pair.second);
    co_return response;
}

}  // namespace nimbra

/*
 * Maps the host's error code text onto ErrorCode and provides the channel with no host behind it.
 * Every PlatformChannelError passes through hostError, so both the real and the detached channel
 * classify codes the same way.
 */
#include "core/platform/platform_channel.h"

namespace nimbra {

namespace {

// A host answers a failed HTTP request with the status as its code.
Error hostError(const QString &hostCode, QString message) {
    // The two named codes are tested first. Otherwise a numeric code such as "404" goes to
    // Error::fromHttpStatus(404), and any other text becomes hostFailure with the text kept.
    if (hostCode == QLatin1String(kNotImplementedCode)) return Error(std::move(message), ErrorCode::hostNotImplemented);
    if (hostCode == QLatin1String(kBadReplyCode)) return Error(std::move(message), ErrorCode::hostBadReply);
    bool numeric = false;
    const int status = hostCode.toInt(&numeric);
    if (numeric) return Error::fromHttpStatus(status, std::move(message));
    return Error(std::move(message), ErrorCode::hostFailure, hostCode);
}

}  // namespace

PlatformChannelError::PlatformChannelError(const QString &hostCode, QString message, QVariant details)
    : Error(hostError(hostCode, std::move(message))), details_(std::move(details)) {}

QCoro::Task<QVariant> DetachedPlatformChannel::invokeMethod(QString method, QVariant) {
    throw PlatformChannelError(QString::fromLatin1(kNotImplementedCode),
                               QStringLiteral("No host implementation for method %1 on channel %2")
                                   .arg(method, QString::fromLatin1(kPlatformChannelName)));
    // The unreachable co_return makes the function a coroutine, so the exception above goes to the
    // task's promise instead of escaping the call itself.
    co_return QVariant();
}

}  // namespace nimbra

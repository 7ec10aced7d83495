#pragma once

#include "domain/error.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

namespace nimbra {

// The name of the one method channel between the application and its host.
inline constexpr char kPlatformChannelName[] = "ru.nimbra/platform";

// Code of the error thrown when the host does not implement a method.
inline constexpr char kNotImplementedCode[] = "NOT_IMPLEMENTED";
// Code of a reply that does not decode.
inline constexpr char kBadReplyCode[] = "BAD_REPLY";

// An error reply of the host: its code (the host's text, read here once into an
// ErrorCode), message and optional details.
class PlatformChannelError : public Error {
public:
    PlatformChannelError(const QString &hostCode, QString message, QVariant details = {});
    const QVariant &details() const { return details_; }

private:
    QVariant details_;
};

// The application's side of the platform channel. Values are what the host's codec
// carries: null (an invalid QVariant), booleans, integers, doubles, texts, byte arrays,
// lists and maps. A call answers the host's success value, or throws
// PlatformChannelError for an error reply and for a method the host does not implement.
class AbstractPlatformChannel {
public:
    virtual ~AbstractPlatformChannel() = default;
    virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) = 0;
};

// A channel with no host behind it (the command line, tests of code that never calls
// the host): every method is not implemented, as with a host lacking the handler.
class DetachedPlatformChannel final : public AbstractPlatformChannel {
public:
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) override;
};

}  // namespace nimbra

#pragma once

#include "core/error.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

namespace nimbra {

// The name of the one method channel between the application and its host.
inline constexpr char kPlatformChannelName[] = "ru.nimbra/platform";

// An error reply of the host: its code, message and optional details.
class PlatformChannelError : public Error {
public:
    PlatformChannelError(QString code, QString message, QVariant details = {})
        : Error(std::move(message), std::move(code)), details_(std::move(details)) {}
    const QVariant &details() const { return details_; }

private:
    QVariant details_;
};

// Code of the error thrown when the host does not implement a method.
inline constexpr char kNotImplementedCode[] = "NOT_IMPLEMENTED";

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

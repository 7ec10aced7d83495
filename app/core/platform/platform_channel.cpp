#include "core/platform/platform_channel.h"

namespace nimbra {

QCoro::Task<QVariant> DetachedPlatformChannel::invokeMethod(QString method, QVariant) {
    throw PlatformChannelError(QString::fromLatin1(kNotImplementedCode),
                               QStringLiteral("No host implementation for method %1 on channel %2")
                                   .arg(method, QString::fromLatin1(kPlatformChannelName)));
    co_return QVariant();
}

}  // namespace nimbra

/*
 * Turns a method call into codec bytes, hands them to the HostMessenger and suspends the coroutine
 * until the messenger's reply callback fires. The reply is parked in a shared PendingReply. The
 * callback holds it only weakly, so a reply that comes after the coroutine's frame is gone is
 * dropped. The decoded reply becomes the success QVariant or a PlatformChannelError.
 * InProcessMessenger defers each handler call through a zero-delay timer, so its reply comes on a
 * later event-loop turn, after send has returned.
 */
#include "core/platform/host_platform_channel.h"

#include "core/platform/encodable_conversion.h"
#include "platform_codec/standard_codec.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QTimer>

namespace nimbra {

namespace {

// Holds one reply until the coroutine reads it. Q_OBJECT lets done() be awaited through qCoro, and
// arrived records a reply that came before anyone awaited the signal.
class PendingReply final : public QObject {
    Q_OBJECT
public:
    bool arrived = false;
    host::EncodableBytes bytes;
Q_SIGNALS:
    void done();
};

// Only the weak pointer is captured, so a pending reply kept by the messenger does not keep the
// PendingReply alive.
HostMessenger::Reply replyInto(const std::shared_ptr<PendingReply> &pending) {
    return [weak = std::weak_ptr<PendingReply>(pending)](host::EncodableBytes bytes) {
        const auto target = weak.lock();
        if (!target) return;
        target->bytes = std::move(bytes);
        target->arrived = true;
        Q_EMIT target->done();
    };
}

}  // namespace

QCoro::Task<QVariant> HostPlatformChannel::invokeMethod(QString method, QVariant arguments) {
    const host::MethodCall call{method.toStdString(), toEncodable(arguments)};
    auto pending = std::make_shared<PendingReply>();
    messenger_->send(kPlatformChannelName, host::StandardMethodCodec::encodeMethodCall(call), replyInto(pending));
    // A messenger that answers inside send has already emitted done. Awaiting the signal then
    // would never resume, so the wait is skipped.
    if (!pending->arrived) {
        auto done = qCoro(pending.get(), &PendingReply::done);
        co_await std::move(done);
    }
    host::MethodResult result;
    try {
        // A reply that does not decode is reported under kBadReplyCode, with the codec's message
        // appended.
        result = host::StandardMethodCodec::decodeResult(pending->bytes.data(), pending->bytes.size());
    } catch (const host::CodecError &e) {
        throw PlatformChannelError(QString::fromLatin1(kBadReplyCode),
                                   QStringLiteral("Malformed reply from the host: ") + QString::fromUtf8(e.what()));
    }
    switch (result.kind) {
    case host::MethodResult::Kind::Success: co_return fromEncodable(result.value);
    case host::MethodResult::Kind::Error:
        throw PlatformChannelError(QString::fromStdString(result.errorCode),
                                   QString::fromUtf8(result.errorMessage.data(),
                                                     static_cast<qsizetype>(result.errorMessage.size())),
                                   fromEncodable(result.errorDetails));
    // Not implemented leaves the switch and reaches the throw below, with the same message
    // DetachedPlatformChannel gives.
    case host::MethodResult::Kind::NotImplemented: break;
    }
    throw PlatformChannelError(QString::fromLatin1(kNotImplementedCode),
                               QStringLiteral("No host implementation for method %1 on channel %2")
                                   .arg(method, QString::fromLatin1(kPlatformChannelName)));
}

void InProcessMessenger::send(const std::string &channel, host::EncodableBytes message, Reply reply) {
    // The lambda holds its own copies of the handler, channel and message. Without a handler the
    // reply callback still runs, with empty bytes.
    QTimer::singleShot(0, [handler = handler_, channel, message = std::move(message), reply = std::move(reply)] {
        host::EncodableBytes answer = handler ? handler(channel, message) : host::EncodableBytes();
        if (reply) reply(std::move(answer));
    });
}

}  // namespace nimbra

#include "host_platform_channel.moc"

/*
 * Delivers byte messages on named channels by queuing each send on the Qt event loop and looking
 * the handler up only at delivery, so whatever handler is set or removed before then decides who
 * answers. MethodChannel layers the standard method codec over this: incoming calls are decoded
 * for its handler and the results encoded, and invokeMethod encodes a call and decodes the reply
 * for its callback.
 */
#include "binary_messenger.h"

#include "platform_codec/standard_codec.h"

#include <QPointer>
#include <QTimer>

namespace nimbra::host {

void BinaryMessenger::send(const std::string &channel, EncodableBytes message, Reply reply) {
    QPointer<BinaryMessenger> self(this);
    QTimer::singleShot(0, this, [self, channel, message = std::move(message), reply = std::move(reply)]() mutable {
        // The QPointer ends the queued call if the messenger was destroyed before the event loop
        // ran it.
        if (!self) return;
        const auto it = self->handlers_.find(channel);
        if (it == self->handlers_.end()) {
            if (reply) reply({});
            return;
        }
        // A copy: the handler may replace itself while it runs.
        MessageHandler handler = it->second;
        // A sender without a reply callback gets a no-op one, so handlers may always call reply.
        handler(std::move(message), reply ? std::move(reply) : Reply([](EncodableBytes) {}));
    });
}

void BinaryMessenger::setMessageHandler(const std::string &channel, MessageHandler handler) {
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    messenger_->setMessageHandler(name_, [handler = std::move(handler)](EncodableBytes message, Reply reply) {
        MethodResult result;
        try {
            result = handler(StandardMethodCodec::decodeMethodCall(message.data(), message.size()));
        } catch (const CodecError &e) {
            result = MethodResult::error("BAD_CALL", e.what());
        }
        reply(StandardMethodCodec::encodeResult(result));
    });
}

void MethodChannel::invokeMethod(const MethodCall &call, std::function<void(MethodResult)> onResult) {
    messenger_->send(name_, StandardMethodCodec::encodeMethodCall(call),
                     [onResult = std::move(onResult)](EncodableBytes reply) {
                         if (!onResult) return;
                         try {
                             onResult(StandardMethodCodec::decodeResult(reply.data(), reply.size()));
                         } catch (const CodecError &e) {
                             // A reply that cannot be decoded reaches the callback as a
                             // "BAD_REPLY" error.
                             onResult(MethodResult::error("BAD_REPLY", e.what()));
                         }
                     });
}

}  // namespace nimbra::host

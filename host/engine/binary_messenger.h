#pragma once

#include "platform_codec/encodable_value.h"

#include <QObject>

#include <functional>
#include <map>
#include <string>

namespace nimbra::host {

using Reply = std::function<void(EncodableBytes)>;
using MessageHandler = std::function<void(EncodableBytes message, Reply reply)>;

// Named channels of bytes between the host and the application. Handling is always
// queued on the event loop, never run inside the sender's call, so a sender sees the
// same order of events whoever answers. A message on a channel without a handler gets an
// empty reply (as "not implemented").
class BinaryMessenger final : public QObject {
public:
    explicit BinaryMessenger(QObject *parent = nullptr) : QObject(parent) {}

    void send(const std::string &channel, EncodableBytes message, Reply reply = {});
    void setMessageHandler(const std::string &channel, MessageHandler handler);
    bool hasHandler(const std::string &channel) const { return handlers_.count(channel) != 0; }

private:
    std::map<std::string, MessageHandler> handlers_;
};

// A named channel of method calls over the messenger, with the standard method codec.
class MethodChannel {
public:
    using Handler = std::function<MethodResult(const MethodCall &)>;

    MethodChannel(BinaryMessenger *messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}

    const std::string &name() const { return name_; }
    // Answers every call with the handler; a malformed call gets an error reply.
    void setMethodCallHandler(Handler handler);
    void invokeMethod(const MethodCall &call, std::function<void(MethodResult)> onResult = {});

private:
    BinaryMessenger *messenger_;
    std::string name_;
};

}  // namespace nimbra::host

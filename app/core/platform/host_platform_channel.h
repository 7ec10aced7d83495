#pragma once

#include "core/platform/platform_channel.h"
#include "platform_codec/encodable_value.h"

#include <functional>
#include <memory>
#include <string>

namespace nimbra {

// Sends bytes on a named channel to the host; the reply comes back later on the event loop.
class HostMessenger {
public:
    using Reply = std::function<void(host::EncodableBytes)>;
    virtual ~HostMessenger() = default;
    virtual void send(const std::string &channel, host::EncodableBytes message, Reply reply) = 0;
};

// The platform channel of a running host: method calls cross as bytes in the channel
// codec; an error reply becomes PlatformChannelError, an empty reply "not implemented".
class HostPlatformChannel final : public AbstractPlatformChannel {
public:
    explicit HostPlatformChannel(std::shared_ptr<HostMessenger> messenger) : messenger_(std::move(messenger)) {}
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) override;

private:
    std::shared_ptr<HostMessenger> messenger_;
};

// A messenger without a window between: hands every message to a handler in this process
// (the command line, which serves the methods that need no window itself). Replies are
// still delivered later, on the event loop.
class InProcessMessenger final : public HostMessenger {
public:
    using Handler = std::function<host::EncodableBytes(const std::string &channel, const host::EncodableBytes &)>;
    explicit InProcessMessenger(Handler handler) : handler_(std::move(handler)) {}
    void send(const std::string &channel, host::EncodableBytes message, Reply reply) override;

private:
    Handler handler_;
};

}  // namespace nimbra

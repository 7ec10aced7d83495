#pragma once

#include "core/async/lifetime.h"
#include "core/utils/signal.h"
#include "features/singbox/message_buffer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

class QTcpSocket;

namespace nimbra {

class Logger;

// Where the core's command channel listens.
struct SocketType {
    QString host;
    quint16 port = 0;
};
// 127.0.0.1:8965, or the port OSTREL_COMMAND_PORT moves the core's channel to (tests), so
// that the client checks and talks to the port its core listens on.
SocketType commandSocket();

// One TCP connection to the command channel, its framing buffer and the stream of
// complete frames. Lives on the UI thread.
class SocketService {
public:
    explicit SocketService(std::shared_ptr<Logger> logger);
    ~SocketService();
    SocketService(const SocketService &) = delete;
    SocketService &operator=(const SocketService &) = delete;

    // One connection attempt when there is no socket; throws nimbra::Error
    // "Connection error on attempt 1: <error>".
    QCoro::Task<> connectIfNeeded(SocketType type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void sendCommand(quint8 code);
    void sendData(const QByteArray &bytes);
    void closeSocket();
    bool isConnected() const { return socket_ != nullptr; }

    // Complete payloads, in order.
    Signal<QByteArray> &frames() { return frames_; }
    // Errors of reading or framing.
    Signal<QString> &errors() { return errors_; }
    // The connection ended (peer closed it, a socket error, or a protocol error).
    Signal<bool> &closed() { return closed_; }

private:
    void onReadyRead();

    std::shared_ptr<Logger> logger_;
    MessageBuffer buffer_;
    std::unique_ptr<QTcpSocket> socket_;
    Signal<QByteArray> frames_;
    Signal<QString> errors_;
    Signal<bool> closed_;
    Lifetime lifetime_;
};

}  // namespace nimbra

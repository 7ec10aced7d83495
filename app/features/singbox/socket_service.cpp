/*
 * Keeps one TCP connection to the core's command channel. connectIfNeeded opens it, onReadyRead
 * passes each arrival to the framing buffer and emits every complete payload on frames, and
 * sendCommand and sendData write to it, throwing when no socket is connected. Failures go to
 * errors, and a connection ends in closeSocket, which clears the buffer and emits closed. A
 * lifetime token checked after the await and in the frame callback stops emissions once the
 * service is destroyed.
 */
#include "features/singbox/socket_service.h"

#include "domain/error.h"
#include "core/logger/logger.h"

#include <QCoro/QCoroAbstractSocket>
#include <QTcpSocket>

namespace nimbra {

SocketType commandSocket() {
    bool ok = false;
    const int moved = qEnvironmentVariableIntValue("OSTREL_COMMAND_PORT", &ok);
    // For example, 9000 gives 9000, while an unset, unparsable, 0 or 70000 value falls back to
    // 8965.
    const quint16 port = ok && moved > 0 && moved < 65536 ? static_cast<quint16>(moved) : quint16(8965);
    return SocketType{QStringLiteral("127.0.0.1"), port};
}

SocketService::SocketService(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

SocketService::~SocketService() {
    // Ending the lifetime first makes pending connect steps and frame callbacks see an expired
    // token; disconnecting before abort keeps abort's own signals from reaching handlers on a
    // half-destroyed object.
    lifetime_.end();
    if (socket_) {
        socket_->disconnect();
        socket_->abort();
    }
}

QCoro::Task<> SocketService::connectIfNeeded(SocketType type, std::chrono::milliseconds timeout) {
    if (socket_) co_return;
    const LifetimeToken alive = lifetime_.token();
    auto logger = logger_;
    auto socket = std::make_unique<QTcpSocket>();
    QTcpSocket *raw = socket.get();
    raw->connectToHost(type.host, type.port);
    const bool connected = co_await qCoro(raw).waitForConnected(timeout);
    // The service may have been destroyed during the wait; returning here touches no member, and
    // the local unique_ptr frees this attempt's socket.
    if (alive.expired()) co_return;
    if (!connected) {
        const QString error = raw->errorString();
        logger->warning(QStringLiteral("Socket connection attempt 1 failed: ") + error);
        throw Error(QStringLiteral("Connection error on attempt 1: ") + error);
    }
    // When two calls overlap, the later one finds socket_ set and its own socket is freed on
    // return.
    if (socket_) co_return;  // another launch connected meanwhile
    socket_ = std::move(socket);
    logger->info(QStringLiteral("Connected to TCP socket: %1:%2").arg(type.host).arg(type.port));
    QObject::connect(raw, &QTcpSocket::readyRead, raw, [this] { onReadyRead(); });
    QObject::connect(raw, &QTcpSocket::disconnected, raw, [this, raw] {
        // Qt names a close and a reset alike ("The remote host closed the connection").
        logger_->info(QStringLiteral("Socket closed by peer: ") + raw->errorString());
        // Drain what arrived with the close, then end this connection.
        onReadyRead();
        // The close is queued because the socket is still inside its own signal; if that socket is
        // deleted first, Qt drops the queued call.
        if (socket_) QMetaObject::invokeMethod(socket_.get(), [this] { closeSocket(); }, Qt::QueuedConnection);
    });
    QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) return;  // reported as disconnected
        if (!socket_) return;
        const QString text = socket_->errorString();
        logger_->warning(QStringLiteral("Socket error: ") + text);
        errors_.emit(text);
    });
    // Bytes that arrived before the handlers were attached.
    if (raw->bytesAvailable() > 0) onReadyRead();
}

void SocketService::onReadyRead() {
    if (!socket_) return;
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty()) return;
    // Captured by the callback so frames decoded after destruction are not emitted.
    const LifetimeToken alive = lifetime_.token();
    try {
        buffer_.addData(bytes, [this, alive](QByteArray payload) {
            if (!alive.expired()) frames_.emit(payload);
        });
    } catch (const std::exception &) {
        const QString text = describeException(std::current_exception());
        logger_->warning(QStringLiteral("Error processing socket data: ") + text);
        if (alive.expired()) return;
        errors_.emit(text);
        // A broken length means nothing after it can be framed: end this connection.
        closeSocket();
    }
}

void SocketService::sendCommand(quint8 code) { sendData(QByteArray(1, static_cast<char>(code))); }

void SocketService::sendData(const QByteArray &bytes) {
    if (!socket_) throw Error(QStringLiteral("Cannot send data: socket is not connected"));
    // A short count, including -1, is treated as a failed send.
    if (socket_->write(bytes) != bytes.size()) {
        const QString error = socket_->errorString();
        logger_->warning(QStringLiteral("Error sending data through socket: ") + error);
        throw Error(QStringLiteral("Failed to send data: ") + error);
    }
}

void SocketService::closeSocket() {
    if (!socket_) return;
    // Moving socket_ out first makes re-entrant calls see no socket and return early.
    std::unique_ptr<QTcpSocket> socket = std::move(socket_);
    socket->disconnect();
    socket->abort();
    // The socket may be inside one of its own signals right now.
    socket.release()->deleteLater();
    buffer_.clear();
    logger_->info(QStringLiteral("Socket connection closed"));
    closed_.emit(true);
}

}  // namespace nimbra

#pragma once

#include "features/singbox/socket_service.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <functional>

namespace nimbra::test {

// One frame of the command channel: its 4-byte big-endian length, then the payload.
inline QByteArray channelFrame(const QByteArray &payload) {
    QByteArray length(4, '\0');
    qToBigEndian<qint32>(static_cast<qint32>(payload.size()), length.data());
    return length + payload;
}

// A length prefix alone, for frames no core would send.
inline QByteArray channelLength(qint32 value) {
    QByteArray length(4, '\0');
    qToBigEndian<qint32>(value, length.data());
    return length;
}

// A command channel of our own on a free loopback port, scripted per command: the script
// gets each connection once its command (and argument) has arrived.
class ScriptedChannel {
public:
    using Script = std::function<void(QTcpSocket *socket, quint8 command, const QByteArray &argument)>;
    explicit ScriptedChannel(Script script) : script_(std::move(script)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray &buffer = buffers_[socket];
                    buffer += socket->readAll();
                    if (buffer.isEmpty()) return;
                    const quint8 command = static_cast<quint8>(buffer[0]);
                    QByteArray argument;
                    if (command >= 3) {
                        if (buffer.size() < 5) return;
                        const quint32 length = qFromBigEndian<quint32>(buffer.constData() + 1);
                        if (static_cast<quint32>(buffer.size()) < 5 + length) return;
                        argument = buffer.mid(5, length);
                    }
                    buffer.clear();
                    script_(socket, command, argument);
                });
            }
        });
    }
    SocketType socket() const { return SocketType{"127.0.0.1", server_.serverPort()}; }

private:
    Script script_;
    QTcpServer server_;
    QMap<QTcpSocket *, QByteArray> buffers_;
};

}  // namespace nimbra::test

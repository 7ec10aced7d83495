#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace nimbra::test {

// A small real HTTP/1.1 server on 127.0.0.1 for tests: canned responses by path, a
// route that never answers, and a record of every request received.
class LocalHttpServer {
public:
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool neverAnswer = false;  // accept, read the request, then stay silent
        // Send the head and the body's first byte, then one more byte per dripByte():
        // a server that is never silent long enough for an inactivity time-out.
        bool drip = false;
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray body;                       // Content-Length bytes after the head
    };

    LocalHttpServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) serve(socket);
        });
    }

    void route(const QByteArray &path, Response response) { routes_[path] = std::move(response); }
    // A route whose answer depends on the request (conditional requests, counters).
    void handle(const QByteArray &path, std::function<Response(const Request &)> handler) {
        handlers_[path] = std::move(handler);
    }
    QUrl url(const QString &path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }
    quint16 port() const { return server_.serverPort(); }
    // Sends the next body byte on every dripping connection; the number of connections
    // that got one.
    int dripByte() {
        int fed = 0;
        for (auto it = drips_.begin(); it != drips_.end(); ++it) {
            if (!it->first || it->second.isEmpty() || it->first->state() != QAbstractSocket::ConnectedState) continue;
            it->first->write(it->second.left(1));
            it->second.remove(0, 1);
            ++fed;
        }
        return fed;
    }
    const QList<Request> &requests() const { return requests_; }

private:
    void serve(QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            buffers_[socket] += socket->readAll();
            const QByteArray &buffer = buffers_[socket];
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0) return;
            static const QRegularExpression contentLength(QStringLiteral("\r\ncontent-length:\\s*(\\d+)"),
                                                          QRegularExpression::CaseInsensitiveOption);
            const qsizetype bodyLength =
                contentLength.match(QString::fromLatin1(buffer.left(end))).captured(1).toLongLong();
            if (buffer.size() < end + 4 + bodyLength) return;
            Request request;
            request.body = buffer.mid(end + 4, bodyLength);
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            buffers_.remove(socket);
            requests_.append(request);
            const QByteArray routePath = request.path.split('?').value(0);
            Response response = handlers_.contains(routePath) ? handlers_[routePath](request)
                                                              : routes_.value(routePath, Response{404, {}, "not found", false});
            if (response.neverAnswer) return;
            QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n";
            for (const auto &[name, value] : response.headers) out += name + ": " + value + "\r\n";
            out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
            if (response.drip && !response.body.isEmpty()) {
                socket->write(out + response.body.left(1));
                drips_.append({socket, response.body.mid(1)});
                return;
            }
            out += response.body;
            socket->write(out);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server_;
    QMap<QByteArray, Response> routes_;
    QMap<QByteArray, std::function<Response(const Request &)>> handlers_;
    QMap<QTcpSocket *, QByteArray> buffers_;
    QList<std::pair<QPointer<QTcpSocket>, QByteArray>> drips_;
    QList<Request> requests_;
};

}  // namespace nimbra::test

/*
 * Serves HTTP over QTcpServer, one request per connection. Each socket's bytes collect in a shared
 * Connection buffer until the blank line. parseHead turns the head into an HttpRequest, the body
 * is awaited by Content-Length, and the handler is called once. respond writes the status line,
 * headers, Content-Length and Connection: close. It then sends either the whole body or a stream
 * pumped from produce as the socket drains, and closes the connection.
 */
#include "http_server.h"

#include <QTcpSocket>

#include <memory>

namespace nimbra::demo {

namespace {

constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr qsizetype kMaxBodyBytes = 4 * 1024 * 1024;
constexpr qint64 kChunkBytes = 256 * 1024;

struct Connection {
    QByteArray buffer;
    // Set once a response is under way; any later bytes on the socket are read and discarded.
    bool answered = false;
};

std::optional<HttpRequest> parseHead(const QByteArray &head) {
    const QList<QByteArray> lines = head.split('\n');
    // trimmed drops the \r of a CRLF line. The request line must have exactly three parts and an
    // HTTP/1.x version.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return std::nullopt;
    HttpRequest request;
    request.method = first[0];
    QByteArray target = first[1];
    // A proxy may forward the absolute form; the path is what matters here.
    if (target.startsWith("http://")) {
        const qsizetype slash = target.indexOf('/', 7);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    if (question >= 0) request.query = QUrlQuery(QString::fromUtf8(target.mid(question + 1)));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a colon, or starting with one, are skipped, and a repeated header keeps
        // its last value.
        if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    return request;
}

}  // namespace

QByteArray statusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    // Any status not listed gets a generic reason phrase.
    default: return "Status";
    }
}

HttpServer::HttpServer(Handler handler, QObject *parent) : QObject(parent), handler_(std::move(handler)) {
    // Every queued connection is taken on each signal, not just one.
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server_.nextPendingConnection()) serve(socket);
    });
}

bool HttpServer::listen(const QHostAddress &address, quint16 port) { return server_.listen(address, port); }

void HttpServer::serve(QTcpSocket *socket) {
    auto connection = std::make_shared<Connection>();
    // The socket deletes itself once the peer or respond closes it.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
        if (connection->answered) {
            socket->readAll();
            return;
        }
        connection->buffer += socket->readAll();
        const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // If the terminator has not arrived within 64 KiB, the request is refused with 413.
            if (connection->buffer.size() > kMaxHeaderBytes) {
                connection->answered = true;
                respond(socket, {413, {}, "header too large\n"});
            }
            return;
        }
        std::optional<HttpRequest> request = parseHead(connection->buffer.left(end));
        if (!request) {
            connection->answered = true;
            respond(socket, {400, {}, "bad request\n"});
            return;
        }
        bool lengthOk = true;
        // A missing Content-Length counts as an empty body.
        const qsizetype length = request->headers.value("content-length", "0").toLongLong(&lengthOk);
        if (!lengthOk || length < 0 || length > kMaxBodyBytes) {
            connection->answered = true;
            respond(socket, {413, {}, "body too large\n"});
            return;
        }
        // The head takes end bytes plus the 4-byte separator. So with end 100 and length 10, the
        // buffer needs 114 bytes before the handler runs.
        if (connection->buffer.size() - end - 4 < length) return;  // the body is still arriving
        request->body = connection->buffer.mid(end + 4, length);
        connection->answered = true;
        connection->buffer.clear();
        respond(socket, handler_(*request));
    });
}

void HttpServer::respond(QTcpSocket *socket, const HttpResponse &response) {
    const qint64 length = response.produce ? response.streamLength : response.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + statusText(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    socket->write(head);
    if (!response.produce) {
        socket->write(response.body);
        socket->disconnectFromHost();
        return;
    }
    // Feed the stream as the socket drains, keeping at most a few chunks queued.
    auto sent = std::make_shared<qint64>(0);
    auto produce = response.produce;
    auto pump = [socket, sent, produce, length] {
        // A new chunk is written only while fewer than 4 chunks, 1 MiB, are queued. The last piece
        // is cut to what remains, so 600 KiB goes out as 256, 256 and 88 KiB.
        while (*sent < length && socket->bytesToWrite() < 4 * kChunkBytes) {
            const qint64 piece = std::min(kChunkBytes, length - *sent);
            socket->write(produce(*sent, piece));
            *sent += piece;
        }
        // disconnectFromHost waits for the queued data to be written before it closes.
        if (*sent >= length) socket->disconnectFromHost();
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, [pump, sent, length] {
        if (*sent < length) pump();
    });
    pump();
}

}  // namespace nimbra::demo

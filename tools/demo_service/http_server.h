#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>

class QTcpSocket;

namespace nimbra::demo {

struct HttpRequest {
    QByteArray method;
    QByteArray path;  // without the query
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
};

struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(int status_, QList<QPair<QByteArray, QByteArray>> headers_, QByteArray body_ = {})
        : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A long body made piece by piece while the socket drains, so a large download
    // never sits in memory whole: produce(offset, length) gives those bytes.
    qint64 streamLength = -1;
    std::function<QByteArray(qint64 offset, qint64 length)> produce;
};

// A small HTTP/1.1 server: one request per connection ("Connection: close"), bodies by
// Content-Length only, which is all the client, proxies and tests here need.
class HttpServer final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    explicit HttpServer(Handler handler, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

private:
    void serve(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const HttpResponse &response);

    QTcpServer server_;
    Handler handler_;
};

QByteArray statusText(int status);

}  // namespace nimbra::demo

#pragma once

#include "test_support.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <memory>

namespace nimbra::test {

// The demo service as a child process: started with the given arguments, ready once it
// prints its base URL, its log kept for the test.
class DemoProcess {
public:
    ~DemoProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(10000);
        }
    }

    bool start(const QStringList &arguments) {
        process.start(QStringLiteral(NIMBRA_DEMO_SERVICE), arguments);
        static const QRegularExpression baseLine(QStringLiteral("demo service at (http://127\\.0\\.0\\.1:\\d+)"));
        spinUntil([&] {
            readOutput();
            return baseLine.match(output).hasMatch() || process.state() == QProcess::NotRunning;
        });
        const QRegularExpressionMatch match = baseLine.match(output);
        if (!match.hasMatch()) return false;
        base = match.captured(1);
        return true;
    }

    QString readOutput() {
        output += QString::fromUtf8(process.readAllStandardOutput());
        errors += QString::fromUtf8(process.readAllStandardError());
        return output;
    }

    QUrl url(const QString &path) const { return QUrl(base + path); }

    QProcess process;
    QString base;
    QString output;
    QString errors;
};

struct HttpResult {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QByteArray header(const QByteArray &name) const { return headers.value(name); }
};

// One real HTTP exchange on the test's event loop; `proxy` routes it (none by default).
inline HttpResult httpRequest(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
                              const QList<QPair<QByteArray, QByteArray>> &headers = {},
                              const QNetworkProxy &proxy = QNetworkProxy(QNetworkProxy::NoProxy)) {
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers) request.setRawHeader(name, value);
    if (!body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    spinUntil([&] { return reply->isFinished(); });
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    for (const auto &[name, value] : reply->rawHeaderPairs()) result.headers.insert(name.toLower(), value);
    result.body = reply->readAll();
    return result;
}

// Whether bytes are the demo's download pattern (byte i is i mod 251).
inline bool isDownloadPattern(const QByteArray &bytes) {
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) != i % 251) return false;
    }
    return true;
}

}  // namespace nimbra::test

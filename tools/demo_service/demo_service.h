#pragma once

#include "http_server.h"
#include "rule_set_archive.h"
#include "ss_servers.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QObject>
#include <QTextStream>

#include <deque>
#include <functional>

namespace nimbra::demo {

using Json = nlohmann::ordered_json;

// Byte i of every /download body: i mod 251. A prime period shows lost, repeated or
// reordered pieces that a period of a power of two could hide.
inline char downloadPatternByte(qint64 index) { return char(index % 251); }

// The VPN service in miniature. Paths (base http://127.0.0.1:<port>):
//   /sub/<code>                               access codes: demo, demo-json, demo-broken, expired; others 404
//   /SagerNet/sing-geosite/zip/refs/heads/rule-set   the rule-set bundle (ETag, 304)
//   POST /breach-check, POST /url-scan        the security web service
//   POST /mp/collect, GET /analytics/recent   analytics collector; the latest requests
//                                             with their events, and counts since the start
//   /download?bytes=N, /ping, /               download pattern, delay-test page, a page
class DemoService final : public QObject {
    Q_OBJECT
public:
    DemoService(QList<DemoServer> servers, RuleSetArchive archive, QTextStream &log, QObject *parent = nullptr);

    bool listen(quint16 port, QString *error);
    QString baseUrl() const;
    // The run-time settings that point the client here: (NIMBRA_<NAME>, value).
    QList<QPair<QString, QString>> clientSettings() const;

    HttpResponse handle(const HttpRequest &request);

private:
    HttpResponse subscription(const QString &code) const;
    HttpResponse ruleSetArchive(const HttpRequest &request) const;
    HttpResponse breachCheck(const HttpRequest &request) const;
    HttpResponse urlScan(const HttpRequest &request) const;
    HttpResponse collect(const HttpRequest &request);
    HttpResponse recentAnalytics() const;
    HttpResponse download(const HttpRequest &request) const;
    QByteArray shareLinks() const;
    Json completeConfiguration() const;

    QList<DemoServer> servers_;
    RuleSetArchive archive_;
    QTextStream &log_;
    HttpServer http_;
    std::deque<Json> analytics_;
    struct {
        int requests = 0;
        int events = 0;
        int largestBatch = 0;
    } collected_;
};

// A logged path: the access code keeps its first two characters.
QString maskedPath(const QByteArray &path);

}  // namespace nimbra::demo

/*
 * Answers the client's requests to the local demo service. handle routes each HttpRequest by path
 * and method to one private method, which builds an HttpResponse; handle then strips the body for
 * HEAD and logs the masked path with the status. Subscriptions are built from the servers list,
 * either as base64 share links or as a JSON configuration whose first outbound is a selector. The
 * rule-set archive is served with its ETag. collect is the only handler that changes state: it
 * adds validated requests to a bounded deque and to running counts, which recentAnalytics reports.
 * Downloads are streamed through a producer that derives each byte from its offset.
 */
#include "demo_service.h"

#include <QLocale>
#include <QUrl>

namespace nimbra::demo {

namespace {

// sizeof this array counts the terminating zero, so the code below uses sizeof minus 1, which is
// 5, as the prefix length.
constexpr char kSubscriptionPrefix[] = "/sub/";
constexpr char kRuleSetPath[] = "/SagerNet/sing-geosite/zip/refs/heads/rule-set";
constexpr qint64 kGiB = 1024LL * 1024 * 1024;
// 2 * kGiB is 2147483648, the largest bytes= value that /download accepts.
constexpr qint64 kMaxDownloadBytes = 2 * kGiB;
// Once analytics_ holds more records than this, the oldest are dropped from the front.
constexpr size_t kAnalyticsKept = 200;

HttpResponse json(int status, const Json &body) {
    return {status, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump())};
}

HttpResponse text(int status, const QByteArray &body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, body};
}

QByteArray httpDate(const QDateTime &time) {
    // QLocale::c gives English day and month names whatever the system locale is, as the HTTP date
    // form requires.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
}

std::string utf8(const QString &text) { return text.toStdString(); }

// What keeps a body from being a Measurement Protocol request, or nothing: a client id,
// one to 25 events, each with a name and an object of parameters.
QByteArray measurementProtocolProblem(const Json &body) {
    // The checks run in order and the first failure is the answer; collect sends that text back
    // with a 400, and an empty result means the body passed.
    if (!body.contains("client_id") || !body["client_id"].is_string()) return "\"client_id\" is required";
    if (!body.contains("events") || !body["events"].is_array()) return "\"events\" must be a list";
    const Json &events = body["events"];
    // Both limits are inclusive: 25 events pass, while 26 or an empty list fail.
    if (events.empty() || events.size() > 25) return "a request carries 1 to 25 events";
    for (const Json &event : events) {
        if (!event.is_object() || !event.contains("name") || !event["name"].is_string())
            return "every event needs a \"name\"";
        // params may be absent, but when it is present it must be an object.
        if (event.contains("params") && !event["params"].is_object()) return "\"params\" must be an object";
    }
    return {};
}

// The JSON object of a request body, or nothing.
std::optional<Json> jsonBody(const HttpRequest &request) {
    // With exceptions disabled, malformed JSON yields a discarded value instead of throwing, so
    // the callers can answer 400.
    Json body = Json::parse(request.body.toStdString(), nullptr, false);
    // Arrays, strings and numbers parse but are rejected here, because every caller looks up named
    // members.
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

// Served unchanged for /, /privacy and /support.
const char kPage[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Nimbra demo service</title></head>
<body>
<h1>Nimbra demo service</h1>
<p>This service runs on your own machine and plays the VPN service for the client:
access codes, Shadowsocks servers on loopback, the rule-set bundle and the security checks.</p>
<p>Type the access code <b>demo</b> in the client (or <b>demo-json</b> for a complete configuration).</p>
<p><a href="/download?bytes=20000000">Download 20 MB</a> to test a connection.</p>
</body></html>
)";

}  // namespace

// The code is percent-decoded before masking, so "/sub/demo-json" logs as "/sub/de***". A path
// outside /sub/ is returned as it is.
QString maskedPath(const QByteArray &path) {
    const QString text = QString::fromUtf8(path);
    if (!text.startsWith(QLatin1String(kSubscriptionPrefix))) return text;
    const QString code = QUrl::fromPercentEncoding(path.mid(int(sizeof kSubscriptionPrefix) - 1));
    return QLatin1String(kSubscriptionPrefix) + code.left(2) + QStringLiteral("***");
}

// http_ is built with a handler that calls handle on this object; requests only arrive after
// listen.
DemoService::DemoService(QList<DemoServer> servers, RuleSetArchive archive, QTextStream &log, QObject *parent)
    : QObject(parent),
      servers_(std::move(servers)),
      archive_(std::move(archive)),
      log_(log),
      http_([this](const HttpRequest &request) { return handle(request); }) {}

bool DemoService::listen(quint16 port, QString *error) {
    // Binds to loopback only. A port of 0 lets the system pick a free one, which baseUrl then
    // reports. error is written only on failure and must then point to a string.
    if (http_.listen(QHostAddress::LocalHost, port)) return true;
    *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(http_.errorString());
    return false;
}

// Reads the bound port, so the URL only means something after a successful listen.
QString DemoService::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(http_.port()); }

// Every URL here is derived from baseUrl, so the list must be taken after listen. The analytics
// identifiers are fixed values that collect does not check.
QList<QPair<QString, QString>> DemoService::clientSettings() const {
    const QString base = baseUrl();
    return {
        {QStringLiteral("NIMBRA_AUTH_BASE_URL"), base + QStringLiteral("/sub")},
        {QStringLiteral("NIMBRA_SECURITY_API_BASE_URL"), base},
        {QStringLiteral("NIMBRA_SRS_DOWNLOAD_HOST"), base},
        {QStringLiteral("NIMBRA_ANALYTICS_ENDPOINT"), base + QStringLiteral("/mp/collect")},
        {QStringLiteral("NIMBRA_ANALYTICS_MEASUREMENT_ID"), QStringLiteral("G-DEMO000000")},
        {QStringLiteral("NIMBRA_ANALYTICS_API_SECRET"), QStringLiteral("demo-api-secret")},
        {QStringLiteral("NIMBRA_ANALYTICS_PROJECT_ID"), QStringLiteral("nimbra-demo")},
        {QStringLiteral("NIMBRA_WEBSITE_URL"), base + QStringLiteral("/")},
        {QStringLiteral("NIMBRA_PRIVACY_POLICY_URL"), base + QStringLiteral("/privacy")},
        {QStringLiteral("NIMBRA_SUPPORT_CHAT_URL"), base + QStringLiteral("/support")},
    };
}

HttpResponse DemoService::handle(const HttpRequest &request) {
    HttpResponse response;
    const QByteArray &path = request.path;
    // HEAD is routed like GET so that its status and headers match, and its body is removed below.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    // The length check sends a bare "/sub/" with no code to the 404 branch.
    if (path.startsWith(kSubscriptionPrefix) && path.size() > qsizetype(sizeof kSubscriptionPrefix) - 1) {
        response = get ? subscription(QUrl::fromPercentEncoding(path.mid(int(sizeof kSubscriptionPrefix) - 1)))
                       : text(405, "GET only\n");
    } else if (path == kRuleSetPath) {
        response = get ? ruleSetArchive(request) : text(405, "GET only\n");
    } else if (path == "/breach-check") {
        response = post ? breachCheck(request) : text(405, "POST only\n");
    } else if (path == "/url-scan") {
        response = post ? urlScan(request) : text(405, "POST only\n");
    } else if (path == "/mp/collect") {
        response = post ? collect(request) : text(405, "POST only\n");
    } else if (path == "/analytics/recent") {
        // This path and /download answer any method.
        response = recentAnalytics();
    } else if (path == "/download") {
        response = download(request);
    } else if (path == "/ping") {
        response = {204, {}, {}};
    } else if (path == "/" || path == "/privacy" || path == "/support") {
        response = {200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    } else {
        response = text(404, "not found\n");
    }
    // produce is cleared as well as body, so a streamed download is not sent for HEAD.
    if (request.method == "HEAD") {
        response.body.clear();
        response.produce = nullptr;
    }
    // Logged after the response is chosen so that the status is known.
    log_ << request.method << ' ' << maskedPath(path) << ' ' << response.status << Qt::endl;
    return response;
}

QByteArray DemoService::shareLinks() const {
    QByteArray lines;
    for (const DemoServer &server : servers_) {
        const QByteArray fragment = QUrl::toPercentEncoding(server.name);
        if (server.protocol == QLatin1String("shadowsocks")) {
            const QByteArray user = (server.method + QLatin1Char(':') + server.password)
                                        .toUtf8()
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            lines += "ss://" + user + "@127.0.0.1:" + QByteArray::number(server.port) + '#' + fragment + '\n';
        } else {
            lines += "vless://" + server.password.toUtf8() + "@127.0.0.1:" + QByteArray::number(server.port) +
                     "?encryption=none&security=none&type=tcp#" + fragment + '\n';
        }
    }
    return lines;
}

// Only shadowsocks servers take part. The selector is inserted at the front after the loop, so it
// is outbounds[0], which subscription relies on for demo-broken; direct goes last. With no
// shadowsocks servers, the selector has no members and an empty default.
Json DemoService::completeConfiguration() const {
    Json members = Json::array();
    Json outbounds = Json::array();
    for (const DemoServer &server : servers_) {
        if (server.protocol != QLatin1String("shadowsocks")) continue;
        members.push_back(utf8(server.name));
        outbounds.push_back({{"type", "shadowsocks"},
                             {"tag", utf8(server.name)},
                             {"server", "127.0.0.1"},
                             {"server_port", server.port},
                             {"method", utf8(server.method)},
                             {"password", utf8(server.password)}});
    }
    outbounds.insert(outbounds.begin(), Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members},
                                             {"default", members.empty() ? Json("") : members.front()}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return {{"log", {{"level", "info"}}},
            {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}})},
            {"outbounds", outbounds},
            {"route", {{"final", "proxy"}}}};
}

HttpResponse DemoService::subscription(const QString &code) const {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 expire = 0;
    // demo and expired differ only in the expiry; demo-json and demo-broken also switch the body
    // to JSON.
    const bool complete = code == QLatin1String("demo-json") || code == QLatin1String("demo-broken");
    // The expiry is in Unix seconds: thirty days ahead for the working codes and three days back
    // for expired. Any other code stops here with a 404.
    if (code == QLatin1String("demo") || complete) expire = now.addDays(30).toSecsSinceEpoch();
    else if (code == QLatin1String("expired")) expire = now.addDays(-3).toSecsSinceEpoch();
    else return text(404, "unknown access code\n");

    // 9.2 of 10 GiB used: the traffic bar sits near its end.
    const qint64 upload = kGiB;
    // 8.2 * 1073741824 is 8804682956.8, truncated to 8804682956; with the 1073741824-byte upload,
    // that is 9.2 of the 10737418240-byte total.
    const qint64 download = qint64(8.2 * double(kGiB));
    Json descriptions = Json::object();
    // Keyed by server name, so a duplicate name keeps the last description.
    for (const DemoServer &server : servers_) descriptions[utf8(server.name)] = utf8(server.description);
    const QByteArray announce =
        QStringLiteral("Welcome to the Nimbra demo! Every server here runs on your own machine: pick one and connect.")
            .toUtf8();
    HttpResponse response;
    // Content-Type must stay at index 0, because the JSON branch below overwrites
    // headers[0].second.
    response.headers = {
        {"Content-Type", "text/plain; charset=utf-8"},
        {"subscription-userinfo", "upload=" + QByteArray::number(upload) + "; download=" + QByteArray::number(download) +
                                      "; total=" + QByteArray::number(10 * kGiB) + "; expire=" + QByteArray::number(expire)},
        {"announce", "base64:" + announce.toBase64()},
        {"ping-url", (baseUrl() + QStringLiteral("/ping")).toUtf8()},
        {"x-server-descriptions", "base64:" + QByteArray::fromStdString(descriptions.dump()).toBase64()},
        {"date", httpDate(now)},
    };
    if (complete) {
        Json configuration = completeConfiguration();
        // "demo-broken": the selector names an outbound that is not there, so the core
        // refuses the whole configuration and the client has to report a failed start.
        // (The client rewrites the route's rules and "final", but keeps the members.)
        if (code == QLatin1String("demo-broken")) configuration["outbounds"][0]["outbounds"].push_back("vanished");
        response.headers[0].second = "application/json";
        // Indented by two spaces. ordered_json keeps keys in insertion order, so log, inbounds,
        // outbounds and route appear as written.
        response.body = QByteArray::fromStdString(configuration.dump(2));
    } else {
        // Base64 of the link lines, as most services send them.
        response.body = shareLinks().toBase64();
    }
    return response;
}

HttpResponse DemoService::ruleSetArchive(const HttpRequest &request) const {
    // The parser lower-cased the header names, hence the lower-case lookup; a missing header
    // reaches etagMatches as an empty value. The 304 carries only the ETag and no body.
    if (etagMatches(request.headers.value("if-none-match"), archive_.etag)) return {304, {{"ETag", archive_.etag}}, {}};
    return {200, {{"Content-Type", "application/zip"}, {"ETag", archive_.etag}}, archive_.bytes};
}

HttpResponse DemoService::breachCheck(const HttpRequest &request) const {
    const std::optional<Json> body = jsonBody(request);
    if (!body || !body->contains("email") || !(*body)["email"].is_string())
        return json(400, {{"error", "a JSON body with \"email\" is required"}});
    // Lower-casing makes the test ignore case, so any capitalisation of pwned counts.
    const QString email = QString::fromStdString((*body)["email"].get<std::string>()).toLower();
    // Deterministic for the demo: an address containing "pwned" is found in two leaks.
    const bool breached = email.contains(QLatin1String("pwned"));
    return json(200, {{"breached", breached},
                      {"sources", breached ? Json::array({"Demo Forum (2019)", "Demo Shop (2021)"}) : Json::array()}});
}

HttpResponse DemoService::urlScan(const HttpRequest &request) const {
    const std::optional<Json> body = jsonBody(request);
    if (!body || !body->contains("url") || !(*body)["url"].is_string())
        return json(400, {{"error", "a JSON body with \"url\" is required"}});
    const std::string url = (*body)["url"].get<std::string>();
    // The substring test ignores case. The reply echoes the URL as sent, not lower-cased, and
    // always reports 4 checks.
    const bool dangerous = QString::fromStdString(url).toLower().contains(QLatin1String("malware"));
    return json(200, {{"url", url}, {"safe", !dangerous}, {"verdict", dangerous ? "malware" : "clean"}, {"checks", 4}});
}

HttpResponse DemoService::collect(const HttpRequest &request) {
    const std::optional<Json> body = jsonBody(request);
    if (!body) return text(400, "a JSON object is required\n");
    const QByteArray problem = measurementProtocolProblem(*body);
    if (!problem.isEmpty()) return text(400, problem + '\n');
    // The counts change only after validation, so a rejected request leaves collected_ and
    // analytics_ untouched.
    const int count = int((*body)["events"].size());
    ++collected_.requests;
    collected_.events += count;
    // Because of the validator's limit, largestBatch stays at 25 or below.
    collected_.largestBatch = std::max(collected_.largestBatch, count);
    // measurement_id comes from the query string and is empty when absent; the whole validated
    // body is stored with it.
    Json record = {{"receivedAt", utf8(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))},
                   {"measurementId", utf8(request.query.queryItemValue(QStringLiteral("measurement_id")))},
                   {"eventCount", count},
                   {"body", *body}};
    // Newest records go to the back, and the loop that follows drops the oldest until 200 remain.
    analytics_.push_back(std::move(record));
    while (analytics_.size() > kAnalyticsKept) analytics_.pop_front();
    return {204, {}, {}};  // what the Measurement Protocol answers
}

HttpResponse DemoService::recentAnalytics() const {
    Json list = Json::array();
    // Records come out oldest first, copied from the deque.
    for (const Json &record : analytics_) list.push_back(record);
    // The counts cover every request since the start; the list only the latest ones.
    return json(200, {{"requests", collected_.requests},
                      {"eventsReceived", collected_.events},
                      {"largestBatch", collected_.largestBatch},
                      {"events", list}});
}

HttpResponse DemoService::download(const HttpRequest &request) const {
    bool ok = false;
    // A missing or non-numeric bytes value fails the conversion and gets the 400 below. 0 is
    // accepted and gives an empty body.
    const qint64 bytes = request.query.queryItemValue(QStringLiteral("bytes")).toLongLong(&ok);
    if (!ok || bytes < 0 || bytes > kMaxDownloadBytes)
        return text(400, "bytes=N with N from 0 to " + QByteArray::number(kMaxDownloadBytes) + '\n');
    HttpResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    // When produce is set, streamLength, not body, sets the Content-Length.
    response.streamLength = bytes;
    // The producer keeps no state: each byte comes from its absolute offset. So offset 250 with
    // length 3 gives bytes 250, 0 and 1, and chunks of any size join into the same pattern.
    response.produce = [](qint64 offset, qint64 length) {
        QByteArray piece(length, Qt::Uninitialized);
        for (qint64 i = 0; i < length; ++i) piece[i] = downloadPatternByte(offset + i);
        return piece;
    };
    return response;
}

}  // namespace nimbra::demo

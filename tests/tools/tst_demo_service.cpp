/*
 * Starts the demo service as a child process, with a rule-set folder and an env-file path, and
 * checks what it serves over HTTP. It covers subscription answers and their headers, the generated
 * configurations, the rule-set archive, the security and analytics endpoints, downloads, log
 * masking and shutdown on SIGTERM. The fixture writes the rule sets before starting the service,
 * because the service is given that folder on its command line. get and post send each request to
 * the URL the running demo reports. The Shadowsocks checks also start a real ss-local client and
 * read /proc to find the demo's ss-server children.
 */
#include "demo_process.h"

#include <singbox_config/validate.h>

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>

#include <zip.h>

#include <csignal>

using namespace nimbra;
using Json = nlohmann::ordered_json;

namespace {

// With exceptions turned off, nlohmann returns a discarded value for bad input instead of
// throwing, so the tests check is_object() or the fields they need rather than crash.
Json parse(const QByteArray &bytes) { return Json::parse(bytes.toStdString(), nullptr, false); }

// Text headers arrive as "base64:" followed by the encoded bytes, and mid(7) skips exactly that
// prefix. With AbortOnBase64DecodingErrors, a malformed payload decodes to empty and the caller's
// later checks fail.
QByteArray decodedHeader(const QByteArray &value) {
    EXPECT_TRUE(value.startsWith("base64:")) << value.toStdString();
    return QByteArray::fromBase64(value.mid(7), QByteArray::AbortOnBase64DecodingErrors);
}

// Splits a header such as "upload=1; download=2; total=3; expire=4" into name/value pairs. A piece
// without exactly one '=' is skipped, a non-numeric value becomes 0, and a repeated name keeps its
// last value.
QMap<QByteArray, qint64> userinfo(const QByteArray &header) {
    QMap<QByteArray, qint64> fields;
    for (const QByteArray &piece : header.split(';')) {
        const QList<QByteArray> pair = piece.trimmed().split('=');
        if (pair.size() == 2) fields.insert(pair[0], pair[1].toLongLong());
    }
    return fields;
}

// ss-server children of a process, by /proc.
QList<qint64> ssServerChildren(qint64 parent) {
    // Walks every numeric /proc entry and reads its stat line, which has the form "pid (comm)
    // state ppid ...".
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        const QByteArray stat = test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // comm may itself contain spaces or parentheses, so the last ')' marks its end. An empty
        // or unreadable stat has no ')' and is skipped.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || !stat.mid(stat.indexOf('(') + 1, close - stat.indexOf('(') - 1).startsWith("ss-server")) continue;
        // After ") " come the state and then the ppid. For "812 (ss-server) S 77 ...", mid(close +
        // 2) is "S 77 ...", and value(1) gives 77.
        if (stat.mid(close + 2).split(' ').value(1).toLongLong() == parent) pids.append(pid);
    }
    return pids;
}

// A process counts as alive while its /proc directory exists.
bool processAlive(qint64 pid) { return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

class DemoServiceTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // Two small rule sets stand in for the client's shipped ones.
        test::writeFile(path(QStringLiteral("srs/geosite-alpha.srs")), QByteArray("SRS\x01alpha", 9));
        // These 5000 bytes are compared byte for byte against the archive entry in the rule-set
        // test.
        test::writeFile(path(QStringLiteral("srs/geosite-beta.srs")), QByteArray(5000, 'b'));
        // This file is not a .srs file, and the archive test expects it to be left out of the
        // bundle.
        test::writeFile(path(QStringLiteral("srs/readme.txt")), "not a rule set");
        // An ASSERT in SetUp ends the test before its body runs, and the demo's stdout and stderr
        // are printed to show why it failed to start.
        ASSERT_TRUE(demo.start({QStringLiteral("--srs-dir"), path(QStringLiteral("srs")), QStringLiteral("--env-file"),
                                path(QStringLiteral("demo.env"))}))
            << demo.output.toStdString() << demo.errors.toStdString();
    }

    // Extra headers, such as If-None-Match, are passed through unchanged, and the request body is
    // always empty.
    test::HttpResult get(const QString &path, const QList<QPair<QByteArray, QByteArray>> &headers = {}) {
        return test::httpRequest("GET", demo.url(path), {}, headers);
    }
    test::HttpResult post(const QString &path, const QByteArray &body) {
        return test::httpRequest("POST", demo.url(path), body);
    }

    // GoogleTest builds a new fixture for each test, so every test gets its own demo process and
    // temporary folder.
    test::DemoProcess demo;
};

}  // namespace

TEST_F(DemoServiceTest, AccessCodesAnswerWithTheServiceHeaders) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const test::HttpResult demoCode = get(QStringLiteral("/sub/demo"));
    ASSERT_EQ(demoCode.status, 200);
    const auto info = userinfo(demoCode.header("subscription-userinfo"));
    // 10 GiB is 10 × 1024³ = 10737418240 bytes.
    EXPECT_EQ(info.value("total"), 10LL * 1024 * 1024 * 1024);
    // Usage counts upload and download together. For example, 9.5 GiB used of 10 GiB gives 0.95,
    // which already fails the strict upper bound.
    const double used = double(info.value("upload") + info.value("download")) / double(info.value("total"));
    EXPECT_GT(used, 0.9);
    EXPECT_LT(used, 0.95);
    // The expiry lies about 30 days ahead, 86400 seconds each, with a window of one day on either
    // side.
    EXPECT_GT(info.value("expire"), now + 29 * 86400);
    EXPECT_LT(info.value("expire"), now + 31 * 86400);
    EXPECT_TRUE(QString::fromUtf8(decodedHeader(demoCode.header("announce"))).startsWith(QStringLiteral("Welcome")));
    // The ping URL must point back at this same service, whose /ping answers 204 with no body.
    EXPECT_EQ(demoCode.header("ping-url"), demo.url(QStringLiteral("/ping")).toEncoded());
    EXPECT_EQ(get(QStringLiteral("/ping")).status, 204);
    // The C locale makes the English day and month names parse whatever the system locale is.
    const QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(demoCode.header("date")),
                                                   QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    EXPECT_LE(std::abs(date.toSecsSinceEpoch() - now), 60) << demoCode.header("date").toStdString();

    // The body: Base64 of link lines, each named with a flag; the descriptions header
    // keys them by that full name.
    const QList<QByteArray> links = QByteArray::fromBase64(demoCode.body, QByteArray::AbortOnBase64DecodingErrors)
                                        .trimmed()
                                        .split('\n');
    // Three Shadowsocks links and one VLESS link, checked below.
    ASSERT_EQ(links.size(), 4);
    const Json descriptions = parse(decodedHeader(demoCode.header("x-server-descriptions")));
    ASSERT_TRUE(descriptions.is_object());
    QStringList countries;
    for (const QByteArray &link : links) {
        // The server name is the percent-decoded fragment after '#'.
        const QString name = QUrl::fromPercentEncoding(link.mid(link.indexOf('#') + 1));
        EXPECT_TRUE(descriptions.contains(name.toStdString())) << name.toStdString();
        // A flag emoji is two regional-indicator code points outside the BMP, so it takes four
        // UTF-16 units. left(4) therefore takes exactly the flag.
        countries.append(name.left(4));
    }
    countries.removeDuplicates();
    // Four distinct flags for four links means no two servers share a country.
    EXPECT_EQ(countries.size(), 4) << "every server has its own country flag";
    EXPECT_EQ(std::count_if(links.cbegin(), links.cend(), [](const QByteArray &l) { return l.startsWith("ss://"); }), 3);
    EXPECT_TRUE(links[3].startsWith("vless://"));

    // An expired account still answers 200; only its expire field lies in the past.
    const test::HttpResult expired = get(QStringLiteral("/sub/expired"));
    ASSERT_EQ(expired.status, 200);
    EXPECT_LT(userinfo(expired.header("subscription-userinfo")).value("expire"), now);

    // Codes match exactly: an unknown code, a different letter case and an extra path segment all
    // give 404.
    for (const QString &code : {QStringLiteral("nope"), QStringLiteral("DEMO"), QStringLiteral("demo/x")}) {
        EXPECT_EQ(get(QStringLiteral("/sub/") + code).status, 404) << code.toStdString();
    }
}

TEST_F(DemoServiceTest, DemoJsonIsACompleteConfigurationWhoseServersCarryShadowsocks) {
    const test::HttpResult answer = get(QStringLiteral("/sub/demo-json"));
    ASSERT_EQ(answer.status, 200);
    const Json config = parse(answer.body);
    ASSERT_TRUE(config.is_object()) << answer.body.toStdString();
    singbox_config::Options options;
    options.checkFiles = false;
    // firstProblem returns nullopt when the validator finds nothing to report.
    EXPECT_EQ(singbox_config::firstProblem(config, options), std::nullopt);
    EXPECT_EQ(config["inbounds"][0]["type"], "mixed");
    EXPECT_EQ(config["outbounds"][0]["type"], "selector");
    EXPECT_EQ(config["route"]["final"], "proxy");
    // A JSON answer carries the same four usage fields as the share-link answer.
    EXPECT_EQ(userinfo(answer.header("subscription-userinfo")).size(), 4);

    // Each Shadowsocks server takes a real client: ss-local with the listed method and
    // password, and a download through it arrives byte for byte.
    QStringList methods;
    for (const Json &outbound : config["outbounds"]) {
        if (outbound["type"] != "shadowsocks") continue;
        const QString method = QString::fromStdString(outbound["method"].get<std::string>());
        methods.append(method);
        // Port 0 lets the OS pick a free port. The server is closed so that ss-local can bind that
        // port.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 localPort = probe.serverPort();
        probe.close();
        QProcess local;
        // Merged channels let a single readAll collect both of ss-local's output streams for the
        // log.
        local.setProcessChannelMode(QProcess::MergedChannels);
        local.start(QStringLiteral("ss-local"),
                    {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(outbound["server_port"].get<int>()), QStringLiteral("-k"),
                     QString::fromStdString(outbound["password"].get<std::string>()), QStringLiteral("-m"), method,
                     QStringLiteral("-b"), QStringLiteral("127.0.0.1"), QStringLiteral("-l"), QString::number(localPort),
                     QStringLiteral("-v")});
        QString log;
        // The wait stops once ss-local is listening or has exited. If it exited, the download
        // below fails and its log is printed with the failure.
        ASSERT_TRUE(test::spinUntil([&] {
            log += QString::fromUtf8(local.readAll());
            return log.contains(QStringLiteral("listening at")) || local.state() == QProcess::NotRunning;
        }));
        // The download goes through ss-local as a SOCKS5 proxy, so the demo's ss-server must
        // decrypt it with this method and password.
        const test::HttpResult through =
            test::httpRequest("GET", demo.url(QStringLiteral("/download?bytes=300000")), {}, {},
                              QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), localPort));
        EXPECT_EQ(through.status, 200) << method.toStdString() << ": " << log.toStdString();
        EXPECT_EQ(through.body.size(), 300000) << method.toStdString();
        EXPECT_TRUE(test::isDownloadPattern(through.body)) << method.toStdString();
        // terminate() asks ss-local to stop, and the wait of up to five seconds lets it end before
        // the next server is tried.
        local.terminate();
        local.waitForFinished(5000);
    }
    // Sorting makes the comparison independent of the order of the outbounds.
    methods.sort();
    EXPECT_EQ(methods, QStringList({QStringLiteral("aes-128-gcm"), QStringLiteral("aes-256-gcm"),
                                    QStringLiteral("chacha20-ietf-poly1305")}));

    // The VLESS server of the share-link list points at a port where nothing listens.
    const QList<QByteArray> links = QByteArray::fromBase64(get(QStringLiteral("/sub/demo")).body).trimmed().split('\n');
    // value(3) gives an empty URL if fewer than four links came back, and the connection below
    // then fails.
    const QUrl vless(QString::fromUtf8(links.value(3)));
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(vless.port()));
    // The socket falls back to the unconnected state once the attempt ends, successful or not. The
    // error then tells a refusal apart from anything else.
    ASSERT_TRUE(test::spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(socket.error(), QAbstractSocket::ConnectionRefusedError);
}

TEST_F(DemoServiceTest, DemoBrokenIsAnActiveAccountWhoseConfigurationACarefulCoreRefuses) {
    const test::HttpResult answer = get(QStringLiteral("/sub/demo-broken"));
    ASSERT_EQ(answer.status, 200);
    // The account is active, so a client would accept it and go on to use its configuration.
    EXPECT_GT(userinfo(answer.header("subscription-userinfo")).value("expire"), QDateTime::currentSecsSinceEpoch());
    const Json config = parse(answer.body);
    ASSERT_TRUE(config.is_object()) << answer.body.toStdString();
    singbox_config::Options options;
    options.checkFiles = false;
    // A selector member: the client rewrites the route's rules and "final", not these.
    const std::optional<std::string> problem = singbox_config::firstProblem(config, options);
    ASSERT_TRUE(problem.has_value());
    // The problem is reported inside the first outbound's member list, meaning a selector member
    // names the missing outbound "vanished".
    EXPECT_TRUE(problem->starts_with("outbounds[0].outbounds[")) << *problem;
    EXPECT_TRUE(problem->ends_with("outbound \"vanished\" does not exist")) << *problem;
}

TEST_F(DemoServiceTest, RuleSetArchiveHasTheBundleLayoutAndAnswersIfNoneMatch) {
    const QString archivePath = QStringLiteral("/SagerNet/sing-geosite/zip/refs/heads/rule-set");
    const test::HttpResult first = get(archivePath);
    ASSERT_EQ(first.status, 200);
    const QByteArray etag = first.header("etag");
    // A strong ETag is a quoted string; a weak one would start with W/.
    ASSERT_TRUE(etag.startsWith('"') && etag.endsWith('"')) << etag.toStdString();

    // zip_open reads from a path, so the body is written to the temporary folder first.
    test::writeFile(path(QStringLiteral("bundle.zip")), first.body);
    int code = 0;
    zip_t *archive = zip_open(path(QStringLiteral("bundle.zip")).toLocal8Bit().constData(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr) << code;
    QMap<QString, QByteArray> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        // Each entry's buffer is sized from its zip_stat size, and zip_fread must fill it
        // completely.
        QByteArray bytes(qsizetype(stat.size), '\0');
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(zip_fread(file, bytes.data(), stat.size), zip_int64_t(stat.size));
        zip_fclose(file);
        entries.insert(QString::fromUtf8(stat.name), bytes);
    }
    zip_close(archive);
    // QMap keys come out sorted. Only the two .srs files appear, under one top-level folder, and
    // readme.txt is absent.
    EXPECT_EQ(entries.keys(), QStringList({QStringLiteral("sing-geosite-rule-set/geosite-alpha.srs"),
                                           QStringLiteral("sing-geosite-rule-set/geosite-beta.srs")}));
    EXPECT_EQ(entries.value(QStringLiteral("sing-geosite-rule-set/geosite-beta.srs")), QByteArray(5000, 'b'));

    const struct {
        QByteArray ifNoneMatch;
        int status;
    } cases[] = {{etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"\"other\"", 200}, {"*", 304}};
    for (const auto &c : cases) {
        const test::HttpResult again = get(archivePath, {{"If-None-Match", c.ifNoneMatch}});
        EXPECT_EQ(again.status, c.status) << c.ifNoneMatch.toStdString();
        // A 304 answer still repeats the ETag.
        EXPECT_EQ(again.header("etag"), etag);
        // A 304 has an empty body, and a 200 repeats the full archive.
        EXPECT_EQ(again.body.isEmpty(), c.status == 304);
    }
}

TEST_F(DemoServiceTest, SecurityEndpointsAnalyticsAndDownloads) {
    const struct {
        const char *path;
        QByteArray body;
        int status;
        const char *field;
        bool value;
    } security[] = {
        {"/breach-check", R"({"email":"alice.PWNED@example.com"})", 200, "breached", true},
        {"/breach-check", R"({"email":"bob@example.com"})", 200, "breached", false},
        {"/url-scan", R"({"url":"https://malware.example.com/x"})", 200, "safe", false},
        {"/url-scan", R"({"url":"https://example.com/"})", 200, "safe", true},
        {"/breach-check", "not json", 400, nullptr, false},
        {"/url-scan", R"({"url":42})", 400, nullptr, false},
    };
    for (const auto &c : security) {
        const test::HttpResult answer = post(QString::fromLatin1(c.path), c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << ' ' << c.body.toStdString();
        if (!c.field) continue;
        const Json json = parse(answer.body);
        // The default is the opposite of the expected value, so a missing field fails the check.
        EXPECT_EQ(json.value(c.field, !c.value), c.value) << c.path << ' ' << c.body.toStdString();
        if (std::string(c.path) == "/breach-check") {
            // A breached address lists two sources, and a clean one lists none.
            EXPECT_EQ(json["sources"].size(), c.value ? 2u : 0u) << answer.body.toStdString();
        }
    }
    // These endpoints take POST only; a GET gets 405.
    EXPECT_EQ(get(QStringLiteral("/breach-check")).status, 405);

    // The collector takes Measurement Protocol bodies, records each request with its events
    // and counts them; anything else is refused and not counted.
    EXPECT_EQ(parse(get(QStringLiteral("/analytics/recent")).body)["events"].size(), 0u);
    const QUrl collect = demo.url(QStringLiteral("/mp/collect?measurement_id=G-T&api_secret=s"));
    const QByteArray one = R"({"client_id":"c1","events":[{"name":"authOtpSent","params":{}}]})";
    const QByteArray three = R"({"client_id":"c1","events":[{"name":"pingReloadTapped","params":{}},)"
                             R"({"name":"serverAddedToFavorite","params":{"id":"946038529"}},)"
                             R"({"name":"homeSideMenuTapped","params":{}}]})";
    QByteArray tooMany = R"({"client_id":"c1","events":[)";
    // Builds 26 events, with a comma before every event after the first; the service refuses a
    // batch of this size.
    for (int i = 0; i < 26; ++i) tooMany += QByteArray(i ? "," : "") + R"({"name":"pingReloadTapped","params":{}})";
    tooMany += "]}";
    const struct {
        QByteArray body;
        int status;
    } bodies[] = {
        {one, 204},
        {three, 204},
        {"not json", 400},
        {R"({"events":[{"name":"authOtpSent","params":{}}]})", 400},       // no client id
        {R"({"client_id":"c1","events":[{"params":{}}]})", 400},           // an event without a name
        {R"({"client_id":"c1","events":[{"name":"x","params":[]}]})", 400},  // params not an object
        {R"({"client_id":"c1","events":[]})", 400},
        {tooMany, 400},
    };
    // Only the first two bodies are accepted, and refused bodies must leave the counters
    // unchanged.
    for (const auto &c : bodies)
        EXPECT_EQ(test::httpRequest("POST", collect, c.body).status, c.status) << c.body.left(80).toStdString();
    const Json recent = parse(get(QStringLiteral("/analytics/recent")).body);
    ASSERT_EQ(recent["events"].size(), 2u);
    EXPECT_EQ(recent["events"][0]["measurementId"], "G-T");
    EXPECT_EQ(recent["events"][0]["eventCount"], 1);
    EXPECT_EQ(recent["events"][0]["body"]["events"][0]["name"], "authOtpSent");
    EXPECT_EQ(recent["events"][1]["eventCount"], 3);
    EXPECT_EQ(recent["events"][1]["body"]["events"][1]["params"]["id"], "946038529");
    // There are two accepted requests with 1 + 3 = 4 events, and the larger batch holds 3.
    EXPECT_EQ(recent["requests"], 2);
    EXPECT_EQ(recent["eventsReceived"], 4);
    EXPECT_EQ(recent["largestBatch"], 3);

    // The size is an odd number just over three million bytes, and the body must still follow the
    // download pattern to its last byte.
    const test::HttpResult large = get(QStringLiteral("/download?bytes=3000001"));
    EXPECT_EQ(large.body.size(), 3000001);
    EXPECT_TRUE(test::isDownloadPattern(large.body));
    // Zero bytes is a valid request with an empty body, while a negative or missing size gives
    // 400.
    EXPECT_EQ(get(QStringLiteral("/download?bytes=0")).body.size(), 0);
    EXPECT_EQ(get(QStringLiteral("/download?bytes=-1")).status, 400);
    EXPECT_EQ(get(QStringLiteral("/download")).status, 400);
    EXPECT_TRUE(get(QStringLiteral("/")).body.contains("demo"));
    EXPECT_EQ(get(QStringLiteral("/missing")).status, 404);
}

TEST_F(DemoServiceTest, LogsMaskCodesWritesSettingsAndSigtermStopsEveryServer) {
    get(QStringLiteral("/sub/demo-json"));
    get(QStringLiteral("/sub/secret-code"));
    const QString env = QString::fromUtf8(test::readFile(path(QStringLiteral("demo.env"))));
    // Each setting is an exported, single-quoted value ending in a newline. The auth base URL adds
    // "/sub" to the demo's base; the other two are the base itself.
    EXPECT_TRUE(env.contains(QStringLiteral("export NIMBRA_AUTH_BASE_URL='") + demo.base + QStringLiteral("/sub'\n")))
        << env.toStdString();
    EXPECT_TRUE(env.contains(QStringLiteral("export NIMBRA_SECURITY_API_BASE_URL='") + demo.base + QStringLiteral("'\n")));
    EXPECT_TRUE(env.contains(QStringLiteral("export NIMBRA_SRS_DOWNLOAD_HOST='") + demo.base + QStringLiteral("'\n")));

    const qint64 pid = demo.process.processId();
    const QList<qint64> servers = ssServerChildren(pid);
    // One ss-server child for each of the three Shadowsocks methods.
    EXPECT_EQ(servers.size(), 3);
    ::kill(pid_t(pid), SIGTERM);
    ASSERT_TRUE(test::spinUntil([&] { return demo.process.state() == QProcess::NotRunning; }));
    // NormalExit with code 0 means the demo caught SIGTERM and exited on its own rather than being
    // killed by the signal.
    EXPECT_EQ(demo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.process.exitCode(), 0);
    // The demo must stop its ss-server children before it exits.
    for (qint64 server : servers) EXPECT_FALSE(processAlive(server)) << "ss-server " << server << " outlived the demo";

    const QString log = demo.readOutput();
    // The log keeps only the first two characters of a code: "demo-json" becomes "de***", and
    // "secret-code" becomes "se***" even though it was refused with 404.
    EXPECT_TRUE(log.contains(QStringLiteral("GET /sub/de*** 200\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("GET /sub/se*** 404\n"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("secret-code")));
    EXPECT_FALSE(log.contains(QStringLiteral("demo-json")));
}

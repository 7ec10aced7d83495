// Parsing a large subscription must stay well under a frame budget (~50 ms for 10,000
// links), since the server list is rebuilt on every refresh.
#include "core/logger/logger.h"
#include "features/servers/server_list_parser.h"

#include <QByteArray>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <memory>

using namespace nimbra;

namespace {

// Also the per-iteration count behind the links/s rate.
constexpr int kLinkCount = 10000;

// Percent-encoded regional-indicator pairs: DE, NL, US, FI, JP.
const char *const kFlags[] = {
    "%F0%9F%87%A9%F0%9F%87%AA", "%F0%9F%87%B3%F0%9F%87%B1", "%F0%9F%87%BA%F0%9F%87%B8",
    "%F0%9F%87%AB%F0%9F%87%AE", "%F0%9F%87%AF%F0%9F%87%B5",
};
// Latin and Cyrillic city names ("Москва", "Санкт-Петербург"), percent-encoded as a
// service would send them.
const char *const kCities[] = {
    "Frankfurt", "Amsterdam", "New%20York", "Helsinki", "Tokyo",
    "%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0",
    "%D0%A1%D0%B0%D0%BD%D0%BA%D1%82-%D0%9F%D0%B5%D1%82%D0%B5%D1%80%D0%B1%D1%83%D1%80%D0%B3",
};
// ⚡ ⭐ 🎮 (the decorative marks stripped from the identity), with and without FE0F.
const char *const kDecorations[] = {"%E2%9A%A1", "%E2%AD%90%EF%B8%8F", "%F0%9F%8E%AE"};

// The plain, decoded form of the city plus a running number: for i = 9 it is the decoded
// kCities[2] followed by " 1".
QString cityName(int i) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(kCities[i % 7])) + QLatin1Char(' ') + QString::number(i / 7);
}

// The percent-encoded fragment "flag%20city%20number", with the flag cycling every 5 links, the
// city every 7 and the number rising every 7.
QString fragment(int i) {
    QString f = QString::fromLatin1(kFlags[i % 5]) + QStringLiteral("%20") + QString::fromLatin1(kCities[i % 7]) +
                QStringLiteral("%20") + QString::number(i / 7);
    // Every tenth link repeats its predecessor's name with a decorative mark, so the
    // identifiers collide and deduplication has work to do.
    if (i % 10 == 9) {
        // Example: i = 19 reuses link 18's flag kFlags[3], city kCities[4] and number 2, then
        // appends kDecorations[1].
        f = QString::fromLatin1(kFlags[(i - 1) % 5]) + QStringLiteral("%20") + QString::fromLatin1(kCities[(i - 1) % 7]) +
            QStringLiteral("%20") + QString::number((i - 1) / 7) + QStringLiteral("%20") +
            QString::fromLatin1(kDecorations[i % 3]);
    }
    return f;
}

// Links cycle through four schemes by i % 4, each with its own host srvN, so only the deliberately
// repeated names collide.
QString link(int i) {
    const QString host = QStringLiteral("srv%1.example.net").arg(i);
    switch (i % 4) {
    case 0:
        // The first group of the identifier is 10000000 + i, which keeps it eight digits long and
        // distinct for every link.
        return QStringLiteral("vless://%1-1111-4111-8111-111111111111@%2:443?encryption=none&security=reality"
                              "&sni=www.example.com&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"
                              "&sid=0123abcd&type=tcp&flow=xtls-rprx-vision#")
                   .arg(10000000 + i)
                   .arg(host) +
               fragment(i);
    case 1: {
        // The vmess payload is JSON with its own host and id, base64-encoded whole; its "ps" field
        // stays "x" while the name travels in the fragment.
        const QByteArray json = QStringLiteral(R"({"v":"2","ps":"x","add":"%1","port":"443","id":"%2-2222-4222-8222-222222222222","aid":"0","net":"ws","path":"/ws","tls":"tls"})")
                                    .arg(host)
                                    .arg(20000000 + i)
                                    .toUtf8();
        return QStringLiteral("vmess://") + QString::fromLatin1(json.toBase64()) + QLatin1Char('#') + fragment(i);
    }
    case 2:
        // Both %2 placeholders take the host, so the SNI equals the server name.
        return QStringLiteral("trojan://password%1@%2:443?security=tls&sni=%2&type=grpc&serviceName=svc#")
                   .arg(i)
                   .arg(host) +
               fragment(i);
    default:
        // The userinfo is "method:password" plus the link number, base64url-encoded without
        // padding.
        return QStringLiteral("ss://") +
               QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:pass").append(QByteArray::number(i)).toBase64(
                   QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
               QStringLiteral("@%1:8388#").arg(host) + fragment(i);
    }
}

struct Fixture {
    // The subscription as plain lines.
    QString body;
    // The same body base64-encoded in one piece, so the parser must first recognise and decode it.
    QString base64Body;
    ServerDescriptions descriptions;
    QStringList favorites;

    Fixture() {
        QStringList lines;
        lines.reserve(kLinkCount + 2);
        // A comment header line ahead of the links, as subscription bodies can carry.
        lines.append(QStringLiteral("# profile-title: Nimbra"));
        for (int i = 0; i < kLinkCount; ++i) {
            lines.append(link(i));
            // Descriptions are keyed by the decoded display name; every third link gets one, about
            // 3,334 of the 10,000.
            const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(fragment(i).toUtf8()));
            if (i % 3 == 0) descriptions.insert(name, QStringLiteral("Streaming, low latency ") + cityName(i));
        }
        // The empty last element makes the joined body end with a newline.
        lines.append(QString());
        body = lines.join(QLatin1Char('\n'));
        base64Body = QString::fromLatin1(body.toUtf8().toBase64());
        // Parsed once, untimed, only to choose favourites: the ip of every 50th parsed server.
        const auto servers = ServerListParser(std::make_shared<Logger>()).parseSubscriptionBody(body, descriptions);
        for (qsizetype i = 0; i < servers.size(); i += 50) favorites.append(servers[i].ip);
    }
};

const Fixture &fixture() {
    static const Fixture f;
    return f;
}

// Each iteration parses the body and assembles the list, the whole work of one refresh.
void run(benchmark::State &state, const QString &body) {
    const Fixture &f = fixture();
    const ServerListParser parser(std::make_shared<Logger>());
    qsizetype count = 0;
    for (auto _ : state) {
        const auto servers = parser.parseSubscriptionBody(body, f.descriptions);
        const auto list = ServerListParser::assembleServerList(servers, {}, f.favorites, true);
        count = list.size();
        // Passing the data pointer keeps the compiler from dropping the assembled list.
        benchmark::DoNotOptimize(list.constData());
    }
    // The count comes from the last iteration; zero means the generator and the parser disagree.
    if (count == 0) state.SkipWithError("the generated body gave no servers");
    state.counters["servers"] = static_cast<double>(count);
    // An iteration-invariant rate multiplies the count by the iterations and divides by elapsed
    // time, giving links per second.
    state.counters["links/s"] = benchmark::Counter(kLinkCount, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainBody(benchmark::State &state) { run(state, fixture().body); }
void BM_Base64Body(benchmark::State &state) { run(state, fixture().base64Body); }

void BM_DecodeServerDescriptions(benchmark::State &state) {
    const Fixture &f = fixture();
    // The JSON object is built by hand without escaping, which works because the generated names
    // and descriptions hold no quotes or backslashes.
    QByteArray json = "{";
    for (auto it = f.descriptions.cbegin(); it != f.descriptions.cend(); ++it) {
        // Anything beyond the opening brace means an entry is already written, so every entry but
        // the first is preceded by a comma.
        if (json.size() > 1) json += ',';
        json += '"' + it.key().toUtf8() + "\":\"" + it.value().toUtf8() + '"';
    }
    json += '}';
    // The header form is "base64:" followed by the encoded JSON object.
    const QString header = QStringLiteral("base64:") + QString::fromLatin1(json.toBase64());
    const ServerListParser parser(std::make_shared<Logger>());
    for (auto _ : state) {
        const auto decoded = parser.decodeServerDescriptions(header);
        // Every iteration checks that all entries came back, not just the first.
        if (decoded.size() != f.descriptions.size()) state.SkipWithError("descriptions did not round-trip");
        benchmark::DoNotOptimize(&decoded);
    }
}

}  // namespace

// These use the default CPU time, as all of their work runs on this thread.
BENCHMARK(BM_PlainBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Body)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeServerDescriptions)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

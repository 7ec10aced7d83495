/*
 * Exercises ServerListParser and the helpers it relies on, across the text, Base64 and JSON paths
 * of parseSubscriptionBody. It covers the djb2 key hash, flag splitting, decoration stripping,
 * stable keys from a link's host and port, the descriptions header and list assembly. A fixture
 * gives each test a fresh Logger and parser and reads logged messages back by level. Tests can
 * therefore assert warnings and info lines as well as the parsed servers. Identifiers are checked
 * against djb2 of the expected key text, such as "Frankfurt DE" or "host:port". The final tests
 * cover the Utils link, tag and validator helpers.
 */
#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/utils/utils.h"
#include "features/servers/emoji_country_parser.h"
#include "features/servers/server_list_parser.h"

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// %-encoded "🇩🇪" (U+1F1E9 U+1F1EA).
const QString kGermanFlagEncoded = QStringLiteral("%F0%9F%87%A9%F0%9F%87%AA");
// The same two regional indicator characters as kGermanFlagEncoded, already decoded, for comparing
// titles and description keys.
const QString kGermanFlag = QString::fromUtf8("\U0001F1E9\U0001F1EA");

// Base64 output is pure ASCII, so Latin-1 turns it back into text without loss; options allow the
// URL-safe alphabet.
QString base64(const QString &text, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
    return QString::fromLatin1(text.toUtf8().toBase64(options));
}

class ServerListParserTest : public ::testing::Test {
protected:
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    // Declared after logger so the shared pointer is built before the parser receives it; swapping
    // the two members would pass an empty pointer.
    ServerListParser parser{logger};

    QList<UserVpnConfiguration> parse(const QString &body, const ServerDescriptions &descriptions = {}) {
        return parser.parseSubscriptionBody(body, descriptions);
    }
    // Filters the whole logger history, so tests that check several calls clear the history
    // between them.
    QStringList messages(LogLevel level) const {
        QStringList result;
        for (const auto &record : logger->history()) {
            if (record.level == level) result.append(record.message);
        }
        return result;
    }
    QStringList warnings() const { return messages(LogLevel::warning); }
    static QStringList titles(const QList<UserVpnConfiguration> &servers) {
        QStringList result;
        for (const auto &server : servers) result.append(server.title);
        return result;
    }
};

// Four usable server lines (vless, trojan, ss, vmess) mixed with a comment line, a blank line and
// an http link that the parser must skip silently.
const QString kLinks = QStringLiteral("vless://11111111-1111-1111-1111-111111111111@de.example.net:443?security=reality#") +
                      kGermanFlagEncoded +
                      QStringLiteral("%20Frankfurt\n"
                                     "comment line\n"
                                     "\n"
                                     "trojan://secret@nl.example.net:443#Amsterdam\n"
                                     "ss://YWVzLTI1Ni1nY206cGFzcw@fi.example.net:8388#Helsinki\n"
                                     "http://not-a-server.example.com#Skipped\n"
                                     "vmess://eyJhZGQiOiJ1cy5leGFtcGxlLm5ldCJ9#New%20York");

}  // namespace

TEST(Djb2, HashesUtf16CodeUnits) {
    // djb2 starts at 5381 and folds each code unit in as hash*33+unit: "a" gives 5381*33+97 =
    // 177670, and "abc" continues 177670*33+98 = 5863208, then 5863208*33+99 = 193485963.
    EXPECT_EQ(ServerListParser::djb2(QString()), 5381u);
    EXPECT_EQ(ServerListParser::djb2(QStringLiteral("a")), 177670u);
    EXPECT_EQ(ServerListParser::djb2(QStringLiteral("abc")), 193485963u);
    EXPECT_EQ(ServerListParser::djb2(QStringLiteral("Frankfurt DE")), 946038529u);
    // A non-BMP character counts as its two surrogates: 5381*33+0xD83C, then *33+0xDFAE.
    EXPECT_EQ(ServerListParser::djb2(QString::fromUtf8("\U0001F3AE")), (5381u * 33u + 0xD83Cu) * 33u + 0xDFAEu);
    // Long texts wrap modulo 2^32 instead of overflowing into a sign.
    const quint32 longHash = ServerListParser::djb2(QString(200, QLatin1Char('z')));
    // Reference computed in 64 bits and reduced after each step, matching unsigned 32-bit
    // wraparound.
    quint64 expected = 5381;
    for (int i = 0; i < 200; ++i) expected = (expected * 33 + 'z') % (quint64(1) << 32);
    EXPECT_EQ(longHash, expected);
}

TEST(EmojiCountryParser, SplitsTheFirstFlagFromTheName) {
    struct Case {
        QString text;
        QString code;
        QString name;
    };
    const QString us = QString::fromUtf8("\U0001F1FA\U0001F1F8");
    const QString lone = QString::fromUtf8("\U0001F1E9");  // one indicator is no flag
    // The code comes from the first complete flag only. The name is trimmed at its ends but keeps
    // inner double spaces ("Berlin  2"), and a second flag stays in the name. A lone indicator is
    // text, and no flag gives "unknown".
    const Case cases[] = {
        {kGermanFlag + QStringLiteral(" Frankfurt"), QStringLiteral("DE"), QStringLiteral("Frankfurt")},
        {QStringLiteral("  Berlin ") + kGermanFlag + QStringLiteral(" 2 "), QStringLiteral("DE"),
         QStringLiteral("Berlin  2")},
        {kGermanFlag + us + QStringLiteral(" Bridge"), QStringLiteral("DE"), us + QStringLiteral(" Bridge")},
        {lone + QStringLiteral("x ") + us, QStringLiteral("US"), lone + QStringLiteral("x")},
        {QStringLiteral("  Plain name "), QStringLiteral("unknown"), QStringLiteral("Plain name")},
        {QString(), QStringLiteral("unknown"), QString()},
        {kGermanFlag, QStringLiteral("DE"), QString()},
    };
    for (const auto &c : cases) {
        const auto [code, name] = EmojiCountryParser::parse(c.text);
        EXPECT_EQ(code, c.code) << c.text.toStdString();
        EXPECT_EQ(name, c.name) << c.text.toStdString();
    }
}

// Removes only the bolt, the star with its variation selector and the gamepad, then folds each run
// of whitespace (including the tab) to one space.
TEST(ServerListParserStatics, StripDecorativeEmojisOnlyTouchesTheThreeDecorations) {
    const QString bolt = QString::fromUtf8("\u26A1");
    const QString star = QString::fromUtf8("\u2B50\uFE0F");
    const QString game = QString::fromUtf8("\U0001F3AE");
    EXPECT_EQ(ServerListParser::stripDecorativeEmojis(bolt + QStringLiteral(" Fast  ") + star + QStringLiteral("\tNode ") +
                                                      game),
              QStringLiteral("Fast Node"));
    // A heart with a variation selector is not one of the three decorations and passes through
    // unchanged.
    const QString heart = QString::fromUtf8("\u2764\uFE0F");
    EXPECT_EQ(ServerListParser::stripDecorativeEmojis(heart + QStringLiteral(" Love")), heart + QStringLiteral(" Love"));
}

// Names without decorations or unusual spaces skip the regular expressions; the two
// paths must agree on every kind of Unicode space and on lone surrogates.
TEST(ServerListParserStatics, StripDecorativeEmojisFoldsEveryUnicodeSpace) {
    // Each row mixes ordinary text with a different Unicode space or a decoration; the Cyrillic
    // and plain rows take the quick path, the others the regular expressions.
    const struct {
        const char16_t *input;
        const char16_t *expected;
    } cases[] = {
        {u"  Frankfurt 2  ", u"Frankfurt 2"},
        {u"\u041C\u043E\u0441\u043A\u0432\u0430 1", u"\u041C\u043E\u0441\u043A\u0432\u0430 1"},
        {u"New\u00A0York", u"New York"},
        {u"Tokyo\u3000 East", u"Tokyo East"},
        {u"A\u2028B\u0085C", u"A B C"},
        {u"A \u180E B", u"A B"},
        {u"Oslo  North", u"Oslo North"},
        {u"Lima \U0001F3AE\uFE0F", u"Lima"},
        {u"Nice \U0001F3AF", u"Nice \U0001F3AF"},
    };
    for (const auto &c : cases) {
        const QString input = QString::fromUtf16(c.input);
        EXPECT_EQ(ServerListParser::stripDecorativeEmojis(input), QString::fromUtf16(c.expected)) << input.toStdString();
    }
    // A lone high surrogate (the first half of 🎮) at the very end stays.
    const QString lone = QStringLiteral("Rome ") + QChar(0xD83C);
    EXPECT_EQ(ServerListParser::stripDecorativeEmojis(lone), lone);
}

TEST(ServerListParserStatics, StableKeyAndProtocolMapping) {
    // Host is lowercased and joined to the port; an IPv6 literal loses its brackets and, with no
    // port given, gets port 0.
    EXPECT_EQ(ServerListParser::extractStableKey(QStringLiteral("vless://id@Host.Example.NET:8443?x=1")),
              QStringLiteral("host.example.net:8443"));
    EXPECT_EQ(ServerListParser::extractStableKey(QStringLiteral("trojan://pw@[2001:db8::1]")),
              QStringLiteral("2001:db8::1:0"));
    // 99999 is above 65535, so no key is produced; a text without "://" and "@" authority gives
    // none either.
    EXPECT_EQ(ServerListParser::extractStableKey(QStringLiteral("vless://id@host:99999")), std::nullopt);
    EXPECT_EQ(ServerListParser::extractStableKey(QStringLiteral("no-authority")), std::nullopt);

    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("shadowsocks")), ProtocolType::ss);
    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("vmess")), ProtocolType::vmess);
    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("trojan")), ProtocolType::trojan);
    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("wireguard")), ProtocolType::wireguard);
    // Mapping is case-sensitive and any type it does not know, including group types and
    // hysteria2, falls back to vless.
    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("urltest")), ProtocolType::vless);
    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("hysteria2")), ProtocolType::vless);
    EXPECT_EQ(ServerListParser::typeToProtocol(QStringLiteral("VMESS")), ProtocolType::vless);

    EXPECT_TRUE(ServerListParser::isVpnUrl(QStringLiteral("hysteria2://x")));
    EXPECT_FALSE(ServerListParser::isVpnUrl(QStringLiteral("VLESS://x")));
    EXPECT_FALSE(ServerListParser::isVpnUrl(QStringLiteral("wireguard://x")));
}

TEST_F(ServerListParserTest, ParsesAFlaggedLink) {
    const QString line = QStringLiteral("vless://uuid@de.example.net:443?type=tcp#") + kGermanFlagEncoded +
                         QStringLiteral("%20Frankfurt");
    // Description keys use the decoded fragment with its flag, not the stripped title.
    const ServerDescriptions descriptions{{kGermanFlag + QStringLiteral(" Frankfurt"), QStringLiteral("Fast")}};
    const auto server = parser.parseVpnUrl(line, descriptions);
    ASSERT_TRUE(server);
    // The identifier is djb2 of the stripped name plus the country code, "Frankfurt DE", as
    // checked in the Djb2 test.
    EXPECT_EQ(server->ip, QStringLiteral("946038529"));
    EXPECT_EQ(server->title, QStringLiteral("Frankfurt"));
    EXPECT_EQ(server->rawTitle, kGermanFlag + QStringLiteral(" Frankfurt"));
    EXPECT_EQ(server->region, (RegionResponse{QStringLiteral("DE"), QString()}));
    EXPECT_EQ(server->configurations, (QList<VpnConfigurationDetails>{{line, ProtocolType::vless}}));
    EXPECT_EQ(server->description, QStringLiteral("Fast"));
    EXPECT_FALSE(server->countryName);
    EXPECT_FALSE(server->isFavorite);
    EXPECT_TRUE(warnings().isEmpty());
}

// Plain text, CRLF with extra blank lines, padded Base64 with surrounding whitespace and URL-safe
// Base64 must all yield the same four servers.
TEST_F(ServerListParserTest, BodyShapesGiveTheSameServers) {
    const auto plain = parse(kLinks);
    ASSERT_EQ(titles(plain), (QStringList{"Frankfurt", "Amsterdam", "Helsinki", "New York"}));
    EXPECT_EQ(plain[2].configurations.first().protocol, ProtocolType::ss);
    EXPECT_EQ(plain[3].configurations.first().protocol, ProtocolType::vmess);
    // The count includes only usable server lines; the comment, blank and http lines are skipped
    // without a warning.
    EXPECT_EQ(messages(LogLevel::info).last(), QStringLiteral("Parsed 4 configs from subscription body"));

    QString crlf = kLinks;
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    EXPECT_EQ(parse(QStringLiteral("\r\n") + crlf + QStringLiteral("\r\n")), plain);

    EXPECT_EQ(parse(QStringLiteral("\n  ") + base64(kLinks) + QStringLiteral("  \n")), plain);
    EXPECT_EQ(parse(base64(kLinks, QByteArray::Base64UrlEncoding)), plain);
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join('\n').toStdString();
}

// Each body fails Base64 decoding, so it is read as text lines instead, finds no servers and logs
// exactly one warning plus a zero count.
TEST_F(ServerListParserTest, UndecodableBodiesAreKeptAsText) {
    struct Case {
        const char *name;
        QString body;
    };
    const QString encoded = base64(kLinks);
    QString wrapped;
    // Wraps the encoding every 76 characters; embedded line breaks must make decoding fail rather
    // than be ignored.
    for (qsizetype i = 0; i < encoded.size(); i += 76) wrapped += encoded.mid(i, 76) + QLatin1Char('\n');
    QString unpadded = encoded;
    while (unpadded.endsWith(QLatin1Char('='))) unpadded.chop(1);
    // Guards the test: if kLinks ever encoded without padding, the unpadded case would equal the
    // padded one.
    ASSERT_NE(unpadded, encoded) << "the sample must need padding";
    // Line breaks that keep the length a multiple of four must fail too.
    QString fourBreaks = encoded;
    // Each insert shifts later text, so breaks land after every 20 original characters, and four
    // breaks keep the length a multiple of four.
    for (int i = 1; i <= 4; ++i) fourBreaks.insert(i * 20, QLatin1Char('\n'));
    const Case cases[] = {
        {"wrapped", wrapped},
        {"four line breaks", fourBreaks},
        {"unpadded", unpadded},
        {"not UTF-8", QString::fromLatin1(QByteArray("\xff\xfe\xfd").toBase64())},
        {"prose", QStringLiteral("no servers here")},
    };
    for (const auto &c : cases) {
        logger->clearHistory();
        EXPECT_TRUE(parse(c.body).isEmpty()) << c.name;
        ASSERT_EQ(warnings().size(), 1) << c.name;
        EXPECT_TRUE(warnings().first().startsWith(QStringLiteral("Failed to base64-decode subscription body: ")))
            << c.name;
        EXPECT_EQ(messages(LogLevel::info), QStringList{QStringLiteral("Parsed 0 configs from subscription body")});
    }
}

// Once "://" appears anywhere, the body is treated as text: the Base64 line is not a VPN URL and
// the https note is skipped, leaving only the visible trojan line.
TEST_F(ServerListParserTest, TextContainingSchemeSeparatorIsNeverDecoded) {
    // Valid Base64 that decodes to a server line, but the body also holds "://".
    const QString body = base64(QStringLiteral("trojan://pw@h:1#Hidden")) + QStringLiteral("\nnote: see https://x\n") +
                         QStringLiteral("trojan://pw@visible:443#Visible");
    EXPECT_EQ(titles(parse(body)), QStringList{QStringLiteral("Visible")});
    EXPECT_TRUE(warnings().isEmpty());
}

// The key is built from the decoded name with decorations stripped plus the flag's code, so
// credentials and host do not matter.
TEST_F(ServerListParserTest, IdentifierFollowsNameAndFlagNotCredentials) {
    // Percent-encoded bolt with a variation selector, one of the decorations removed only for the
    // key.
    const QString bolt = QStringLiteral("%E2%9A%A1%EF%B8%8F");  // ⚡️
    const QString body = QStringLiteral("vless://first@a.example.net:443#") + kGermanFlagEncoded +
                         QStringLiteral("%20Frankfurt\n") + QStringLiteral("vless://second@b.example.net:8443#") +
                         bolt + kGermanFlagEncoded + QStringLiteral("%20Frankfurt\n") +
                         QStringLiteral("vless://third@c.example.net:443#Frankfurt");
    const auto servers = parse(body);
    ASSERT_EQ(servers.size(), 3);
    EXPECT_EQ(servers[0].ip, QStringLiteral("946038529"));
    EXPECT_EQ(servers[1].ip, servers[0].ip);
    EXPECT_NE(servers[1].title, servers[0].title) << "the decoration stays in the title";
    EXPECT_EQ(servers[1].title, QString::fromUtf8("\u26A1\uFE0F Frankfurt"));
    EXPECT_NE(servers[2].ip, servers[0].ip) << "no flag: keyed \"Frankfurt unknown\"";
    EXPECT_EQ(servers[2].ip, QString::number(ServerListParser::djb2(QStringLiteral("Frankfurt unknown"))));

    // With the last flag true, assembly keeps the first server per ip, so servers[1] is dropped as
    // a duplicate of servers[0].
    const auto list = ServerListParser::assembleServerList(servers, {}, {}, true);
    EXPECT_EQ(list, (QList<UserVpnConfiguration>{servers[0], servers[2]}));
}

// Without a usable name the key falls back to the lowercased host and port, so different users and
// query strings on the same endpoint share one ip.
TEST_F(ServerListParserTest, LinksWithoutNameAreKeyedByHostAndPort) {
    const QString first = QStringLiteral("vless://alice@Node.Example.net:443?sni=a");
    const QString second = QStringLiteral("vless://bob@node.example.net:443?sni=b#%20%E2%AD%90");  // name is only ⭐
    const QString otherPort = QStringLiteral("vless://alice@node.example.net:8443");
    const QString noHost = QStringLiteral("vless://id@h.example.net:99999");  // port out of range: no URI
    const auto servers = parse(QStringList{first, second, otherPort, noHost}.join('\n'));
    ASSERT_EQ(servers.size(), 4);
    EXPECT_EQ(servers[0].title, first);
    EXPECT_EQ(servers[0].rawTitle, QString());
    EXPECT_EQ(servers[0].region.countryCode, QStringLiteral("unknown"));
    EXPECT_EQ(servers[0].ip, QString::number(ServerListParser::djb2(QStringLiteral("node.example.net:443"))));
    EXPECT_EQ(servers[1].ip, servers[0].ip);
    // The star strips to an empty key name, so this line is keyed by host:port, while the title
    // keeps the star.
    EXPECT_EQ(servers[1].title, QString::fromUtf8("\u2B50")) << "stripping only affects the key";
    EXPECT_NE(servers[2].ip, servers[0].ip);
    EXPECT_EQ(servers[3].ip, QString::number(ServerListParser::djb2(noHost))) << "unparsable authority: the link itself";
    // The first two share an ip, so deduplication leaves three of the four.
    EXPECT_EQ(ServerListParser::assembleServerList(servers, {}, {}, true).size(), 3);
}

// Each bad line is skipped with its own warning and does not stop the later lines; hysteria2
// passes isVpnUrl but fails on protocol lookup.
TEST_F(ServerListParserTest, BadLinesAreSkippedWithAWarning) {
    const QString body = QStringLiteral(
        "hysteria2://pw@h.example.net:443#Hy\n"
        "vless://id@h.example.net:443#Bad%ZZName\n"
        "vless://id@h.example.net:443#Truncated%E\n"
        "trojan://pw@ok.example.net:443#Good");
    EXPECT_EQ(titles(parse(body)), QStringList{QStringLiteral("Good")});
    const QStringList w = warnings();
    ASSERT_EQ(w.size(), 3) << w.join('\n').toStdString();
    EXPECT_EQ(w[0], QStringLiteral("Failed to parse VPN URL: Unsupported protocol: hysteria2"));
    EXPECT_TRUE(w[1].startsWith(QStringLiteral("Failed to parse VPN URL: ")));
    EXPECT_TRUE(w[2].startsWith(QStringLiteral("Failed to parse VPN URL: ")));
    EXPECT_EQ(messages(LogLevel::info).last(), QStringLiteral("Parsed 1 configs from subscription body"));
}

// "+" stays literal in the title rather than becoming a space, and descriptions are found by exact
// or trimmed fragment; an unknown key gives an empty string.
TEST_F(ServerListParserTest, PlusAndDescriptionsUseTheExactFragment) {
    const ServerDescriptions descriptions{{QStringLiteral("A+B"), QStringLiteral("plus kept")},
                                          {QStringLiteral("Trimmed"), QStringLiteral("by trimmed key")}};
    const auto plus = parser.parseVpnUrl(QStringLiteral("trojan://p@h:1#A+B"), descriptions);
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->title, QStringLiteral("A+B"));
    EXPECT_EQ(plus->description, QStringLiteral("plus kept"));
    const auto padded = parser.parseVpnUrl(QStringLiteral("trojan://p@h:1#%20Trimmed%20"), descriptions);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->description, QStringLiteral("by trimmed key"));
    EXPECT_EQ(ServerListParser::descriptionFor(QStringLiteral("Other"), descriptions), QString());
    // The first "#" starts the fragment.
    const auto hashes = parser.parseVpnUrl(QStringLiteral("trojan://p@h:1#Room%201#2"), {});
    ASSERT_TRUE(hashes);
    // Everything after the first "#" is the raw title, so a later "#" stays in it, unlike
    // extractTagFromUrl, which takes the last one.
    EXPECT_EQ(hashes->rawTitle, QStringLiteral("Room 1#2"));
}

// Selector, untyped, direct, block, dns and non-object entries yield no server. The urltest group,
// the vless outbound and the two untagged outbounds do, in received order.
TEST_F(ServerListParserTest, JsonSubscriptionMakesServersFromOutbounds) {
    const QString body = QStringLiteral(R"( {"log":{},"outbounds":[
        {"type":"selector","tag":"proxy","outbounds":["auto"]},
        {"type":"urltest","tag":"auto","outbounds":["%1 Frankfurt","b"]},
        {"tag":"untyped"},
        {"type":"vless","tag":"%1 Frankfurt","server":"de.example.net","server_port":443,"uuid":"u"},
        {"type":"shadowsocks","server":"1.2.3.4","method":"aes-256-gcm"},
        {"type":"trojan","server":"5.6.7.8","server_port":8443},
        {"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"dns","tag":"dns-out"},
        "not an object"
    ]} )")
                             .arg(kGermanFlag);
    const ServerDescriptions descriptions{{kGermanFlag + QStringLiteral(" Frankfurt"), QStringLiteral("desc")}};
    const auto servers = parse(body, descriptions);
    ASSERT_EQ(servers.size(), 4);

    // A group becomes a server titled by its tag, mapped to vless by the typeToProtocol fallback,
    // and its url is the outbound's own compact JSON.
    EXPECT_EQ(servers[0].title, QStringLiteral("auto"));
    EXPECT_EQ(servers[0].configurations.first().protocol, ProtocolType::vless);
    const QString groupUrl = servers[0].configurations.first().url;
    EXPECT_EQ(groupUrl, QStringLiteral(R"({"type":"urltest","tag":"auto","outbounds":["%1 Frankfurt","b"]})")
                            .arg(kGermanFlag));
    EXPECT_EQ(Utils::extractGroupMembers(groupUrl), (QStringList{kGermanFlag + QStringLiteral(" Frankfurt"), "b"}));
    EXPECT_EQ(Utils::extractTagFromUrl(groupUrl), QStringLiteral("auto"));

    EXPECT_EQ(servers[1].title, QStringLiteral("Frankfurt"));
    EXPECT_EQ(servers[1].region.countryCode, QStringLiteral("DE"));
    EXPECT_EQ(servers[1].description, QStringLiteral("desc"));
    EXPECT_EQ(servers[1].ip, QString::number(ServerListParser::djb2(kGermanFlag + QStringLiteral(" Frankfurt"))))
        << "the whole tag is hashed, flag included";
    EXPECT_EQ(servers[1].configurations.first().url,
              QStringLiteral(R"({"type":"vless","tag":"%1 Frankfurt","server":"de.example.net","server_port":443,"uuid":"u"})")
                  .arg(kGermanFlag))
        << "compact, members in received order";

    // Without a tag the key is server and port; a missing server_port shows up as "null" in the
    // hashed text, and the title stays empty.
    EXPECT_EQ(servers[2].ip, QString::number(ServerListParser::djb2(QStringLiteral("1.2.3.4:null"))));
    EXPECT_EQ(servers[2].title, QString());
    EXPECT_EQ(servers[2].region.countryCode, QStringLiteral("unknown"));
    EXPECT_EQ(servers[2].configurations.first().protocol, ProtocolType::ss);
    EXPECT_EQ(servers[3].ip, QString::number(ServerListParser::djb2(QStringLiteral("5.6.7.8:8443"))));
    EXPECT_EQ(servers[3].configurations.first().protocol, ProtocolType::trojan);

    EXPECT_EQ(messages(LogLevel::info), QStringList{QStringLiteral("Parsed 4 configs from JSON subscription")});
    EXPECT_TRUE(warnings().isEmpty());
}

// A missing "outbounds" gives zero servers without a warning. A body that fails as JSON logs one
// warning and is then parsed as text.
TEST_F(ServerListParserTest, JsonSubscriptionEdgeShapes) {
    EXPECT_TRUE(parse(QStringLiteral(R"({"route":{}})")).isEmpty());
    EXPECT_TRUE(warnings().isEmpty()) << "missing \"outbounds\" is an empty list, not a failure";
    EXPECT_EQ(messages(LogLevel::info), QStringList{QStringLiteral("Parsed 0 configs from JSON subscription")});

    // Broken JSON falls back to the text rules on the same text.
    logger->clearHistory();
    const auto fallback = parse(QStringLiteral("{broken\ntrojan://pw@h.example.net:443#Rescued"));
    EXPECT_EQ(titles(fallback), QStringList{QStringLiteral("Rescued")});
    ASSERT_EQ(warnings().size(), 1);
    EXPECT_TRUE(warnings().first().startsWith(QStringLiteral("Failed to parse JSON subscription: ")));

    // Called directly, a non-object root or a non-array "outbounds" throws Error instead of
    // falling back.
    EXPECT_THROW(parser.parseJsonSubscription(QStringLiteral("[1]"), {}), Error);
    EXPECT_THROW(parser.parseJsonSubscription(QStringLiteral(R"({"outbounds":{}})"), {}), Error);
}

TEST_F(ServerListParserTest, DecodesTheDescriptionsHeader) {
    const QString json = QString::fromUtf8(R"({" Frankfurt ":"Fast","n":12,"x":null,"Zürich":"Schnell"})");
    const QString encoded = base64(json);
    QString wrapped = QStringLiteral("base64:");
    // Splits the encoding with CRLF plus a space, as in a folded header line, to show the decoder
    // drops such whitespace.
    for (qsizetype i = 0; i < encoded.size(); i += 10) wrapped += encoded.mid(i, 10) + QStringLiteral("\r\n ");
    // Keys are trimmed and non-string values are kept as their JSON text, so 12 becomes "12" and
    // null becomes "null".
    const ServerDescriptions expected{{QStringLiteral("Frankfurt"), QStringLiteral("Fast")},
                                      {QStringLiteral("n"), QStringLiteral("12")},
                                      {QStringLiteral("x"), QStringLiteral("null")},
                                      {QString::fromUtf8("Zürich"), QStringLiteral("Schnell")}};
    EXPECT_EQ(parser.decodeServerDescriptions(wrapped), expected);
    EXPECT_EQ(parser.decodeServerDescriptions(encoded), expected) << "the prefix is optional";
    EXPECT_TRUE(warnings().isEmpty());

    // Bad characters, an array root, non-JSON text and a too-short encoding each give an empty map
    // and exactly one warning.
    for (const QString &bad : {QStringLiteral("base64:%%%"), base64(QStringLiteral("[1,2]")),
                               base64(QStringLiteral("not json")), QStringLiteral("base64:QQ")}) {
        logger->clearHistory();
        EXPECT_TRUE(parser.decodeServerDescriptions(bad).isEmpty()) << bad.toStdString();
        ASSERT_EQ(warnings().size(), 1) << bad.toStdString();
        EXPECT_TRUE(warnings().first().startsWith(QStringLiteral("Failed to decode X-Server-Descriptions header: ")));
    }
}

TEST_F(ServerListParserTest, AssemblyMarksFavouritesAndKeepsFirstOfEachIp) {
    auto server = [](const char *ip, const char *title) {
        UserVpnConfiguration s;
        s.ip = QString::fromLatin1(ip);
        s.title = QString::fromLatin1(title);
        return s;
    };
    const QList<UserVpnConfiguration> subscription{server("1", "a"), server("2", "b"), server("1", "c")};
    const QList<UserVpnConfiguration> user{server("2", "d"), server("3", "e")};
    // With the flag true, subscription servers come before user servers and only the first per ip
    // stays. Favourite ids mark matching servers, and unknown ids such as "9" are ignored.
    const auto list = ServerListParser::assembleServerList(subscription, user, {"1", "3", "9"}, true);
    EXPECT_EQ(titles(list), (QStringList{"a", "b", "e"}));
    EXPECT_EQ(list[0].isFavorite, true);
    EXPECT_EQ(list[1].isFavorite, false);
    EXPECT_EQ(list[2].isFavorite, true);

    // With the flag false nothing is dropped, so all five servers remain and user server "d" is
    // marked by favourite ip "2".
    const auto cached = ServerListParser::assembleServerList(subscription, user, {"2"}, false);
    EXPECT_EQ(titles(cached), (QStringList{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(cached[3].isFavorite);

    // A fresh parser has no user configs and still logs both the request and a count of zero.
    EXPECT_TRUE(parser.getMappedUserVpnConfigs().isEmpty());
    EXPECT_EQ(messages(LogLevel::info),
              (QStringList{QStringLiteral("Try to get user configs"), QStringLiteral("Got 0 user VPN configs")}));
}

TEST(UtilsLinks, ExtractProtocolAndPrefix) {
    EXPECT_EQ(Utils::extractProtocol(QStringLiteral("vless://x")), ProtocolType::vless);
    EXPECT_EQ(Utils::extractProtocol(QStringLiteral("wireguard://x")), ProtocolType::wireguard);
    EXPECT_EQ(Utils::extractProtocol(QStringLiteral("ss://x")), ProtocolType::ss);
    // Without "://" the whole text is taken as the scheme.
    EXPECT_EQ(Utils::extractProtocol(QStringLiteral("trojan")), ProtocolType::trojan) << "no \"://\": the whole text";
    // Upper-case, unknown and long-form schemes, and "vless:x" (whole text as scheme), must each
    // throw with the scheme in the message.
    for (const char *link : {"hysteria2://x", "VLESS://x", "shadowsocks://x", "vless:x"}) {
        const QString scheme = QString::fromLatin1(link).section(QStringLiteral("://"), 0, 0);
        try {
            Utils::extractProtocol(QString::fromLatin1(link));
            ADD_FAILURE() << link;
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Unsupported protocol: ") + scheme);
        }
    }
    EXPECT_EQ(Utils::getProtocolPrefix(std::nullopt), QStringLiteral("vless://"));
    EXPECT_EQ(Utils::getProtocolPrefix(Protocols::auto_), QStringLiteral("vless://"));
    EXPECT_EQ(Utils::getProtocolPrefix(Protocols::shadowsocks), QStringLiteral("ss://"));
    EXPECT_EQ(Utils::getProtocolPrefix(Protocols::wireguard), QStringLiteral("wg://"));
    EXPECT_EQ(Utils::getProtocolPrefix(Protocols::vmess), QStringLiteral("vmess://"));
    EXPECT_EQ(Utils::getProtocolPrefix(Protocols::trojan), QStringLiteral("trojan://"));
}

TEST(UtilsLinks, Tags) {
    struct Case {
        QString url;
        QString tag;
    };
    // Links use the last "#" and keep undecodable escapes raw; text without a fragment, a JSON tag
    // that is empty, or broken JSON returns the whole input.
    const Case cases[] = {
        {QStringLiteral("vless://a@h:1#Room%201#Sub%20two"), QStringLiteral("Sub two")},  // the last "#"
        {QStringLiteral("vless://a@h:1#Bad%ZZ"), QStringLiteral("Bad%ZZ")},
        {QStringLiteral("vless://a@h:1"), QStringLiteral("vless://a@h:1")},
        {QStringLiteral(R"(  {"type":"vless","tag":"T1"})"), QStringLiteral("T1")},
        {QStringLiteral(R"({"type":"vless","tag":""})"), QStringLiteral(R"({"type":"vless","tag":""})")},
        {QStringLiteral(R"({"type":"vless"#frag)"), QStringLiteral(R"({"type":"vless"#frag)")},
    };
    for (const auto &c : cases) EXPECT_EQ(Utils::extractTagFromUrl(c.url), c.tag) << c.url.toStdString();

    // Members come only from a urltest object with an outbounds array; a selector, a missing
    // array, a link or broken JSON all give none.
    EXPECT_TRUE(Utils::extractGroupMembers(QStringLiteral(R"({"type":"selector","outbounds":["a"]})")).isEmpty());
    EXPECT_TRUE(Utils::extractGroupMembers(QStringLiteral(R"({"type":"urltest"})")).isEmpty());
    EXPECT_TRUE(Utils::extractGroupMembers(QStringLiteral("vless://x#a")).isEmpty());
    EXPECT_TRUE(Utils::extractGroupMembers(QStringLiteral(R"({"type":"urltest",)")).isEmpty());
}

TEST(UtilsText, HostLetterAndValidators) {
    // Letters are upper-cased, including Cyrillic, and an empty host gives "?".
    const std::pair<const char *, const char *> letters[] = {
        {"", "?"},           {"mail.google.com", "G"}, {"google.com", "G"}, {"localhost", "L"},
        {".com", "."},       {"a..b", "A"},            {"ёлка.рф", "Ё"},   {"x.y.z.w", "Y"},
    };
    for (const auto &[host, letter] : letters) {
        EXPECT_EQ(Utils::getHostFirstLetter(QString::fromUtf8(host)), QString::fromUtf8(letter)) << host;
    }

    for (const char *url : {"example.com", "https://sub.example.co.uk/path?q=1&r=2#top", "http://a-b.io/"}) {
        EXPECT_TRUE(Utils::isUrlValid(QString::fromUtf8(url))) << url;
    }
    // Rejected URLs include a missing or one-letter top-level domain, a non-http scheme, spaces
    // anywhere and a trailing newline.
    for (const char *url : {"", "example", "ftp://example.com", "example.c", "exa mple.com", "example.com\n",
                            "https://example.com/pa th"}) {
        EXPECT_FALSE(Utils::isUrlValid(QString::fromUtf8(url))) << url;
    }
    for (const char *email : {"user@example.com", "first.last+tag@mail.io", "a/b=c@x.org"}) {
        EXPECT_TRUE(Utils::isEmailValid(QString::fromUtf8(email))) << email;
    }
    // A subdomain in the domain part is rejected as well as spaces, a one-letter top-level domain
    // and a trailing newline.
    for (const char *email : {"", "user@", "user@sub.example.com", "us er@example.com", "user@example.c",
                              "user@example.com\n"}) {
        EXPECT_FALSE(Utils::isEmailValid(QString::fromUtf8(email))) << email;
    }
}

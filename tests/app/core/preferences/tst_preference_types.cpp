/*
 * Tests the preference enumerations and small records as pure function calls, with no store or
 * event loop. It checks the persisted key of each enum value and its round trip through fromKey,
 * the DNS preset resolvers, and how a DNS address is normalised for sing-box. It also checks the
 * predicates attached to enums and the JSON encoding and validation of CustomDnsServer, UrlInfo,
 * UrlInfoSet, InstalledPackageInfo and SecurityEventRecord. The decoders reject bad input in
 * different ways: some throw Error and others return std::nullopt, and the tests pin down which
 * does which.
 */
#include "domain/error.h"
#include "core/preferences/display_settings.h"
#include "core/preferences/dns_settings.h"
#include "core/preferences/installed_package_info.h"
#include "core/preferences/routing_settings.h"
#include "core/preferences/security_event_record.h"
#include "core/preferences/url_info.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace nimbra;

namespace {

// For each value in EnumValues<E>, the key must round-trip through fromKey and its upper-cased
// form must not parse. The collected keys must equal expected in declaration order, and an empty
// string never parses.
template <typename E>
void expectKeys(const QStringList &expected) {
    QStringList keys;
    for (E value : EnumValues<E>::values) {
        keys << key(value);
        EXPECT_EQ(fromKey<E>(key(value)), value) << qPrintable(key(value));
        EXPECT_EQ(fromKey<E>(key(value).toUpper()), std::nullopt) << "keys are case-sensitive";
    }
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(fromKey<E>(QString()), std::nullopt);
}

}  // namespace

// These are the texts written to disk, so each list pins them exactly. ServerSortOption keeps the
// underscore form (by_default), unlike the camelCase keys of the others.
TEST(PreferenceEnums, PersistedTextsInDeclarationOrder) {
    expectKeys<DnsServers>({"google", "cloudflare", "quad", "googleUdp", "cloudflareUdp"});
    expectKeys<DnsType>({"doh", "dot", "doq", "doh3", "plain"});
    expectKeys<IpStrategy>({"auto", "preferIpv4", "preferIpv6", "ipv4Only", "ipv6Only"});
    expectKeys<TunnelMode>({"tun", "systemProxy", "both"});
    expectKeys<PerAppProxyMode>({"off", "exclude", "include"});
    expectKeys<RoutingDefaultMode>({"throughVpn", "bypassVpn"});
    expectKeys<ServerPreset>({"standard", "whitelist", "ruDirect", "allVpn"});
    expectKeys<ThemeType>({"light", "dark", "auto"});
    expectKeys<Languages>({"english", "russian", "auto"});
    expectKeys<Protocols>({"auto", "vless", "vmess", "trojan", "shadowsocks", "wireguard"});
    expectKeys<ServerSortOption>({"by_default", "by_ping", "by_name"});
    expectKeys<SecurityEventType>(
        {"threatBlocked", "urlCheck", "breachCheck", "passgen", "vaultAdded", "vaultCopied", "vaultDeleted"});
}

// Each preset gives a full address, a bare IP and an encryption flag. The udp variants share the
// IP of their encrypted counterparts but report false.
TEST(PreferenceEnums, PresetResolvers) {
    struct Case {
        DnsServers server;
        const char *address;
        const char *ip;
        bool encrypted;
    };
    const Case cases[] = {
        {DnsServers::google, "https://8.8.8.8/dns-query", "8.8.8.8", true},
        {DnsServers::cloudflare, "https://1.1.1.1/dns-query", "1.1.1.1", true},
        {DnsServers::quad, "https://9.9.9.9/dns-query", "9.9.9.9", true},
        {DnsServers::googleUdp, "udp://8.8.8.8", "8.8.8.8", false},
        {DnsServers::cloudflareUdp, "udp://1.1.1.1", "1.1.1.1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(address(c.server), QString::fromLatin1(c.address));
        EXPECT_EQ(plainIp(c.server), QString::fromLatin1(c.ip));
        EXPECT_EQ(isEncrypted(c.server), c.encrypted);
    }
}

TEST(PreferenceEnums, SingboxAddressAndSchemeStripping) {
    struct Case {
        DnsType type;
        const char *input;
        const char *expected;
    };
    const Case cases[] = {
        {DnsType::doh, " dns.example ", "https://dns.example/dns-query"},
        {DnsType::doh, "https://dns.example/custom", "https://dns.example/custom"},
        {DnsType::doh, "tls://1.1.1.1", "https://1.1.1.1/dns-query"},
        {DnsType::doh3, "h3://dns.example", "h3://dns.example/dns-query"},
        {DnsType::doh3, "dns.example/q", "h3://dns.example/q"},
        {DnsType::dot, "udp://1.1.1.1:853", "tls://1.1.1.1:853"},
        {DnsType::doq, "quic://dns.example", "quic://dns.example"},
        {DnsType::plain, "http://8.8.8.8", "udp://8.8.8.8"},
        {DnsType::plain, "https://http://x", "udp://http://x"},  // only one scheme is removed
    };
    for (const auto &c : cases) {
        EXPECT_EQ(singboxAddress(c.type, QString::fromLatin1(c.input)), QString::fromLatin1(c.expected)) << c.input;
    }
    // stripDnsScheme leaves an unknown scheme such as sdns, and scheme text in upper case,
    // untouched, so scheme matching is exact and case-sensitive.
    EXPECT_EQ(stripDnsScheme(QStringLiteral("sdns://abc")), QStringLiteral("sdns://abc"));
    EXPECT_EQ(stripDnsScheme(QStringLiteral("HTTPS://x")), QStringLiteral("HTTPS://x"));
}

// auto_ has no sing-box value and gives nullopt; the other strategies map their camelCase keys to
// snake_case strings.
TEST(PreferenceEnums, AttachedBehaviour) {
    EXPECT_EQ(singboxValue(IpStrategy::auto_), std::nullopt);
    EXPECT_EQ(singboxValue(IpStrategy::preferIpv4), QStringLiteral("prefer_ipv4"));
    EXPECT_EQ(singboxValue(IpStrategy::preferIpv6), QStringLiteral("prefer_ipv6"));
    EXPECT_EQ(singboxValue(IpStrategy::ipv4Only), QStringLiteral("ipv4_only"));
    EXPECT_EQ(singboxValue(IpStrategy::ipv6Only), QStringLiteral("ipv6_only"));

    // both is the only mode that uses TUN and the system proxy together.
    EXPECT_TRUE(usesTun(TunnelMode::tun) && !usesSystemProxy(TunnelMode::tun));
    EXPECT_TRUE(!usesTun(TunnelMode::systemProxy) && usesSystemProxy(TunnelMode::systemProxy));
    EXPECT_TRUE(usesTun(TunnelMode::both) && usesSystemProxy(TunnelMode::both));

    EXPECT_FALSE(enabled(PerAppProxyMode::off));
    EXPECT_TRUE(enabled(PerAppProxyMode::exclude));
    EXPECT_TRUE(enabled(PerAppProxyMode::include));

    // Only whitelist and ruDirect have a rule set. For ruDirect the tag (preset-ru) and the local
    // file name (geosite-category-ru.srs) differ.
    EXPECT_EQ(presetRuleSetTag(ServerPreset::whitelist), QStringLiteral("preset-whitelist"));
    EXPECT_EQ(presetRuleSetTag(ServerPreset::ruDirect), QStringLiteral("preset-ru"));
    EXPECT_EQ(presetRuleSetTag(ServerPreset::standard), std::nullopt);
    EXPECT_EQ(presetRuleSetTag(ServerPreset::allVpn), std::nullopt);
    EXPECT_EQ(presetRuleSetLocalPath(ServerPreset::whitelist), QStringLiteral("rulessite/preset-whitelist.srs"));
    EXPECT_EQ(presetRuleSetLocalPath(ServerPreset::ruDirect), QStringLiteral("rulessite/geosite-category-ru.srs"));
    EXPECT_EQ(presetRuleSetLocalPath(ServerPreset::standard), std::nullopt);
    EXPECT_EQ(presetRuleSetLocalPath(ServerPreset::allVpn), std::nullopt);

    EXPECT_EQ(titleKey(ServerSortOption::byDefault), QStringLiteral("sorting_by_default"));
    EXPECT_EQ(titleKey(ServerSortOption::byPing), QStringLiteral("sorting_by_ping"));
    EXPECT_EQ(titleKey(ServerSortOption::byName), QStringLiteral("sorting_by_name"));
}

// toJson writes the keys in the order id, address, type, so the dump can be compared as a string.
// Each bad input lacks a key, uses a mis-cased type, has a non-string id, or is not an object, and
// fromJson throws for each of them.
TEST(PreferenceRecords, CustomDnsServerNeedsAllThreeKeys) {
    const CustomDnsServer server{QStringLiteral("id-1"), QStringLiteral("dns.example"), DnsType::doq};
    EXPECT_EQ(server.toJson().dump(), R"({"id":"id-1","address":"dns.example","type":"doq"})");
    EXPECT_EQ(CustomDnsServer::fromJson(server.toJson()), server);
    for (const char *bad : {R"({"address":"a","type":"doh"})", R"({"id":"i","type":"doh"})", R"({"id":"i","address":"a"})",
                            R"({"id":"i","address":"a","type":"DoH"})", R"({"id":1,"address":"a","type":"doh"})", "[]"}) {
        EXPECT_THROW(CustomDnsServer::fromJson(Json::parse(bad)), Error) << bad;
    }
}

// Equality and both hashes look only at url; sameFields compares every field.
TEST(PreferenceRecords, UrlInfoIsIdentifiedByItsUrl) {
    const UrlInfo first{QStringLiteral("a.com"), QStringLiteral("A"), true, true};
    const UrlInfo renamed{QStringLiteral("a.com"), QStringLiteral("Other"), false, false};
    EXPECT_EQ(first, renamed);
    EXPECT_FALSE(first.sameFields(renamed));
    EXPECT_EQ(QSet<UrlInfo>({first, renamed}).size(), 1);
    EXPECT_EQ((std::unordered_set<UrlInfo>{first, renamed}.size()), 1u);

    // UrlInfoSet keeps insertion order. Inserting a url that is already known returns false and
    // leaves the first entry untouched; once removeIf has dropped that url, the same url can be
    // inserted again.
    UrlInfoSet set{UrlInfo{QStringLiteral("z.com"), QStringLiteral("Z")}, first};
    EXPECT_FALSE(set.insert(renamed)) << "a known url keeps its first entry";
    EXPECT_TRUE(set.insert(UrlInfo{QStringLiteral("b.com"), QStringLiteral("B")}));
    QStringList urls;
    for (const auto &info : set) urls << info.url;
    EXPECT_EQ(urls, (QStringList{"z.com", "a.com", "b.com"})) << "insertion order is kept";
    EXPECT_TRUE(set.values()[1].sameFields(first));
    EXPECT_EQ(set.removeIf([](const UrlInfo &i) { return i.url == QStringLiteral("a.com"); }), 1);
    EXPECT_FALSE(set.contains(QStringLiteral("a.com")));
    EXPECT_TRUE(set.insert(renamed));

    EXPECT_EQ(first.toJson().dump(), R"({"url":"a.com","name":"A","isUsersUrl":true,"isActive":true})");
    // isUsersUrl and isActive default to false when absent, but a present value that is not a bool
    // throws.
    const UrlInfo defaults = UrlInfo::fromJson(Json::parse(R"({"url":"u","name":"n"})"));
    EXPECT_FALSE(defaults.isUsersUrl || defaults.isActive);
    for (const char *bad : {R"({"name":"n"})", R"({"url":"u"})", R"({"url":"u","name":"n","isActive":"yes"})", "\"u\""}) {
        EXPECT_THROW(UrlInfo::fromJson(Json::parse(bad)), Error) << bad;
    }
    // A lone object, rather than an array of entries, is rejected with Error.
    EXPECT_THROW(UrlInfoSet::fromJson(Json::parse(R"({"url":"u","name":"n"})")), Error);
}

// Only path and name are stored. The two bools are not stored and read back as false and true
// whatever was written. fromJson returns nullopt instead of throwing when path is missing or empty
// or when the input is not an object; a missing name reads as empty.
TEST(PreferenceRecords, InstalledPackageInfoStoresPathAndName) {
    const InstalledPackageInfo app{QStringLiteral("C:\\Tool.exe"), QStringLiteral("Tool"), true, false};
    EXPECT_EQ(app.toJson().dump(), R"({"path":"C:\\Tool.exe","name":"Tool"})");
    const auto read = InstalledPackageInfo::fromJson(app.toJson());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (InstalledPackageInfo{QStringLiteral("C:\\Tool.exe"), QStringLiteral("Tool"), false, true}));
    EXPECT_EQ(InstalledPackageInfo::fromJson(Json::parse(R"({"path":"p"})"))->name, QString());
    EXPECT_EQ(InstalledPackageInfo::fromJson(Json::parse(R"({"name":"no path"})")), std::nullopt);
    EXPECT_EQ(InstalledPackageInfo::fromJson(Json::parse(R"({"path":"","name":"n"})")), std::nullopt);
    EXPECT_EQ(InstalledPackageInfo::fromJson(Json::parse(R"("p")")), std::nullopt);
}

// timestamp must be a JSON integer that fits qint64. A float, a string, a missing field, or
// 18446744073709551615 (above the qint64 maximum) gives nullopt, as do an unknown type and a
// non-object.
TEST(PreferenceRecords, SecurityEventRecordJson) {
    const SecurityEventRecord record{SecurityEventType::vaultCopied, 1'700'000'000'123};
    EXPECT_EQ(record.toJson().dump(), R"({"type":"vaultCopied","timestamp":1700000000123})");
    EXPECT_EQ(SecurityEventRecord::fromJson(record.toJson()), record);
    for (const char *bad : {R"({"type":"unknown","timestamp":1})", R"({"type":"passgen","timestamp":1.5})",
                            R"({"type":"passgen","timestamp":"1"})", R"({"type":"passgen"})", R"({"timestamp":1})",
                            R"({"type":"passgen","timestamp":18446744073709551615})", "[1]"}) {
        EXPECT_EQ(SecurityEventRecord::fromJson(Json::parse(bad)), std::nullopt) << bad;
    }
}

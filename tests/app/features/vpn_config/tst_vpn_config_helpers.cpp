/*
 * Unit tests for the small pure helpers the VPN configuration builder relies on: path rewriting
 * for the core, reading a display tag from a server entry, address and interval parsing, routing
 * category choice, lookup among outbounds, and reading the settings template into OstrelConfig.
 * Each test calls the helpers directly on literal inputs and shares no state with the others.
 */
#include "features/vpn_config/ostrel_config.h"
#include "features/vpn_config/vpn_config_helpers.h"
#include "domain/error.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(VpnConfigHelpers, SingboxPathIsRelativeInsideTheBaseWithForwardSlashes) {
    // A Windows base gives a relative path with forward slashes, and a trailing slash on the base
    // is accepted. A path outside the base comes back unchanged.
    EXPECT_EQ(singboxPath("C:\\Users\\me\\Nimbra", "C:\\Users\\me\\Nimbra\\srs\\a.srs"), "srs/a.srs");
    EXPECT_EQ(singboxPath("/data/", "/data/cache.db"), "cache.db");
    EXPECT_EQ(singboxPath("/data", "/elsewhere/x.srs"), "/elsewhere/x.srs");
    // The base only matches at a path separator, so "/data" is not a folder prefix of "/database".
    EXPECT_EQ(singboxPath("/data", "/database/x"), "/database/x") << "a prefix of a name is not the folder";
}

TEST(VpnConfigHelpers, TagFromUrl) {
    // Each case pairs an input with its expected tag. A JSON outbound gives its tag, or its type
    // when the tag is empty. A link gives its fragment, percent-decoded as UTF-8, or nothing when
    // the fragment is missing or empty.
    const struct {
        const char *text;
        std::optional<QString> tag;
    } cases[] = {
        {R"(  {"type":"vless","tag":"DE 1"})", QStringLiteral("DE 1")},
        {R"({"type":"shadowsocks","tag":""})", QStringLiteral("shadowsocks")},
        {"vless://u@h:443?x=1#%F0%9F%87%A9%F0%9F%87%AA%20Berlin", QStringLiteral("🇩🇪 Berlin")},
        {"vless://u@h:443", std::nullopt},
        {"vless://u@h:443#", std::nullopt},
        {"{not json#Frag", QStringLiteral("Frag")},  // not JSON: read as a link
    };
    // The input goes in as UTF-8 so the decoded fragment can be compared as text.
    for (const auto &c : cases) EXPECT_EQ(tagFromUrl(QString::fromUtf8(c.text)), c.tag) << c.text;
}

TEST(VpnConfigHelpers, IpAddressesAndUpdateIntervals) {
    // IPv4 and IPv6 literals, loopback included, count as addresses. A three-part dotted number,
    // an empty string and a name that starts with digits do not.
    for (const char *ip : {"1.2.3.4", "2001:db8::1", "::1"}) EXPECT_TRUE(isIpAddress(ip)) << ip;
    for (const char *name : {"example.com", "1.2.3", "", "999.example"}) EXPECT_FALSE(isIpAddress(name)) << name;
    using std::chrono::hours;
    // No interval means 24 hours. A number with an h or d unit is read even when other words
    // surround it, so "1d" gives 24 and "every 6h or so" gives 6.
    EXPECT_EQ(parseUpdateInterval(std::nullopt), hours(24));
    EXPECT_EQ(parseUpdateInterval(QStringLiteral("72h")), hours(72));
    EXPECT_EQ(parseUpdateInterval(QStringLiteral("1d")), hours(24));
    EXPECT_EQ(parseUpdateInterval(QStringLiteral("every 6h or so")), hours(6));
}

TEST(VpnConfigHelpers, ServerRoutingCategory) {
    using C = ServerRoutingCategory;
    // A "ru" country code decides alone. For other countries the two numeric arguments and a
    // whole-word LTE in the title choose between unrouted, lte and ruDirect, and LTE inside VOLTE
    // does not count.
    EXPECT_EQ(resolveServerRoutingCategory("ru", 3, "Moscow LTE", 9), C::ruServer);
    EXPECT_EQ(resolveServerRoutingCategory("DE", 3, "Berlin LTE", 9), C::unrouted);
    EXPECT_EQ(resolveServerRoutingCategory("DE", 3, "Berlin LTE", 1), C::lte);
    EXPECT_EQ(resolveServerRoutingCategory("DE", std::nullopt, "🇩🇪 LTE-fast", 9), C::lte);
    EXPECT_EQ(resolveServerRoutingCategory("DE", std::nullopt, "Berlin VOLTE", 1), C::ruDirect) << "LTE inside a word";
    // Indices count every array element, including the bare string "x" and the empty tag. So the
    // divider sits at 3 and "b" at 4.
    const Json outbounds = Json::parse(R"([{"tag":"a"},{"tag":""},"x",{"tag":"== Остальные  по   алфавиту =="},{"tag":"b"}])");
    const auto location = locateInOutbounds(outbounds, QStringLiteral("b"));
    EXPECT_EQ(location.dividerIndex, 3);
    EXPECT_EQ(location.selectedIndex, 4);
}

TEST(VpnConfigHelpers, TheTemplateReadsLikeTheCoreExpectsAndRejectsMissingKeys) {
    const Json json = Json::parse(R"({"remoteDns":"1.1.1.1","routes":{"direct":[],"block":["x"]},"outboundsLinks":[],
        "logLevel":"debug","logsPath":"singbox.log","directDns":"d","tunImplementation":"gvisor","urlTestInterval":300.7,
        "clashApiToken":"","clashApiPort":16756,"isMobile":false,"ruleSets":{"b":["2"],"a":["1"]}})");
    const OstrelConfig config = OstrelConfig::fromJson(json);
    // The fractional 300.7 is truncated to 300.
    EXPECT_EQ(config.urlTestInterval, 300);
    // A routes.proxy list that the JSON leaves out reads as empty, and a missing ruleSetPath reads
    // as a null string.
    EXPECT_TRUE(config.routes.proxy.isEmpty());
    EXPECT_EQ(config.ruleSetPath, QString());
    // ruleSets is written back in the template's own key order, b before a, not sorted.
    EXPECT_EQ(dumpJson(config.toJson()["ruleSets"]), QStringLiteral(R"({"b":["2"],"a":["1"]})")) << "the template's order";
    // Writing the config out and reading it again gives an equal config.
    EXPECT_EQ(OstrelConfig::fromJson(config.toJson()), config);
    // Each of these keys is required: without any one of them fromJson throws Error.
    for (const char *key : {"remoteDns", "routes", "isMobile", "clashApiPort"}) {
        Json broken = json;
        broken.erase(key);
        EXPECT_THROW(OstrelConfig::fromJson(broken), Error) << key;
    }
}

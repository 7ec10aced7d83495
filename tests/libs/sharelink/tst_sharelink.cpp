/*
 * Checks the share-link parser from the outside. toOutbound turns one link, or a raw JSON object,
 * into an ordered JSON outbound, and throws LinkError when it cannot. tagOf reads only the display
 * tag, and unusableReason judges an outbound that is already built. base64Decode and percentDecode
 * are the decoding helpers beneath them. The expected values are ordered_json, so EXPECT_EQ also
 * compares key order, not just content. Every link that parses is also fed to unusableReason, so
 * parser output and usability rules must agree.
 */
#include "sharelink/sharelink.h"

#include <gtest/gtest.h>

using namespace nimbra::sharelink;
using json = nlohmann::ordered_json;

namespace {

// A well-formed UUID shared by the vless and vmess rows, so their outbounds pass the uuid check
// that rejects "nope" in the usability test.
const std::string kUuid = "bf000d23-0752-40b4-affe-68f7707a9661";

// One table row: name labels failures, link is the input (a share link or a JSON object), and
// expected is the whole outbound including its key order.
struct LinkCase {
    const char *name;
    std::string link;
    json expected;
};

TEST(ShareLink, MapsEachSchemeToItsOutbound) {
    // vmess://base64 of {"v":"2","ps":"n","add":"v.example","port":"8443","id":<uuid>,"aid":"0","scy":"auto",
    // "net":"ws","type":"none","host":"cdn.example","path":"/ray","tls":"tls","sni":"sni.example"}
    const std::string vmess =
        "vmess://eyJ2IjoiMiIsInBzIjoibiIsImFkZCI6InYuZXhhbXBsZSIsInBvcnQiOiI4NDQzIiwiaWQiOiJiZjAwMGQyMy0wNzUyLTQwYjQtYWZm"
        "ZS02OGY3NzA3YTk2NjEiLCJhaWQiOiIwIiwic2N5IjoiYXV0byIsIm5ldCI6IndzIiwidHlwZSI6Im5vbmUiLCJob3N0IjoiY2RuLmV4YW1wbGUi"
        "LCJwYXRoIjoiL3JheSIsInRscyI6InRscyIsInNuaSI6InNuaS5leGFtcGxlIn0=";
    // Each row pins one mapping rule. The percent-encoded fragment of the first row decodes to
    // UTF-8. IPv6 brackets are stripped from the server. ed=2048 inside the ws path becomes
    // max_early_data and is cut from the path. The vmess row has no fragment, so its tag is the
    // whole link and its ps field is not used. Trojan gets TLS without any security parameter.
    // Hysteria2 gets alpn h3. Wireguard addresses gain /32 or /128. A JSON object comes back
    // unchanged.
    const std::vector<LinkCase> cases = {
        {"vless reality vision",
         "vless://" + kUuid + "@r.example:443?security=reality&sni=www.microsoft.com&fp=chrome&pbk=PUBKEY&sid=ab12&flow=xtls-rprx-vision&type=tcp#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt",
         {{"type", "vless"}, {"tag", "\U0001F1E9\U0001F1EA Frankfurt"}, {"server", "r.example"}, {"server_port", 443}, {"uuid", kUuid},
          {"flow", "xtls-rprx-vision"},
          {"tls", {{"enabled", true}, {"server_name", "www.microsoft.com"}, {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                   {"reality", {{"enabled", true}, {"public_key", "PUBKEY"}, {"short_id", "ab12"}}}}}}},
        {"vless tls ws with early data",
         "vless://" + kUuid + "@[2001:db8::1]:8443?security=tls&sni=s.example&alpn=h2,http/1.1&type=ws&host=cdn.example&path=%2Fws%3Fed%3D2048#ws",
         {{"type", "vless"}, {"tag", "ws"}, {"server", "2001:db8::1"}, {"server_port", 8443}, {"uuid", kUuid},
          {"tls", {{"enabled", true}, {"server_name", "s.example"}, {"alpn", {"h2", "http/1.1"}}}},
          {"transport", {{"type", "ws"}, {"max_early_data", 2048}, {"early_data_header_name", "Sec-WebSocket-Protocol"},
                         {"path", "/ws"}, {"headers", {{"Host", "cdn.example"}}}}}}},
        {"vless grpc without tls",
         "vless://" + kUuid + "@g.example:80?type=grpc&serviceName=svc#g",
         {{"type", "vless"}, {"tag", "g"}, {"server", "g.example"}, {"server_port", 80}, {"uuid", kUuid},
          {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}}},
        {"vmess base64 json",
         vmess,
         {{"type", "vmess"}, {"tag", vmess}, {"server", "v.example"}, {"server_port", 8443}, {"uuid", kUuid}, {"security", "auto"},
          {"alter_id", 0}, {"tls", {{"enabled", true}, {"server_name", "sni.example"}}},
          {"transport", {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "cdn.example"}}}}}}},
        {"trojan defaults to tls",
         "trojan://p%40ss@t.example:443?sni=front.example&allowInsecure=1#T",
         {{"type", "trojan"}, {"tag", "T"}, {"server", "t.example"}, {"server_port", 443}, {"password", "p@ss"},
          {"tls", {{"enabled", true}, {"server_name", "front.example"}, {"insecure", true}}}}},
        {"ss SIP002 base64url user",
         "ss://YWVzLTI1Ni1nY206cGFzczp3b3Jk@1.2.3.4:8388#S",
         {{"type", "shadowsocks"}, {"tag", "S"}, {"server", "1.2.3.4"}, {"server_port", 8388}, {"method", "aes-256-gcm"},
          {"password", "pass:word"}}},
        {"ss 2022 plain user and plugin",
         "ss://2022-blake3-aes-128-gcm:a2V5%3D@s.example:443/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh.example#P",
         {{"type", "shadowsocks"}, {"tag", "P"}, {"server", "s.example"}, {"server_port", 443}, {"method", "2022-blake3-aes-128-gcm"},
          {"password", "a2V5="}, {"plugin", "obfs-local"}, {"plugin_opts", "obfs=http;obfs-host=h.example"}}},
        {"ss legacy whole base64",
         "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXRAMTAuMC4wLjE6ODM4OA==#L",
         {{"type", "shadowsocks"}, {"tag", "L"}, {"server", "10.0.0.1"}, {"server_port", 8388}, {"method", "chacha20-ietf-poly1305"},
          {"password", "secret"}}},
        {"hysteria2 with obfs",
         "hysteria2://auth%21@h.example:4443/?sni=h.example&insecure=1&obfs=salamander&obfs-password=o#H",
         {{"type", "hysteria2"}, {"tag", "H"}, {"server", "h.example"}, {"server_port", 4443}, {"password", "auth!"},
          {"obfs", {{"type", "salamander"}, {"password", "o"}}},
          {"tls", {{"enabled", true}, {"server_name", "h.example"}, {"insecure", true}, {"alpn", {"h3"}}}}}},
        {"wireguard",
         "wireguard://cGFkcGFkcGFkcGFkcGFkcGFkcGFkcGFkcGFkcGFkcGE%3D@w.example:51820?publickey=cHViY3B1YmNwdWJjcHViY3B1YmNwdWJjcHViY3B1YmM%3D&address=10.7.0.2,fd00::2&reserved=1,2,3&mtu=1280#W",
         {{"type", "wireguard"}, {"tag", "W"}, {"server", "w.example"}, {"server_port", 51820},
          {"private_key", "cGFkcGFkcGFkcGFkcGFkcGFkcGFkcGFkcGFkcGFkcGE="},
          {"peer_public_key", "cHViY3B1YmNwdWJjcHViY3B1YmNwdWJjcHViY3B1YmM="},
          {"local_address", {"10.7.0.2/32", "fd00::2/128"}}, {"reserved", {1, 2, 3}}, {"mtu", 1280}}},
        {"JSON outbound passes through",
         R"({"type":"urltest","tag":"Auto","outbounds":["a","b"]})",
         {{"type", "urltest"}, {"tag", "Auto"}, {"outbounds", {"a", "b"}}}},
    };
    // A LinkError is turned into a failure for that row instead of escaping the test body, so one
    // bad row does not stop the rows after it from running.
    for (const LinkCase &c : cases) {
        try {
            const json outbound = toOutbound(c.link);
            EXPECT_EQ(outbound, c.expected) << c.name << "\n got " << outbound.dump();
            // Each accepted link must also be judged usable, so a parser change that drops a
            // credential shows up here as well.
            EXPECT_EQ(unusableReason(outbound), std::nullopt) << c.name;
        } catch (const LinkError &error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

// Only the presence of the reason text in the LinkError message is checked, so messages may carry
// extra detail such as the offending value.
TEST(ShareLink, RefusesMalformedLinksWithAReason) {
    // Ports 0, 70000 and "443abc" all give "invalid port", so the port must be a whole decimal in
    // 1..65535. reserved=1,999 is refused while 1,2,3 passes in the first test. The overlong row
    // is kMaxLinkBytes characters after the scheme, which puts it over the limit. A JSON object
    // without a type is refused like a bad link.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vless://" + kUuid + "@h.example:0#x", "invalid port"},
        {"vless://" + kUuid + "@h.example:70000#x", "invalid port"},
        {"vless://" + kUuid + "@h.example:443abc#x", "invalid port"},
        {"vless://" + kUuid + "@:443#x", "missing server"},
        {"vless://" + kUuid + "@h.example:443?security=reality#x", "public key"},
        {"vless://" + kUuid + "@h.example:443?type=kcp#x", "unsupported transport"},
        {"trojan://pw%zz@h.example:443", "percent"},
        {"vmess://bm90IGpzb24=", "not a JSON object"},
        {"ss://bm9jb2xvbg==@h.example:1", "method or password"},
        {"ss://%%%@h:1", "percent"},
        {"ftp://h.example", "unsupported scheme"},
        {"just text", "not a link"},
        {"", "empty"},
        {"vless://" + kUuid + "@[::1:443#x", "IPv6"},
        {"wireguard://k@w.example:1?reserved=1,999", "reserved"},
        {"vless://" + std::string(kMaxLinkBytes, 'a'), "longer than"},
        {"{\"tag\":\"x\"}", "without type"},
    };
    for (const auto &[link, reason] : cases) {
        try {
            toOutbound(link);
            // Reaching this line means the link was accepted. Only 80 characters are printed
            // because one row is longer than kMaxLinkBytes.
            ADD_FAILURE() << "accepted " << link.substr(0, 80);
        } catch (const LinkError &error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << link.substr(0, 80) << ": " << error.what();
        }
    }
}

// With several # signs the text after the last one is the tag. An escape that fails to decode
// leaves the fragment raw instead of throwing. With no fragment, or JSON without a tag, the whole
// input is the tag. Spaces before a JSON object are tolerated.
TEST(ShareLink, TagIsTheDecodedLastFragmentAsTheClientReadsIt) {
    EXPECT_EQ(tagOf("vless://u@h:1#a#b%20c"), "b c");
    EXPECT_EQ(tagOf("vless://u@h:1#bad%zzescape"), "bad%zzescape");
    EXPECT_EQ(tagOf("vless://u@h:1"), "vless://u@h:1");
    EXPECT_EQ(tagOf(R"(  {"type":"vless","tag":"J"})"), "J");
    EXPECT_EQ(tagOf(R"({"type":"vless"})"), R"({"type":"vless"})");
}

// An empty reason means the outbound must be usable. The vmess row needs only server, port and
// uuid, and the selector row has no server at all. The other rows show that rc4 is not a known
// method, that an empty password counts as missing, that port 65536 is out of range, and that a
// private_key this short is refused.
TEST(ShareLink, UsabilityNeedsCredentialsAKnownCipherAndKeys) {
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"type", "vless"}, {"server", "h"}, {"server_port", 1}, {"uuid", "nope"}}, "invalid uuid"},
        {{{"type", "vmess"}, {"server", "h"}, {"server_port", 1}, {"uuid", kUuid}}, ""},
        {{{"type", "shadowsocks"}, {"server", "h"}, {"server_port", 1}, {"method", "rc4"}, {"password", "p"}}, "unknown method"},
        {{{"type", "shadowsocks"}, {"server", "h"}, {"server_port", 1}, {"method", "aes-128-gcm"}, {"password", ""}}, "missing password"},
        {{{"type", "trojan"}, {"server", "h"}, {"server_port", 65536}, {"password", "p"}}, "server_port"},
        {{{"type", "wireguard"}, {"server", "h"}, {"server_port", 1}, {"private_key", "c2hvcnQ="}, {"peer_public_key", "x"}}, "private_key"},
        {{{"type", "selector"}, {"outbounds", {"a"}}}, ""},
    };
    for (const auto &[outbound, reason] : cases) {
        const auto got = unusableReason(outbound);
        if (reason.empty()) EXPECT_EQ(got, std::nullopt) << outbound.dump();
        else EXPECT_NE(got.value_or("").find(reason), std::string::npos) << outbound.dump() << " -> " << got.value_or("usable");
    }
}

// The standard alphabet (+ and /) and the URL-safe one (- and _) give the same bytes, and padding
// may be left off. A single character cannot form a byte and gives nullopt, as does a character
// outside both alphabets. percentDecode keeps '+' as a plus, not a space, and refuses a truncated
// escape.
TEST(ShareLink, Base64AcceptsBothAlphabetsWithOrWithoutPadding) {
    EXPECT_EQ(base64Decode("aGk/Pj8+"), "hi?>?>");
    EXPECT_EQ(base64Decode("aGk_Pj8-"), "hi?>?>");
    EXPECT_EQ(base64Decode("aGk"), "hi");
    EXPECT_EQ(base64Decode("a"), std::nullopt);
    EXPECT_EQ(base64Decode("a*bc"), std::nullopt);
    EXPECT_EQ(percentDecode("a%2"), std::nullopt);
    EXPECT_EQ(percentDecode("a+b%41"), "a+bA");
}

}  // namespace

/*
 * Turns one share link into a sing-box outbound JSON object and separately judges whether an
 * outbound is complete. toOutbound size-checks and trims the text. It passes JSON objects through
 * with only their tag reset, and otherwise picks a parser by the text before "://". The URL-style
 * parsers use parseUrl for authority and query, requireHost and parsePort for the server, and
 * tlsObject and transportObject for the shared TLS and transport objects. vmess and legacy
 * shadowsocks Base64-decode their payload first. Every parser starts from base(), which fills the
 * tag through tagOf. unusableReason is a separate check that parsing never calls.
 */
#include "sharelink/sharelink.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

namespace nimbra::sharelink {

using json = nlohmann::ordered_json;

namespace {

// The cast to unsigned char keeps bytes above 0x7f from reaching std::isspace as negative values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Returns -1 for anything that is not a hex digit, in either case. Callers test for a negative
// result.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Each part is trimmed, and empty parts are dropped. For example, "h2, ,http/1.1" gives ["h2",
// "http/1.1"], and empty text gives an empty vector.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        const std::string_view part = trim(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!part.empty()) parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string decodeOrThrow(std::string_view text, std::string_view what) {
    auto decoded = percentDecode(text);
    if (!decoded) throw LinkError("malformed percent escape in " + std::string(what));
    return *decoded;
}

// The text is trimmed first because from_chars accepts neither leading blanks nor a "+" sign.
// "443abc" fails because parsing stops before the end, and "0" and "70000" fail the range check.
// At most 16 characters of the bad text go into the message.
int parsePort(std::string_view text) {
    text = trim(text);
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        throw LinkError("invalid port \"" + std::string(text.substr(0, 16)) + "\"");
    }
    return port;
}

// scheme://userinfo@host:port/path?query#fragment, read leniently: the user part ends at
// the last "@" of the authority, since passwords often carry an unescaped one.
struct Url {
    std::string scheme;
    std::string userinfo;  // still percent-encoded
    bool hasUserinfo = false;
    std::string host;
    std::string port;
    std::string path;
    std::map<std::string, std::string> query;  // decoded; the first of repeated keys wins

    // A key that is present but empty counts as missing, so "?sni=" falls back the same way as no
    // sni at all.
    std::string param(const std::string &key, std::string fallback = {}) const {
        const auto it = query.find(key);
        return it == query.end() || it->second.empty() ? fallback : it->second;
    }
    bool has(const std::string &key) const { return query.count(key) != 0; }
};

Url parseUrl(std::string_view link) {
    Url url;
    const std::size_t schemeEnd = link.find("://");
    if (schemeEnd == std::string_view::npos) throw LinkError("not a link");
    url.scheme = lower(link.substr(0, schemeEnd));
    std::string_view rest = link.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find('#'));
    std::string_view query;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest;
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        url.path = decodeOrThrow(rest.substr(slash), "path");
    }
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        url.hasUserinfo = true;
        authority = authority.substr(at + 1);
    }
    // A bracketed host such as "[::1]:8443" gives host "::1" and port "8443". Anything after "]"
    // other than ":port" throws.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw LinkError("unterminated IPv6 address");
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw LinkError("garbage after IPv6 address");
            url.port = std::string(after.substr(1));
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        url.host = std::string(authority.substr(0, colon));
        url.port = std::string(authority.substr(colon + 1));
    } else {
        url.host = std::string(authority);
    }
    url.host = decodeOrThrow(url.host, "host");
    // Keys and values are percent-decoded. A pair without "=" gets an empty value, which param()
    // then treats as missing.
    for (const std::string &pair : split(query, '&')) {
        const std::size_t eq = pair.find('=');
        const std::string key = decodeOrThrow(std::string_view(pair).substr(0, eq), "query");
        const std::string value = eq == std::string::npos ? std::string() : decodeOrThrow(std::string_view(pair).substr(eq + 1), "query");
        url.query.emplace(key, value);
    }
    return url;
}

// Rejects control characters, space, DEL and the URL delimiters. Bytes above 0x7f pass, so UTF-8
// host names are kept.
void requireHost(const std::string &host) {
    if (host.empty()) throw LinkError("missing server address");
    for (unsigned char c : host) {
        if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == 0x7f) throw LinkError("invalid server address");
    }
}

// Case-insensitive; only "1", "true" and "yes" count as true, and everything else is false.
bool truthy(const std::string &value) {
    const std::string v = lower(value);
    return v == "1" || v == "true" || v == "yes";
}

// Also used for comma-separated host lists, since both are split the same way.
json alpnList(const std::string &alpn) {
    json list = json::array();
    for (const std::string &item : split(alpn, ',')) list.push_back(item);
    return list;
}

// The "tls" object shared by vless, vmess and trojan links.
json tlsObject(const std::string &sni, const std::string &host, bool insecure, const std::string &alpn,
               const std::string &fingerprint) {
    // server_name comes from sni, else from host. The vless, trojan and hysteria2 parsers pass an
    // empty host, so for them only sni sets it. utls is added only when a fingerprint is given.
    json tls = {{"enabled", true}};
    const std::string serverName = sni.empty() ? host : sni;
    if (!serverName.empty()) tls["server_name"] = serverName;
    if (insecure) tls["insecure"] = true;
    if (!alpn.empty()) tls["alpn"] = alpnList(alpn);
    if (!fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
    return tls;
}

// Transport objects of the v2ray family: ws, grpc, http (h2), httpupgrade; tcp needs none.
std::optional<json> transportObject(std::string type, const std::string &host, std::string path,
                                    const std::string &serviceName, const std::string &headerType) {
    // The type is matched case-insensitively; unknown types throw, with at most 32 characters
    // quoted.
    type = lower(type);
    if (type.empty() || type == "tcp" || type == "raw") {
        // A tcp transport with headerType http becomes an http transport. Otherwise plain tcp
        // needs no transport object.
        if (lower(headerType) == "http") {
            json http = {{"type", "http"}};
            if (!host.empty()) http["host"] = alpnList(host);
            if (!path.empty()) http["path"] = path;
            return http;
        }
        return std::nullopt;
    }
    if (type == "ws" || type == "websocket") {
        json ws = {{"type", "ws"}};
        // "?ed=N" in the path asks for early data in the Sec-WebSocket-Protocol header.
        if (const std::size_t q = path.find("?ed="); q != std::string::npos) {
            int early = 0;
            const std::string digits = path.substr(q + 4);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), early);
            if (ec == std::errc() && early > 0) {
                ws["max_early_data"] = early;
                ws["early_data_header_name"] = "Sec-WebSocket-Protocol";
            }
            (void)end;
            path.erase(q);
        }
        if (!path.empty()) ws["path"] = path;
        if (!host.empty()) ws["headers"] = {{"Host", host}};
        return ws;
    }
    if (type == "grpc") {
        json grpc = {{"type", "grpc"}};
        if (!serviceName.empty()) grpc["service_name"] = serviceName;
        return grpc;
    }
    if (type == "http" || type == "h2") {
        json http = {{"type", "http"}};
        if (!host.empty()) http["host"] = alpnList(host);
        if (!path.empty()) http["path"] = path;
        return http;
    }
    if (type == "httpupgrade") {
        json upgrade = {{"type", "httpupgrade"}};
        if (!host.empty()) upgrade["host"] = host;
        if (!path.empty()) upgrade["path"] = path;
        return upgrade;
    }
    throw LinkError("unsupported transport \"" + type.substr(0, 32) + "\"");
}

// Every parser starts from these four fields. The tag is derived from the whole link text passed
// in.
json base(const char *type, std::string_view link, const std::string &server, int port) {
    return json{{"type", type}, {"tag", tagOf(link)}, {"server", server}, {"server_port", port}};
}

json fromVless(std::string_view link) {
    // The user part, percent-decoded, becomes the uuid. Its form is checked only later, by
    // unusableReason.
    const Url url = parseUrl(link);
    requireHost(url.host);
    json out = base("vless", link, url.host, parsePort(url.port));
    out["uuid"] = decodeOrThrow(url.userinfo, "user id");
    if (const std::string flow = url.param("flow"); !flow.empty()) out["flow"] = flow;
    // Without a security parameter the link is plain. "xtls" gets the same TLS object as "tls".
    const std::string security = lower(url.param("security", "none"));
    if (security == "tls" || security == "reality" || security == "xtls") {
        json tls = tlsObject(url.param("sni"), "", truthy(url.param("allowInsecure")) || truthy(url.param("insecure")),
                             url.param("alpn"), url.param("fp"));
        if (security == "reality") {
            const std::string key = url.param("pbk");
            // The reality object requires pbk; sid is optional.
            if (key.empty()) throw LinkError("reality without public key (pbk)");
            tls["reality"] = {{"enabled", true}, {"public_key", key}};
            if (const std::string id = url.param("sid"); !id.empty()) tls["reality"]["short_id"] = id;
            // REALITY needs a uTLS fingerprint; sing-box's clients default to chrome.
            if (!tls.contains("utls")) tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
        }
        out["tls"] = tls;
    } else if (security != "none" && !security.empty()) {
        throw LinkError("unsupported security \"" + security.substr(0, 32) + "\"");
    }
    // Without a type parameter the transport is tcp, which adds nothing unless headerType is http.
    if (auto transport = transportObject(url.param("type", "tcp"), url.param("host"), url.param("path"),
                                         url.param("serviceName"), url.param("headerType"))) {
        out["transport"] = *transport;
    }
    if (const std::string encoding = url.param("packetEncoding"); !encoding.empty()) out["packet_encoding"] = encoding;
    return out;
}

// Integers are turned into decimal text, so "port": 443 and "port": "443" read the same. Floats,
// booleans, arrays and objects give empty text.
std::string jsonText(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

json fromVmess(std::string_view link) {
    std::string_view body = link.substr(std::string_view("vmess://").size());
    body = body.substr(0, body.find('#'));
    // base64Decode rejects ":", "@" and "?", so a URL-form link fails here and takes the branch
    // below.
    const auto decoded = base64Decode(body);
    if (!decoded) {
        // The plain URL form some clients export: vmess://uuid@host:port?security=...
        json out = fromVless(link);
        out["type"] = "vmess";
        out.erase("flow");
        out["security"] = "auto";
        out["alter_id"] = 0;
        return out;
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which the object check then
    // turns into a LinkError.
    const json object = json::parse(*decoded, nullptr, false);
    if (!object.is_object()) throw LinkError("vmess payload is not a JSON object");
    const std::string server = jsonText(object, "add");
    requireHost(server);
    json out = base("vmess", link, server, parsePort(jsonText(object, "port")));
    out["uuid"] = jsonText(object, "id");
    const std::string cipher = jsonText(object, "scy");
    out["security"] = cipher.empty() ? "auto" : cipher;
    // aid must be all digits and not negative; when it is missing, it defaults to 0.
    const std::string alterId = jsonText(object, "aid");
    int aid = 0;
    if (!alterId.empty()) {
        const auto [end, ec] = std::from_chars(alterId.data(), alterId.data() + alterId.size(), aid);
        if (ec != std::errc() || end != alterId.data() + alterId.size() || aid < 0) throw LinkError("invalid alter id");
    }
    out["alter_id"] = aid;
    const std::string host = jsonText(object, "host");
    // TLS is enabled only when the "tls" field reads "tls" in any case. Unlike the URL forms, the
    // host field serves as the fallback server name.
    if (lower(jsonText(object, "tls")) == "tls") {
        out["tls"] = tlsObject(jsonText(object, "sni"), host, truthy(jsonText(object, "allowInsecure")),
                               jsonText(object, "alpn"), jsonText(object, "fp"));
    }
    const std::string net = jsonText(object, "net");
    const std::string path = jsonText(object, "path");
    // For grpc, the vmess JSON carries the service name in "path".
    if (auto transport = transportObject(net, host, path, net == "grpc" ? path : std::string(), jsonText(object, "type"))) {
        out["transport"] = *transport;
    }
    return out;
}

json fromTrojan(std::string_view link) {
    const Url url = parseUrl(link);
    requireHost(url.host);
    json out = base("trojan", link, url.host, parsePort(url.port));
    // The password is the percent-decoded user part.
    out["password"] = decodeOrThrow(url.userinfo, "password");
    // Trojan runs over TLS unless the link says otherwise.
    const std::string security = lower(url.param("security", "tls"));
    // Any security value other than "none" enables TLS. sni falls back to the "peer" parameter.
    if (security != "none") {
        out["tls"] = tlsObject(url.param("sni", url.param("peer")), "",
                               truthy(url.param("allowInsecure")) || truthy(url.param("insecure")), url.param("alpn"),
                               url.param("fp"));
    }
    if (auto transport = transportObject(url.param("type", "tcp"), url.param("host"), url.param("path"),
                                         url.param("serviceName"), url.param("headerType"))) {
        out["transport"] = *transport;
    }
    return out;
}

json fromShadowsocks(std::string_view link) {
    std::string_view body = link.substr(std::string_view("ss://").size());
    body = body.substr(0, body.find('#'));
    std::string method, password;
    Url url;
    // The presence of an "@" in the part before "#" decides between the two forms.
    const std::size_t at = body.rfind('@');
    if (at == std::string_view::npos) {
        // Legacy form: ss://base64(method:password@host:port)
        std::string_view encoded = body.substr(0, body.find_first_of("/?"));
        const auto decoded = base64Decode(encoded);
        if (!decoded || decoded->rfind('@') == std::string::npos) throw LinkError("malformed shadowsocks link");
        url = parseUrl("ss://" + *decoded + std::string(body.substr(encoded.size())));
        // The method ends at the first ":", so a password may contain further colons. In this form
        // the user part is not percent-decoded.
        const std::size_t colon = url.userinfo.find(':');
        if (colon == std::string::npos) throw LinkError("missing shadowsocks method or password");
        method = url.userinfo.substr(0, colon);
        password = url.userinfo.substr(colon + 1);
    } else {
        // SIP002: the user part is base64url(method:password), or percent-encoded
        // method:password for the 2022 ciphers.
        url = parseUrl(link);
        // The still-encoded user part goes to base64Decode, since Base64 text carries no escapes
        // of its own.
        std::string user = decodeOrThrow(url.userinfo, "user info");
        if (user.find(':') == std::string::npos) {
            const auto decoded = base64Decode(url.userinfo);
            if (!decoded) throw LinkError("malformed shadowsocks user info");
            user = *decoded;
        }
        const std::size_t colon = user.find(':');
        if (colon == std::string::npos) throw LinkError("missing shadowsocks method or password");
        method = user.substr(0, colon);
        password = user.substr(colon + 1);
    }
    requireHost(url.host);
    json out = base("shadowsocks", link, url.host, parsePort(url.port));
    // The method is lowercased so that unusableReason's list matches it regardless of case.
    out["method"] = lower(method);
    out["password"] = password;
    if (const std::string plugin = url.param("plugin"); !plugin.empty()) {
        // For example, "obfs-local;obfs=http" gives plugin "obfs-local" and plugin_opts
        // "obfs=http". Without ";" there are no options.
        const std::size_t semi = plugin.find(';');
        std::string name = plugin.substr(0, semi);
        // sing-box knows the simple-obfs client by its package name.
        if (name == "simple-obfs") name = "obfs-local";
        out["plugin"] = name;
        if (semi != std::string::npos) out["plugin_opts"] = plugin.substr(semi + 1);
    }
    return out;
}

json fromHysteria2(std::string_view link) {
    const Url url = parseUrl(link);
    requireHost(url.host);
    // The port defaults to 443 when the link gives none.
    json out = base("hysteria2", link, url.host, parsePort(url.port.empty() ? "443" : url.port));
    // The password is set only when the link has a user part; unusableReason reports its absence
    // as "missing password".
    if (url.hasUserinfo) out["password"] = decodeOrThrow(url.userinfo, "password");
    if (const std::string obfs = url.param("obfs"); !obfs.empty()) {
        out["obfs"] = {{"type", obfs}, {"password", url.param("obfs-password")}};
    }
    // alpn defaults to h3, and only "insecure" turns off verification here.
    out["tls"] = tlsObject(url.param("sni"), "", truthy(url.param("insecure")), url.param("alpn", "h3"), "");
    return out;
}

json fromWireguard(std::string_view link) {
    const Url url = parseUrl(link);
    requireHost(url.host);
    // The port defaults to 51820 when the link gives none.
    json out = base("wireguard", link, url.host, parsePort(url.port.empty() ? "51820" : url.port));
    out["private_key"] = decodeOrThrow(url.userinfo, "private key");
    // The key is taken from "publickey", else "publicKey", else "pk", the first one non-empty.
    out["peer_public_key"] = url.param("publickey", url.param("publicKey", url.param("pk")));
    if (const std::string psk = url.param("presharedkey", url.param("psk")); !psk.empty()) out["pre_shared_key"] = psk;
    json addresses = json::array();
    for (std::string address : split(url.param("address", url.param("ip")), ',')) {
        if (address.find('/') == std::string::npos) address += address.find(':') == std::string::npos ? "/32" : "/128";
        addresses.push_back(address);
    }
    if (!addresses.empty()) out["local_address"] = addresses;
    if (const std::string reserved = url.param("reserved"); !reserved.empty()) {
        json bytes = json::array();
        for (const std::string &item : split(reserved, ',')) {
            int value = -1;
            const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
            // Each entry must be a plain integer from 0 to 255; one bad entry rejects the whole
            // link.
            if (ec != std::errc() || end != item.data() + item.size() || value < 0 || value > 255) {
                throw LinkError("invalid reserved bytes");
            }
            bytes.push_back(value);
        }
        out["reserved"] = bytes;
    }
    if (const std::string mtu = url.param("mtu"); !mtu.empty()) {
        int value = 0;
        const auto [end, ec] = std::from_chars(mtu.data(), mtu.data() + mtu.size(), value);
        // The MTU must lie between 576 and 65535.
        if (ec != std::errc() || end != mtu.data() + mtu.size() || value < 576 || value > 65535) throw LinkError("invalid mtu");
        out["mtu"] = value;
    }
    return out;
}

// Checks the 8-4-4-4-12 layout: dashes at positions 8, 13, 18 and 23 and hex digits of either case
// everywhere else.
bool isUuid(const std::string &text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
    }
    return true;
}

// The key decodes to exactly 32 bytes, as WireGuard's keys do.
bool isWireguardKey(const std::string &text) {
    const auto key = base64Decode(text);
    return key && key->size() == 32;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A "%" needs two characters after it, so a trailing "%" or "%4" fails. For example,
        // "a%20b" gives "a b". A decoded byte may be any value, NUL included.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    text = trim(text);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+' || c == '-') value = 62;
        else if (c == '/' || c == '_') value = 63;
        else return std::nullopt;
        // Each character adds 6 bits, and a byte is emitted whenever 8 or more are pending. Four
        // characters give 3 bytes, three give 2 and two give 1. Leftover bits under 8 are dropped.
        // The upper bits shifted out of buffer are never read, because only the low bits are
        // masked out.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

std::string tagOf(std::string_view link) {
    const std::string_view trimmed = trim(link);
    // A JSON object's non-empty "tag" string is used. Otherwise, including when parsing fails, the
    // whole untrimmed text is the tag.
    if (!trimmed.empty() && trimmed.front() == '{') {
        const json object = json::parse(trimmed, nullptr, false);
        if (object.is_object()) {
            const auto it = object.find("tag");
            if (it != object.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
        }
        return std::string(link);
    }
    // The last "#" starts the fragment, so "...#My%20Server" gives "My Server", while "#50%off", a
    // malformed escape, stays "50%off".
    const std::size_t hash = link.rfind('#');
    if (hash == std::string_view::npos) return std::string(link);
    const std::string_view fragment = link.substr(hash + 1);
    return percentDecode(fragment).value_or(std::string(fragment));
}

json toOutbound(std::string_view link) {
    // The limit is checked on the raw length, blanks included, before anything else is read.
    if (link.size() > kMaxLinkBytes) throw LinkError("link longer than " + std::to_string(kMaxLinkBytes) + " bytes");
    const std::string_view trimmed = trim(link);
    if (trimmed.empty()) throw LinkError("empty link");
    if (trimmed.front() == '{') {
        json object = json::parse(trimmed, nullptr, false);
        if (!object.is_object()) throw LinkError("outbound is not a JSON object");
        const auto type = object.find("type");
        if (type == object.end() || !type->is_string() || type->get<std::string>().empty()) throw LinkError("outbound without type");
        // Any existing tag is kept, because tagOf returns it; an empty or missing one becomes the
        // whole JSON text.
        object["tag"] = tagOf(trimmed);
        return object;
    }
    // The parsers receive the trimmed text, so a fragment tag carries no trailing blanks. "hy2"
    // and "wg" are accepted as aliases.
    const std::size_t schemeEnd = trimmed.find("://");
    if (schemeEnd == std::string_view::npos) throw LinkError("not a link");
    const std::string scheme = lower(trimmed.substr(0, schemeEnd));
    if (scheme == "vless") return fromVless(trimmed);
    if (scheme == "vmess") return fromVmess(trimmed);
    if (scheme == "trojan") return fromTrojan(trimmed);
    if (scheme == "ss") return fromShadowsocks(trimmed);
    if (scheme == "hysteria2" || scheme == "hy2") return fromHysteria2(trimmed);
    if (scheme == "wireguard" || scheme == "wg") return fromWireguard(trimmed);
    throw LinkError("unsupported scheme \"" + scheme.substr(0, 32) + "\"");
}

std::optional<std::string> unusableReason(const json &outbound) {
    if (!outbound.is_object()) return "not an object";
    const std::string type = jsonText(outbound, "type");
    if (type.empty()) return "missing type";
    // These outbound types need no server, so they pass before the server and port checks.
    static const std::array<std::string_view, 4> local = {"direct", "block", "selector", "urltest"};
    if (std::find(local.begin(), local.end(), type) != local.end()) return std::nullopt;
    if (jsonText(outbound, "server").empty()) return "missing server";
    const auto port = outbound.find("server_port");
    // server_port must be a JSON integer from 1 to 65535; a port given as text is refused.
    if (port == outbound.end() || !port->is_number_integer() || port->get<long long>() < 1 || port->get<long long>() > 65535) {
        return "missing or invalid server_port";
    }
    // Outbound types not named below pass once server and port are present.
    if (type == "vless" || type == "vmess") {
        if (!isUuid(jsonText(outbound, "uuid"))) return "invalid uuid";
    } else if (type == "trojan" || type == "hysteria2") {
        if (jsonText(outbound, "password").empty()) return "missing password";
    } else if (type == "shadowsocks") {
        // The 12 accepted ciphers. Only "none" may go without a password.
        static const std::array<std::string_view, 12> methods = {
            "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
            "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none",
            "aes-128-ctr", "aes-256-cfb", "chacha20-ietf"};
        const std::string method = jsonText(outbound, "method");
        if (std::find(methods.begin(), methods.end(), method) == methods.end()) return "unknown method \"" + method.substr(0, 40) + "\"";
        if (method != "none" && jsonText(outbound, "password").empty()) return "missing password";
    } else if (type == "wireguard") {
        // Both keys must Base64-decode to exactly 32 bytes. local_address only has to be present,
        // whatever its content.
        if (!isWireguardKey(jsonText(outbound, "private_key"))) return "invalid private_key";
        if (!isWireguardKey(jsonText(outbound, "peer_public_key"))) return "invalid peer_public_key";
        if (!outbound.contains("local_address")) return "missing local_address";
    }
    return std::nullopt;
}

}  // namespace nimbra::sharelink

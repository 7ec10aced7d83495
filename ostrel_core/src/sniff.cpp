#include "sniff.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace nimbra::ostrel {

namespace {

struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool ok = true;

    std::size_t remaining() const { return at <= bytes.size() ? bytes.size() - at : 0; }
    std::uint32_t read(int width) {
        if (remaining() < std::size_t(width)) {
            ok = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | bytes[at++];
        return value;
    }
    void skip(std::size_t count) {
        if (remaining() < count) ok = false;
        else at += count;
    }
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::optional<Sniffed> sniffTls(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    if (r.read(1) != 0x16) return std::nullopt;  // handshake record
    r.skip(2);
    const std::uint32_t recordLength = r.read(2);
    if (!r.ok || r.read(1) != 0x01) return std::nullopt;  // ClientHello
    (void)recordLength;
    r.skip(3 + 2 + 32);                   // length, version, random
    r.skip(r.read(1));                    // session id
    r.skip(r.read(2));                    // cipher suites
    r.skip(r.read(1));                    // compression methods
    const std::uint32_t extensionsLength = r.read(2);
    if (!r.ok) return std::nullopt;
    const std::size_t end = std::min(bytes.size(), r.at + extensionsLength);
    while (r.ok && r.at + 4 <= end) {
        const std::uint32_t type = r.read(2);
        const std::uint32_t length = r.read(2);
        if (type != 0) {
            r.skip(length);
            continue;
        }
        r.skip(2);  // server name list length
        while (r.ok && r.remaining() >= 3) {
            const std::uint32_t nameType = r.read(1);
            const std::uint32_t nameLength = r.read(2);
            if (!r.ok || r.remaining() < nameLength) return std::nullopt;
            if (nameType == 0) {
                const std::string_view name(reinterpret_cast<const char *>(bytes.data() + r.at), nameLength);
                return Sniffed{"tls", lower(name)};
            }
            r.skip(nameLength);
        }
        return Sniffed{"tls", {}};
    }
    return r.ok ? std::optional<Sniffed>(Sniffed{"tls", {}}) : std::nullopt;
}

std::optional<Sniffed> sniffHttp(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    static const char *const methods[] = {"GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
    if (std::none_of(std::begin(methods), std::end(methods), [&](const char *m) { return text.starts_with(m); })) {
        return std::nullopt;
    }
    const std::size_t headerEnd = text.find("\r\n\r\n");
    const std::string_view head = text.substr(0, headerEnd);
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", line + 2);
        const std::string_view header = head.substr(line + 2, next == std::string_view::npos ? next : next - line - 2);
        if (header.size() > 5 && lower(header.substr(0, 5)) == "host:") {
            std::string_view host = header.substr(5);
            while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
            while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
            if (!host.empty() && host.front() == '[') {
                host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
            } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
                host = host.substr(0, colon);
            }
            return Sniffed{"http", lower(host)};
        }
        line = next;
    }
    return Sniffed{"http", {}};
}

}  // namespace

std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes) {
    if (auto tls = sniffTls(bytes)) return tls;
    return sniffHttp(bytes);
}

}  // namespace nimbra::ostrel

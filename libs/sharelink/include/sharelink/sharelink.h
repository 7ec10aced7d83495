#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Share links (vless://, vmess://, trojan://, ss://, hysteria2://, wireguard://) to the
// sing-box outbound objects they stand for. Shared by the core and the application, so
// both read a link the same way. No Qt here.
namespace nimbra::sharelink {

// A link that cannot be read; what() names the field at fault.
class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Links come from subscriptions; anything longer than this is refused unread.
inline constexpr std::size_t kMaxLinkBytes = 64 * 1024;

// The outbound tag under which the client knows a link: a JSON outbound's "tag" (the
// whole text when it has none), else the text after the last "#", percent-decoded (kept
// as written when the escape is malformed), else the whole link.
std::string tagOf(std::string_view link);

// The outbound for one link, its "tag" set as tagOf() gives it. A link that already is
// a JSON outbound object ("{...}", as JSON subscriptions deliver servers) is taken as it
// is. Throws LinkError.
nlohmann::ordered_json toOutbound(std::string_view link);

// Whether the outbound carries everything its protocol needs to connect (server, port,
// credentials, a known cipher); the reason otherwise.
std::optional<std::string> unusableReason(const nlohmann::ordered_json &outbound);

// Helpers the parsers share, exposed for the core's own use.
// Percent-decoding; "+" stays "+". Nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// Standard or URL-safe Base64, padding optional, surrounding blanks ignored.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace nimbra::sharelink

// Share links arrive in subscriptions from the network: reading one must end in an
// outbound or a LinkError, never a crash, a hang or another exception. What it gives
// must carry a type and the tag the client derives from the link, and must encode.
#include <sharelink/sharelink.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace nimbra::sharelink;

namespace {

std::string_view trim(std::string_view text) {
    const char *blanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string link(reinterpret_cast<const char *>(data), size);
    (void)percentDecode(link);
    (void)base64Decode(link);
    const std::string tag = tagOf(link);
    try {
        const nlohmann::ordered_json outbound = toOutbound(link);
        if (!outbound.is_object() || !outbound.contains("type") || !outbound["type"].is_string()) std::abort();
        const std::string_view trimmed = trim(link);
        if (trimmed.front() != '{' && outbound["tag"] != tagOf(trimmed)) std::abort();
        (void)outbound.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        (void)unusableReason(outbound);
    } catch (const LinkError &) {
    }
    (void)tag;
    return 0;
}

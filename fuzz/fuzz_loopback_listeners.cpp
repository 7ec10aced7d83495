// The client's reader of /proc/net/tcp(6), which decides whether the command channel's
// listener is its own: any text gives a set of socket inodes (perhaps empty), never a
// crash or an exception.
#include "features/singbox/loopback_listener.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    (void)nimbra::listeningSocketInodes(std::string_view(reinterpret_cast<const char *>(data + 2), size - 2), port);
    return 0;
}

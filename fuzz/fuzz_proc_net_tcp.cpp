// The kernel's socket table decides who may use the command channel: its reader must take
// any text without reading past it, and an entry it accepts must read back the same when
// written again in the kernel's own format.
#include "proc_net_tcp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using nimbra::ostrel::parseProcNetTcpLine;
using nimbra::ostrel::ProcNetTcpEntry;
using nimbra::ostrel::SocketEndpoint;

namespace {

// As /proc/net/tcp6 prints it: each 32-bit word of the address as it lies in memory.
int printEndpoint(char *out, std::size_t size, const SocketEndpoint &endpoint) {
    std::uint32_t words[4];
    std::memcpy(words, endpoint.address.data(), 16);
    return std::snprintf(out, size, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], endpoint.port);
}

void checkRoundTrip(const ProcNetTcpEntry &entry) {
    char local[48], remote[48], line[256];
    printEndpoint(local, sizeof local, entry.local);
    printEndpoint(remote, sizeof remote, entry.remote);
    std::snprintf(line, sizeof line, "%4d: %s %s %02X %08X:%08X 00:00000000 00000000 %5u        0 1 1 0000000000000000", 7,
                  local, remote, entry.state, entry.txQueue, entry.rxQueue, entry.uid);
    const auto again = parseProcNetTcpLine(line);
    if (!again || again->local != entry.local || again->remote != entry.remote || again->state != entry.state ||
        again->txQueue != entry.txQueue || again->rxQueue != entry.rxQueue || again->uid != entry.uid) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // Line by line, as the core reads the file, and the whole input as one line.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (const auto entry = parseProcNetTcpLine(text.substr(start, end - start))) checkRoundTrip(*entry);
        start = end + 1;
    }
    if (const auto entry = parseProcNetTcpLine(text)) checkRoundTrip(*entry);
    return 0;
}

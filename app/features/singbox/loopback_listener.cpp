/*
 * Answers whether the socket listening on a loopback-reachable TCP port belongs to this process.
 * On Windows it reads the owner tables of the IPv4 and IPv6 listeners and compares each owner's
 * process id with its own. On Linux it parses /proc/net/tcp and tcp6 for listening sockets on the
 * port, collects their inodes, and checks each against the socket inodes under /proc/self/fd.
 * Failing to read the IPv4 table gives Unknown, while a missing IPv6 table only narrows the
 * search. The Linux path never yields UnknownOwner.
 */
#include "features/singbox/loopback_listener.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace nimbra {

namespace {

// Splits on runs of whitespace, skipping leading and trailing blanks, so no empty field is
// produced; the padded columns of /proc/net/tcp depend on this.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        const std::size_t start = at;
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// Addresses are compared in upper case because the table holds fixed upper-case strings.
std::string upper(std::string_view text) {
    std::string copy(text);
    std::transform(copy.begin(), copy.end(), copy.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return copy;
}

// The kernel prints each 32-bit word of an address in the host's byte order; these are
// the forms that 127.0.0.1 and the wildcard take on a little-endian machine, and the
// byte-swapped ones cover the other kind.
bool reachedFromLoopback(const std::string &address) {
    static const char *const reached[] = {
        "0100007F", "7F000001", "00000000",
        "00000000000000000000000000000000",
        "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000",
        "00000000000000000000FFFF7F000001", "00000000000000000000FFFF00000000",
    };
    return std::find(std::begin(reached), std::end(reached), address) != std::end(reached);
}

}  // namespace

// Expects the text of /proc/net/tcp or tcp6: the first line is a header and is skipped, and any
// malformed line is passed over rather than failing the whole parse.
std::set<unsigned long> listeningSocketInodes(std::string_view procNetTcp, std::uint16_t port) {
    std::set<unsigned long> inodes;
    std::size_t start = 0;
    bool header = true;
    while (start < procNetTcp.size()) {
        std::size_t end = procNetTcp.find('\n', start);
        if (end == std::string_view::npos) end = procNetTcp.size();
        const std::string_view line = procNetTcp.substr(start, end - start);
        // A trailing newline leaves start equal to the size, so no empty extra line is read.
        start = end + 1;
        // exchange returns the old value and clears the flag, so only the first line is skipped.
        if (std::exchange(header, false)) continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        const std::vector<std::string_view> fields = fieldsOf(line);
        if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: LISTEN
        const std::string_view local = fields[1];
        const std::size_t colon = local.rfind(':');
        // The port is the text after the last colon, which must not be empty.
        if (colon == std::string_view::npos || colon + 1 >= local.size()) continue;
        unsigned long localPort = 0;
        try {
            std::size_t used = 0;
            // The port is hexadecimal: port 8965 appears as 2305.
            localPort = std::stoul(std::string(local.substr(colon + 1)), &used, 16);
            // The whole field must parse, so text such as 23G5 is skipped instead of being read as
            // 0x23.
            if (used != local.size() - colon - 1) continue;
        } catch (const std::exception &) {
            continue;
        }
        if (localPort != port || !reachedFromLoopback(upper(local.substr(0, colon)))) continue;
        try {
            std::size_t used = 0;
            // The inode column is decimal; a partly numeric value is dropped.
            const unsigned long inode = std::stoul(std::string(fields[9]), &used, 10);
            if (used == fields[9].size()) inodes.insert(inode);
        } catch (const std::exception &) {
        }
    }
    return inodes;
}

#ifdef _WIN32

namespace {

// The listening sockets of one address family with their owners' process ids.
bool ownerTable(ULONG family, std::vector<unsigned char> &buffer) {
    DWORD size = 0;
    // The first call, with an empty buffer, only asks for the size; the table may grow between
    // calls, so resizing and retrying is bounded at four attempts, after which the table counts as
    // unreadable.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return true;
        if (result != ERROR_INSUFFICIENT_BUFFER) return false;
        buffer.resize(size);
    }
    return false;
}

}  // namespace

LoopbackListener loopbackListener(std::uint16_t port) {
    const DWORD self = GetCurrentProcessId();
    // The rows hold the port in network byte order, so the wanted port is converted once instead
    // of converting each row.
    const u_short wanted = htons(port);
    bool any = false;
    bool other = false;
    bool unreported = false;
    // Process 0 owns no socket of a program: it stands for an owner the system did not report.
    const auto count = [&](DWORD owner) {
        any = true;
        if (owner == 0) unreported = true;
        else if (owner != self) other = true;
    };
    std::vector<unsigned char> buffer;
    // Without the IPv4 table nothing can be said, so the answer is Unknown; the IPv6 table is
    // optional.
    if (!ownerTable(AF_INET, buffer)) return LoopbackListener::Unknown;
    const auto *v4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = v4->table[i];
        if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
        if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
        count(row.dwOwningPid);
    }
    // The buffer is cleared so that the first IPv6 call asks for the size afresh.
    buffer.clear();
    if (ownerTable(AF_INET6, buffer)) {
        const auto *v6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buffer.data());
        static const UCHAR unspecified[16] = {};
        for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = v6->table[i];
            if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
            // A dual-stack socket on the wildcard takes IPv4 connections too.
            if (std::memcmp(row.ucLocalAddr, unspecified, sizeof unspecified) != 0) continue;
            count(row.dwOwningPid);
        }
    }
    // A foreign owner outweighs an unreported one: listeners of this process and of process 0 give
    // UnknownOwner, while this process plus any foreign id gives OtherProgram.
    if (!any) return LoopbackListener::None;
    if (other) return LoopbackListener::OtherProgram;
    return unreported ? LoopbackListener::UnknownOwner : LoopbackListener::ThisProcess;
}

#else

namespace {

// A file that cannot be opened gives nullopt, which callers read as an absent table, not an empty
// one.
std::optional<std::string> readWhole(const char *path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The inodes of every socket this process holds open.
std::set<unsigned long> ownSocketInodes() {
    std::set<unsigned long> inodes;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder) return inodes;
    // The directory stream's own descriptor is listed too and is skipped.
    const int own = dirfd(folder);
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // One byte is kept back in the buffer; readlink adds no terminator, so the returned length
        // is used instead.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string_view text(target, static_cast<std::size_t>(length));
        static constexpr std::string_view kPrefix = "socket:[";
        // Only targets of the form socket:[N] are sockets; files, pipes and the rest are skipped.
        if (text.substr(0, kPrefix.size()) != kPrefix || text.back() != ']') continue;
        try {
            inodes.insert(std::stoul(std::string(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1))));
        } catch (const std::exception &) {
        }
    }
    closedir(folder);
    return inodes;
}

}  // namespace

LoopbackListener loopbackListener(std::uint16_t port) {
    const std::optional<std::string> v4 = readWhole("/proc/net/tcp");
    if (!v4) return LoopbackListener::Unknown;
    std::set<unsigned long> listeners = listeningSocketInodes(*v4, port);
    // Without IPv6 the file is missing, and so is any IPv6 listener.
    if (const std::optional<std::string> v6 = readWhole("/proc/net/tcp6")) {
        const std::set<unsigned long> more = listeningSocketInodes(*v6, port);
        listeners.insert(more.begin(), more.end());
    }
    // No listener in either table means nothing listens there.
    if (listeners.empty()) return LoopbackListener::None;
    const std::set<unsigned long> own = ownSocketInodes();
    // A single inode not held by this process makes the whole answer OtherProgram.
    for (const unsigned long inode : listeners) {
        if (!own.count(inode)) return LoopbackListener::OtherProgram;
    }
    return LoopbackListener::ThisProcess;
}

#endif

}  // namespace nimbra

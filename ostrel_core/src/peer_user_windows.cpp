#include "peer_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::ostrel {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The TCP table of one family with the owning process of each connection.
std::vector<unsigned char> ownerTable(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {  // connections come and go between the calls
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        table.resize(size);
    }
    return {};
}

// Ports in the table sit in the low 16 bits in network byte order.
std::uint16_t tablePort(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// The process whose socket has `local` as its own end and `remote` as the far end.
std::optional<DWORD> owningProcess(const tcp::endpoint &local, const tcp::endpoint &remote) {
    if (local.address().is_v4() && remote.address().is_v4()) {
        const auto table = ownerTable(AF_INET);
        if (!table.empty()) {
            const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(table.data());
            const auto localBytes = local.address().to_v4().to_bytes(), remoteBytes = remote.address().to_v4().to_bytes();
            for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
                const MIB_TCPROW_OWNER_PID &row = rows->table[i];
                if (std::memcmp(&row.dwLocalAddr, localBytes.data(), 4) == 0 && tablePort(row.dwLocalPort) == local.port() &&
                    std::memcmp(&row.dwRemoteAddr, remoteBytes.data(), 4) == 0 && tablePort(row.dwRemotePort) == remote.port()) {
                    return row.dwOwningPid;
                }
            }
        }
    }
    // A dual-stack client socket lists its IPv4 connection IPv4-mapped in the IPv6 table.
    const auto v6 = [](const asio::ip::address &address) {
        return address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
    };
    const auto table = ownerTable(AF_INET6);
    if (table.empty()) return std::nullopt;
    const auto *rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(table.data());
    const auto localBytes = v6(local.address()).to_bytes(), remoteBytes = v6(remote.address()).to_bytes();
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID &row = rows->table[i];
        if (std::memcmp(row.ucLocalAddr, localBytes.data(), 16) == 0 && tablePort(row.dwLocalPort) == local.port() &&
            std::memcmp(row.ucRemoteAddr, remoteBytes.data(), 16) == 0 && tablePort(row.dwRemotePort) == remote.port()) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// The user a process runs as, as the bytes of its TOKEN_USER; empty when it cannot be read
// (a process of another user usually refuses us its token).
std::vector<unsigned char> tokenUser(HANDLE process) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
    const Handle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(rawToken, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(rawToken, TokenUser, user.data(), size, &size)) return {};
    return user;
}

}  // namespace

PeerCheck checkPeerUser(const tcp::socket &socket) {
    asio::error_code error;
    const tcp::endpoint ours = socket.local_endpoint(error);
    const tcp::endpoint theirs = error ? tcp::endpoint() : socket.remote_endpoint(error);
    if (error) return {false, "its address is unknown (" + error.message() + ")"};
    // The peer's socket is the one whose ends are ours reversed.
    const auto pid = owningProcess(theirs, ours);
    if (!pid || *pid == 0) return {false, "no owning process found"};
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process) return {false, "process " + std::to_string(*pid) + " cannot be opened"};
    const std::vector<unsigned char> theirUser = tokenUser(process.get());
    if (theirUser.empty()) return {false, "the user of process " + std::to_string(*pid) + " cannot be read"};
    const std::vector<unsigned char> ourUser = tokenUser(GetCurrentProcess());
    if (ourUser.empty()) return {false, "the core's own user cannot be read"};
    const auto *their = reinterpret_cast<const TOKEN_USER *>(theirUser.data());
    const auto *our = reinterpret_cast<const TOKEN_USER *>(ourUser.data());
    if (!EqualSid(their->User.Sid, our->User.Sid)) return {false, "process " + std::to_string(*pid) + " of another user"};
    return {true, {}};
}

}  // namespace nimbra::ostrel

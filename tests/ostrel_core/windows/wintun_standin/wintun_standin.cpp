// A wintun.dll of our own for the core's tests under Wine, never shipped: the Wintun
// functions the core uses, with the adapter's "wire" a loopback TCP connection to the
// test's bridge (port in OSTREL_TEST_WINTUN_BRIDGE), which hands the packets to a real
// Linux TUN device. Each packet is framed by its length in 2 bytes, big-endian. The
// read-wait event is an auto-reset event set when packets are queued, as Wintun's is.
// OSTREL_TEST_WINTUN_CREATE_ERROR=<n> makes WintunCreateAdapter fail with error n; the
// exports of wintun_standin.h tell the test what the core did and cut the wire.
#include "wintun_standin.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr DWORD kMaxPacket = 0xFFFF;
constexpr DWORD kMinCapacity = 0x20000;
constexpr DWORD kMaxCapacity = 0x4000000;

struct Adapter {
    SOCKET wire = INVALID_SOCKET;
};

// Packets handed out to the caller carry their allocation just before the bytes.
struct PacketHeader {
    DWORD size;
    DWORD padding[3];
};

BYTE *newPacket(DWORD size) {
    auto *header = static_cast<PacketHeader *>(std::malloc(sizeof(PacketHeader) + size));
    header->size = size;
    return reinterpret_cast<BYTE *>(header + 1);
}

void freePacket(const BYTE *packet) {
    if (packet) std::free(const_cast<PacketHeader *>(reinterpret_cast<const PacketHeader *>(packet) - 1));
}

struct Session {
    Adapter *adapter = nullptr;
    HANDLE readEvent = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::deque<BYTE *> received;
    bool ended = false;  // the bridge closed the wire, or the session is ending
    std::mutex sendMutex;
};

std::mutex stateMutex;
WintunStandinState state{};
std::set<Adapter *> openAdapters;

std::wstring environment(const wchar_t *name) {
    wchar_t buffer[64];
    const DWORD size = GetEnvironmentVariableW(name, buffer, 64);
    return size > 0 && size < 64 ? std::wstring(buffer, size) : std::wstring();
}

bool receiveExactly(SOCKET socket, char *data, int size) {
    while (size > 0) {
        const int got = recv(socket, data, size, 0);
        if (got <= 0) return false;
        data += got;
        size -= got;
    }
    return true;
}

bool sendAll(SOCKET socket, const char *data, int size) {
    while (size > 0) {
        const int sent = send(socket, data, size, 0);
        if (sent <= 0) return false;
        data += sent;
        size -= sent;
    }
    return true;
}

void readFromBridge(Session *session) {
    while (true) {
        unsigned char length[2];
        if (!receiveExactly(session->adapter->wire, reinterpret_cast<char *>(length), 2)) break;
        const DWORD size = (DWORD(length[0]) << 8) | length[1];
        BYTE *packet = newPacket(size);
        if (!receiveExactly(session->adapter->wire, reinterpret_cast<char *>(packet), static_cast<int>(size))) {
            freePacket(packet);
            break;
        }
        std::lock_guard lock(session->mutex);
        session->received.push_back(packet);
        SetEvent(session->readEvent);
    }
    std::lock_guard lock(session->mutex);
    session->ended = true;
    SetEvent(session->readEvent);
}

void copyName(WCHAR (&target)[128], const WCHAR *source) {
    std::wcsncpy(target, source ? source : L"", 127);
    target[127] = L'\0';
}

}  // namespace

extern "C" {

__declspec(dllexport) Adapter *WINAPI WintunCreateAdapter(const WCHAR *name, const WCHAR *tunnelType, const GUID *) {
    if (const std::wstring forced = environment(L"OSTREL_TEST_WINTUN_CREATE_ERROR"); !forced.empty()) {
        SetLastError(static_cast<DWORD>(std::wcstoul(forced.c_str(), nullptr, 10)));
        return nullptr;
    }
    const std::wstring port = environment(L"OSTREL_TEST_WINTUN_BRIDGE");
    if (port.empty() || !name || !*name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        SetLastError(ERROR_NOT_READY);
        return nullptr;
    }
    SOCKET wire = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::wcstoul(port.c_str(), nullptr, 10)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (wire == INVALID_SOCKET || connect(wire, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        if (wire != INVALID_SOCKET) closesocket(wire);
        WSACleanup();
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    const BOOL noDelay = TRUE;
    setsockopt(wire, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
    auto *adapter = new Adapter{wire};
    std::lock_guard lock(stateMutex);
    ++state.adaptersCreated;
    ++state.adaptersOpen;
    openAdapters.insert(adapter);
    copyName(state.lastName, name);
    copyName(state.lastTunnelType, tunnelType);
    return adapter;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(Adapter *adapter) {
    if (!adapter) return;
    {
        std::lock_guard lock(stateMutex);
        openAdapters.erase(adapter);
        --state.adaptersOpen;
    }
    closesocket(adapter->wire);
    delete adapter;
    WSACleanup();
}

__declspec(dllexport) Session *WINAPI WintunStartSession(Adapter *adapter, DWORD capacity) {
    // Wintun takes a power of two within its bounds.
    if (!adapter || capacity < kMinCapacity || capacity > kMaxCapacity || (capacity & (capacity - 1)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *session = new Session;
    session->adapter = adapter;
    session->readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    session->reader = std::thread(readFromBridge, session);
    std::lock_guard lock(stateMutex);
    ++state.sessionsOpen;
    state.lastCapacity = capacity;
    return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(Session *session) {
    if (!session) return;
    shutdown(session->adapter->wire, SD_BOTH);
    session->reader.join();
    for (BYTE *packet : session->received) freePacket(packet);
    CloseHandle(session->readEvent);
    delete session;
    std::lock_guard lock(stateMutex);
    --state.sessionsOpen;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(Session *session) { return session->readEvent; }

__declspec(dllexport) BYTE *WINAPI WintunReceivePacket(Session *session, DWORD *packetSize) {
    std::lock_guard lock(session->mutex);
    if (session->received.empty()) {
        SetLastError(session->ended ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    BYTE *packet = session->received.front();
    session->received.pop_front();
    *packetSize = (reinterpret_cast<const PacketHeader *>(packet) - 1)->size;
    return packet;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(Session *, const BYTE *packet) { freePacket(packet); }

__declspec(dllexport) BYTE *WINAPI WintunAllocateSendPacket(Session *session, DWORD packetSize) {
    {
        std::lock_guard lock(session->mutex);
        if (session->ended) {
            SetLastError(ERROR_HANDLE_EOF);
            return nullptr;
        }
    }
    if (packetSize == 0 || packetSize > kMaxPacket) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return newPacket(packetSize);
}

__declspec(dllexport) void WINAPI WintunSendPacket(Session *session, const BYTE *packet) {
    const DWORD size = (reinterpret_cast<const PacketHeader *>(packet) - 1)->size;
    const char length[2] = {static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
    {
        // A wire the bridge closed loses the packet; the next receive reports the end.
        std::lock_guard lock(session->sendMutex);
        if (sendAll(session->adapter->wire, length, 2)) sendAll(session->adapter->wire, reinterpret_cast<const char *>(packet), static_cast<int>(size));
    }
    freePacket(packet);
}

// Cuts every open adapter's wire, as if the adapter were removed: their sessions' reads
// then report the end, as Wintun's do.
__declspec(dllexport) void WINAPI WintunStandinCutWire() {
    std::lock_guard lock(stateMutex);
    for (Adapter *adapter : openAdapters) shutdown(adapter->wire, SD_BOTH);
}

__declspec(dllexport) void WINAPI WintunStandinGetState(WintunStandinState *out) {
    std::lock_guard lock(stateMutex);
    *out = state;
}

}  // extern "C"

#include "tun_device.h"

#include "utf8_path.h"

#include <asio/windows/object_handle.hpp>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace nimbra::ostrel {

namespace {

// Wintun's C API, declared from its documented signatures: the core ships no wintun.h and
// resolves each function from wintun.dll at run time.
using WintunAdapter = struct WintunAdapterOpaque *;
using WintunSession = struct WintunSessionOpaque *;

struct WintunApi {
    WintunAdapter(WINAPI *createAdapter)(const WCHAR *name, const WCHAR *tunnelType, const GUID *requestedGuid);
    void(WINAPI *closeAdapter)(WintunAdapter adapter);
    WintunSession(WINAPI *startSession)(WintunAdapter adapter, DWORD capacity);
    void(WINAPI *endSession)(WintunSession session);
    HANDLE(WINAPI *getReadWaitEvent)(WintunSession session);
    BYTE *(WINAPI *receivePacket)(WintunSession session, DWORD *packetSize);
    void(WINAPI *releaseReceivePacket)(WintunSession session, const BYTE *packet);
    BYTE *(WINAPI *allocateSendPacket)(WintunSession session, DWORD packetSize);
    void(WINAPI *sendPacket)(WintunSession session, const BYTE *packet);
};

// A power of two between Wintun's 128 KiB and 64 MiB: a few thousand full-size packets of
// slack while the I/O thread is busy.
constexpr DWORD kRingCapacity = 0x400000;
// Wintun's limits: adapter names below MAX_ADAPTER_NAME (128) characters, IP packets up
// to 0xFFFF bytes.
constexpr std::size_t kMaxAdapterName = 127;
constexpr std::size_t kMaxPacketSize = 0xFFFF;
constexpr const wchar_t *kTunnelType = L"Nimbra";

std::string windowsMessage(DWORD error) {
    return std::system_category().message(static_cast<int>(error)) + " (error " + std::to_string(error) + ")";
}

// The folder of the module this code is linked into (ostrel_core.dll), found from the
// address of one of its functions.
std::filesystem::path coreFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&coreFolder), &self)) {
        throw TunUnavailable("tun: cannot find the core's own folder: " + windowsMessage(GetLastError()));
    }
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD size = GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) throw TunUnavailable("tun: cannot find the core's own folder: " + windowsMessage(GetLastError()));
        if (size < buffer.size()) {
            buffer.resize(size);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Loads wintun.dll from beside the core, never through the search path (a planted DLL in
// the working folder or PATH must not become the network driver's front end). Loaded once
// and never unloaded: adapters and sessions live on in it.
WintunApi loadWintun() {
    const std::filesystem::path file = coreFolder() / L"wintun.dll";
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) {
        throw TunUnavailable("tun: wintun.dll not found beside the core (" + utf8Of(file.parent_path()) + ")");
    }
    // Its own dependencies come from System32 only.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) throw TunUnavailable("tun: cannot load " + utf8Of(file) + ": " + windowsMessage(GetLastError()));
    WintunApi api{};
    auto resolve = [&](auto &function, const char *name) {
        FARPROC address = GetProcAddress(module, name);
        if (!address) {
            FreeLibrary(module);
            throw TunUnavailable("tun: " + utf8Of(file) + " lacks " + name + "; it is not a usable Wintun");
        }
        // Through the generic function pointer type, which converts to any other.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(reinterpret_cast<void (*)()>(address));
    };
    resolve(api.createAdapter, "WintunCreateAdapter");
    resolve(api.closeAdapter, "WintunCloseAdapter");
    resolve(api.startSession, "WintunStartSession");
    resolve(api.endSession, "WintunEndSession");
    resolve(api.getReadWaitEvent, "WintunGetReadWaitEvent");
    resolve(api.receivePacket, "WintunReceivePacket");
    resolve(api.releaseReceivePacket, "WintunReleaseReceivePacket");
    resolve(api.allocateSendPacket, "WintunAllocateSendPacket");
    resolve(api.sendPacket, "WintunSendPacket");
    return api;
}

const WintunApi &wintun() {
    // A failed load is tried again on the next start: the user may have fixed it since.
    static std::mutex mutex;
    static std::optional<WintunApi> api;
    std::lock_guard lock(mutex);
    if (!api) api = loadWintun();
    return *api;
}

class WintunDevice final : public TunDevice {
public:
    WintunDevice(asio::io_context &io, const WintunApi &api, WintunAdapter adapter, WintunSession session, HANDLE readWait,
                 std::string name)
        : api_(api), adapter_(adapter), session_(session), readWait_(io, readWait), name_(std::move(name)) {}
    ~WintunDevice() override { close(); }

    const std::string &name() const override { return name_; }

    awaitable<std::size_t> readPacket(asio::mutable_buffer buffer) override {
        while (true) {
            if (!session_) throw std::system_error(asio::error::bad_descriptor);
            DWORD size = 0;
            if (const BYTE *packet = api_.receivePacket(session_, &size)) {
                // A packet larger than the buffer is cut, as a read from a TUN descriptor is.
                const std::size_t copied = std::min<std::size_t>(size, buffer.size());
                std::memcpy(buffer.data(), packet, copied);
                api_.releaseReceivePacket(session_, packet);
                co_return copied;
            }
            const DWORD error = GetLastError();
            // Anything but an empty ring (the adapter going away, a corrupt ring) ends the device.
            if (error != ERROR_NO_MORE_ITEMS) throw std::system_error(static_cast<int>(error), std::system_category());
            // The event is signalled once packets arrive after an empty read; close() cancels the wait.
            co_await readWait_.async_wait(useAwaitable);
        }
    }

    awaitable<void> writePacket(asio::const_buffer packet) override {
        if (!session_) throw std::system_error(asio::error::bad_descriptor);
        if (packet.size() == 0 || packet.size() > kMaxPacketSize) co_return;
        BYTE *slot = api_.allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
        if (!slot) {
            const DWORD error = GetLastError();
            // A full ring drops the packet, as a congested wire would; TCP sends it again.
            if (error == ERROR_BUFFER_OVERFLOW) co_return;
            throw std::system_error(static_cast<int>(error), std::system_category());
        }
        std::memcpy(slot, packet.data(), packet.size());
        api_.sendPacket(session_, slot);
    }

    void close() override {
        asio::error_code ignored;
        readWait_.close(ignored);
        if (session_) api_.endSession(std::exchange(session_, nullptr));
        // Closing the adapter we created removes it from the system.
        if (adapter_) api_.closeAdapter(std::exchange(adapter_, nullptr));
    }

private:
    const WintunApi &api_;
    WintunAdapter adapter_;
    WintunSession session_;
    // A duplicate of the session's event: Wintun's own must not be closed, and the Asio
    // object closes the handle it holds.
    asio::windows::object_handle readWait_;
    std::string name_;
};

}  // namespace

std::unique_ptr<TunDevice> openTunDevice(asio::io_context &io, const std::string &name) {
    const std::wstring wideName = pathFromUtf8(name).wstring();
    if (wideName.empty() || wideName.size() > kMaxAdapterName) {
        throw TunUnavailable("tun: invalid interface name \"" + name + "\"");
    }
    const WintunApi &api = wintun();
    WintunAdapter adapter = api.createAdapter(wideName.c_str(), kTunnelType, nullptr);
    if (!adapter) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            throw TunUnavailable("tun: creating the Wintun adapter " + name + " needs administrator rights");
        }
        throw TunUnavailable("tun: cannot create the Wintun adapter " + name + ": " + windowsMessage(error));
    }
    WintunSession session = api.startSession(adapter, kRingCapacity);
    if (!session) {
        const DWORD error = GetLastError();
        api.closeAdapter(adapter);
        throw TunUnavailable("tun: cannot start a session on the Wintun adapter " + name + ": " + windowsMessage(error));
    }
    HANDLE readWait = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), api.getReadWaitEvent(session), GetCurrentProcess(), &readWait, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        const DWORD error = GetLastError();
        api.endSession(session);
        api.closeAdapter(adapter);
        throw TunUnavailable("tun: cannot wait on the Wintun adapter " + name + ": " + windowsMessage(error));
    }
    return std::make_unique<WintunDevice>(io, api, adapter, session, readWait, name);
}

}  // namespace nimbra::ostrel

#pragma once

// Helpers for the core's tests under Wine: the shared harness (../harness/core_harness.h:
// ostrel_core.dll loaded by absolute path with LoadLibraryW and its exports resolved with
// GetProcAddress, as the client does; blocking Winsock sockets on loopback with time-outs
// that only guard against hangs; a threaded HTTP server) and the Linux peers (ss-server, a
// TLS server) that with_core_peers started.
#include "../harness/core_harness.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nimbra::test {

// The guard in the unit Win32 waits take.
inline constexpr DWORD kGuardMs = kGuardSeconds * 1000;

inline std::string narrow(const std::wstring &text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The ports of the Linux peers that with_core_peers started: "method=port,..." in
// OSTREL_TEST_SS_PORTS (password "pw-" + method) and the TLS server's in OSTREL_TEST_TLS_PORT.
struct Peers {
    std::map<std::string, std::uint16_t> ssPorts;
    std::uint16_t tlsPort = 0;

    static const Peers &get() {
        static const Peers peers = [] {
            Peers out;
            const char *ss = std::getenv("OSTREL_TEST_SS_PORTS");
            const char *tls = std::getenv("OSTREL_TEST_TLS_PORT");
            if (!ss || !tls) throw std::runtime_error("the Linux peers are missing: run this program through tests/ostrel_core/windows/with_core_peers");
            std::stringstream list(ss);
            std::string item;
            while (std::getline(list, item, ',')) {
                const std::size_t equals = item.find('=');
                out.ssPorts[item.substr(0, equals)] = static_cast<std::uint16_t>(std::stoi(item.substr(equals + 1)));
            }
            out.tlsPort = static_cast<std::uint16_t>(std::atoi(tls));
            return out;
        }();
        return peers;
    }
};

}  // namespace nimbra::test

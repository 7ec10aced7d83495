// The test build of ostrel_core.dll for the TUN test under Wine links this file where the
// real one links windows_net_calls.cpp: WindowsNetCalls::system() hands out calls that
// succeed and are recorded rather than made, since Wine has no IP helper functions to
// change addresses, routes or filters (calling them ends the process). The namespace's
// runner plays Windows and gives the device the addresses the core asks for.
// The record is read through the one extra export, ostrelTestNetCalls: one call a line.
#include "windows_net_calls.h"

#include <objbase.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex mutex;
std::vector<std::string> calls;
std::map<ULONG64, std::string> aliases;

void record(const std::string &line) {
    std::lock_guard lock(mutex);
    calls.push_back(line);
}

std::string narrow(const WCHAR *text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

std::string interfaceName(const NET_LUID &luid) {
    std::lock_guard lock(mutex);
    const auto it = aliases.find(luid.Value);
    return it == aliases.end() ? "luid " + std::to_string(luid.Value) : it->second;
}

std::string addressText(const SOCKADDR_INET &address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.si_family == AF_INET) inet_ntop(AF_INET, &address.Ipv4.sin_addr, text, sizeof text);
    if (address.si_family == AF_INET6) inet_ntop(AF_INET6, &address.Ipv6.sin6_addr, text, sizeof text);
    return text;
}

const char *familyName(ADDRESS_FAMILY family) { return family == AF_INET6 ? "ipv6" : "ipv4"; }

}  // namespace

namespace nimbra::ostrel {

WindowsNetCalls WindowsNetCalls::system() {
    WindowsNetCalls fake;
    fake.convertInterfaceAliasToLuid = [](const WCHAR *alias, NET_LUID *luid) -> DWORD {
        const std::string name = narrow(alias);
        std::lock_guard lock(mutex);
        // One LUID per name, as Windows keeps one per adapter.
        for (const auto &[value, known] : aliases) {
            if (known == name) {
                luid->Value = value;
                return NO_ERROR;
            }
        }
        luid->Value = 0x35000000000000ull + aliases.size() + 1;
        aliases[luid->Value] = name;
        return NO_ERROR;
    };
    fake.convertInterfaceLuidToIndex = [](const NET_LUID *luid, NET_IFINDEX *index) -> DWORD {
        *index = static_cast<NET_IFINDEX>(100 + (luid->Value & 0xff));
        return NO_ERROR;
    };
    fake.convertInterfaceLuidToGuid = [](const NET_LUID *luid, GUID *guid) -> DWORD {
        *guid = GUID{};
        guid->Data1 = static_cast<unsigned long>(luid->Value);
        return NO_ERROR;
    };
    fake.initializeUnicastIpAddressEntry = [](MIB_UNICASTIPADDRESS_ROW *row) {
        std::memset(row, 0, sizeof *row);
        row->PrefixOrigin = IpPrefixOriginUnchanged;
        row->SuffixOrigin = IpSuffixOriginUnchanged;
        row->ValidLifetime = 0xffffffff;
        row->PreferredLifetime = 0xffffffff;
        row->OnLinkPrefixLength = 0xff;
    };
    fake.createUnicastIpAddressEntry = [](const MIB_UNICASTIPADDRESS_ROW *row) -> DWORD {
        record("address " + addressText(row->Address) + "/" + std::to_string(row->OnLinkPrefixLength) + " on " +
               interfaceName(row->InterfaceLuid));
        return NO_ERROR;
    };
    fake.initializeIpInterfaceEntry = [](MIB_IPINTERFACE_ROW *row) { std::memset(row, 0, sizeof *row); };
    fake.getIpInterfaceEntry = [](MIB_IPINTERFACE_ROW *row) -> DWORD {
        row->NlMtu = 1500;
        row->Metric = 25;
        row->Connected = TRUE;
        return NO_ERROR;
    };
    fake.setIpInterfaceEntry = [](MIB_IPINTERFACE_ROW *row) -> DWORD {
        record(std::string("interface ") + familyName(row->Family) + " mtu " + std::to_string(row->NlMtu) + " on " +
               interfaceName(row->InterfaceLuid));
        return NO_ERROR;
    };
    fake.initializeIpForwardEntry = [](MIB_IPFORWARD_ROW2 *row) { std::memset(row, 0, sizeof *row); };
    fake.createIpForwardEntry2 = [](const MIB_IPFORWARD_ROW2 *row) -> DWORD {
        record("route add " + addressText(row->DestinationPrefix.Prefix) + "/" +
               std::to_string(row->DestinationPrefix.PrefixLength) + " on " + interfaceName(row->InterfaceLuid));
        return NO_ERROR;
    };
    fake.deleteIpForwardEntry2 = [](const MIB_IPFORWARD_ROW2 *row) -> DWORD {
        record("route delete " + addressText(row->DestinationPrefix.Prefix) + "/" +
               std::to_string(row->DestinationPrefix.PrefixLength));
        return NO_ERROR;
    };
    fake.getIpForwardEntry2 = [](MIB_IPFORWARD_ROW2 *) -> DWORD { return ERROR_NOT_FOUND; };
    // A machine without routes: nothing of an earlier run to find.
    fake.getIpForwardTable2 = [](ADDRESS_FAMILY, MIB_IPFORWARD_TABLE2 **table) -> DWORD {
        *table = static_cast<MIB_IPFORWARD_TABLE2 *>(std::calloc(1, sizeof(MIB_IPFORWARD_TABLE2)));
        return NO_ERROR;
    };
    fake.freeMibTable = [](void *memory) { std::free(memory); };
    fake.setInterfaceDnsSettings = [](GUID, const DnsInterfaceSettings *settings) -> DWORD {
        record("dns " + narrow(settings->NameServer));
        return NO_ERROR;
    };
    fake.fwpmEngineOpen0 = [](const wchar_t *, UINT32, SEC_WINNT_AUTH_IDENTITY_W *, const FWPM_SESSION0 *, HANDLE *engine) -> DWORD {
        record("filter engine open");
        *engine = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4242));
        return NO_ERROR;
    };
    fake.fwpmEngineClose0 = [](HANDLE) -> DWORD {
        record("filter engine close");
        return NO_ERROR;
    };
    fake.fwpmSubLayerAdd0 = [](HANDLE, const FWPM_SUBLAYER0 *, PSECURITY_DESCRIPTOR) -> DWORD {
        record("filter sublayer add");
        return NO_ERROR;
    };
    fake.fwpmFilterAdd0 = [](HANDLE, const FWPM_FILTER0 *, PSECURITY_DESCRIPTOR, UINT64 *id) -> DWORD {
        record("filter add");
        if (id) *id = 1;
        return NO_ERROR;
    };
    fake.fwpmGetAppIdFromFileName0 = [](const wchar_t *, FWP_BYTE_BLOB **appId) -> DWORD {
        *appId = static_cast<FWP_BYTE_BLOB *>(std::calloc(1, sizeof(FWP_BYTE_BLOB)));
        return NO_ERROR;
    };
    fake.fwpmFreeMemory0 = [](void **memory) {
        if (memory && *memory) std::free(*memory);
        if (memory) *memory = nullptr;
    };
    return fake;
}

}  // namespace nimbra::ostrel

// Every recorded call since the last read, one a line; the caller frees the text with
// CoTaskMemFree, as the core's other strings.
extern "C" __declspec(dllexport) char *ostrelTestNetCalls() {
    std::string text;
    {
        std::lock_guard lock(mutex);
        for (const std::string &line : calls) text += line + "\n";
        calls.clear();
    }
    auto *out = static_cast<char *>(CoTaskMemAlloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

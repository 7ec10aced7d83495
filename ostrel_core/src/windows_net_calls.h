#pragma once

// Windows only: the Win32 calls the TUN inbound makes to set up its adapter, its routes and
// its DNS filters, gathered in one struct so that tests can record them instead of changing
// the machine. Each member has the call's own signature; system() holds the real ones.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>

#include <functional>

namespace nimbra::ostrel {

// SetInterfaceDnsSettings' argument (netioapi.h, Windows 10 2004 and later), which MinGW's
// headers lack.
struct DnsInterfaceSettings {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x0001;
inline constexpr ULONG64 kDnsSettingNameServer = 0x0002;

struct WindowsNetCalls {
    // IP helper: the adapter, its addresses and settings, and the routing table.
    std::function<DWORD(const WCHAR *alias, NET_LUID *luid)> convertInterfaceAliasToLuid;
    std::function<DWORD(const NET_LUID *luid, NET_IFINDEX *index)> convertInterfaceLuidToIndex;
    std::function<DWORD(const NET_LUID *luid, GUID *guid)> convertInterfaceLuidToGuid;
    std::function<void(MIB_UNICASTIPADDRESS_ROW *row)> initializeUnicastIpAddressEntry;
    std::function<DWORD(const MIB_UNICASTIPADDRESS_ROW *row)> createUnicastIpAddressEntry;
    std::function<void(MIB_IPINTERFACE_ROW *row)> initializeIpInterfaceEntry;
    std::function<DWORD(MIB_IPINTERFACE_ROW *row)> getIpInterfaceEntry;
    std::function<DWORD(MIB_IPINTERFACE_ROW *row)> setIpInterfaceEntry;
    std::function<void(MIB_IPFORWARD_ROW2 *row)> initializeIpForwardEntry;
    std::function<DWORD(const MIB_IPFORWARD_ROW2 *row)> createIpForwardEntry2;
    std::function<DWORD(const MIB_IPFORWARD_ROW2 *row)> deleteIpForwardEntry2;
    std::function<DWORD(MIB_IPFORWARD_ROW2 *row)> getIpForwardEntry2;
    std::function<DWORD(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2 **table)> getIpForwardTable2;
    std::function<void(void *memory)> freeMibTable;
    // Empty where Windows lacks it (before 10 2004).
    std::function<DWORD(GUID interfaceGuid, const DnsInterfaceSettings *settings)> setInterfaceDnsSettings;

    // Windows Filtering Platform, for strict_route's DNS filters.
    std::function<DWORD(const wchar_t *serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W *authIdentity,
                        const FWPM_SESSION0 *session, HANDLE *engine)> fwpmEngineOpen0;
    std::function<DWORD(HANDLE engine)> fwpmEngineClose0;
    std::function<DWORD(HANDLE engine, const FWPM_SUBLAYER0 *subLayer, PSECURITY_DESCRIPTOR sd)> fwpmSubLayerAdd0;
    std::function<DWORD(HANDLE engine, const FWPM_FILTER0 *filter, PSECURITY_DESCRIPTOR sd, UINT64 *id)> fwpmFilterAdd0;
    std::function<DWORD(const wchar_t *fileName, FWP_BYTE_BLOB **appId)> fwpmGetAppIdFromFileName0;
    std::function<void(void **memory)> fwpmFreeMemory0;

    static WindowsNetCalls system();
};

}  // namespace nimbra::ostrel

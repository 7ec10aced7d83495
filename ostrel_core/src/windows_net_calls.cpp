/*
 * Fills a WindowsNetCalls with the real IP helper and Filtering Platform functions, one per
 * member, for use where tests put recorders instead. SetInterfaceDnsSettings is looked up by name
 * in the already loaded iphlpapi.dll, so where Windows lacks it that member stays empty and
 * callers have to check it before calling.
 */
#include "windows_net_calls.h"

namespace nimbra::ostrel {

WindowsNetCalls WindowsNetCalls::system() {
    WindowsNetCalls calls;
    calls.convertInterfaceAliasToLuid = ConvertInterfaceAliasToLuid;
    calls.convertInterfaceLuidToIndex = ConvertInterfaceLuidToIndex;
    calls.convertInterfaceLuidToGuid = ConvertInterfaceLuidToGuid;
    calls.initializeUnicastIpAddressEntry = InitializeUnicastIpAddressEntry;
    calls.createUnicastIpAddressEntry = CreateUnicastIpAddressEntry;
    calls.initializeIpInterfaceEntry = InitializeIpInterfaceEntry;
    calls.getIpInterfaceEntry = GetIpInterfaceEntry;
    calls.setIpInterfaceEntry = SetIpInterfaceEntry;
    calls.initializeIpForwardEntry = InitializeIpForwardEntry;
    calls.createIpForwardEntry2 = CreateIpForwardEntry2;
    calls.deleteIpForwardEntry2 = DeleteIpForwardEntry2;
    calls.getIpForwardEntry2 = GetIpForwardEntry2;
    calls.getIpForwardTable2 = GetIpForwardTable2;
    calls.freeMibTable = FreeMibTable;
    // Looked up at run time: the import would keep the core from loading on older Windows.
    if (HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll")) {
        using SetDns = DWORD(WINAPI *)(GUID, const DnsInterfaceSettings *);
        // GetProcAddress returns a generic FARPROC; the cast through void * gives the typed
        // pointer. GetModuleHandleW loads nothing, which is fine because the other calls already
        // import iphlpapi.dll.
        if (auto *setDns = reinterpret_cast<SetDns>(reinterpret_cast<void *>(GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")))) {
            calls.setInterfaceDnsSettings = setDns;
        }
    }
    calls.fwpmEngineOpen0 = FwpmEngineOpen0;
    calls.fwpmEngineClose0 = FwpmEngineClose0;
    calls.fwpmSubLayerAdd0 = FwpmSubLayerAdd0;
    calls.fwpmFilterAdd0 = FwpmFilterAdd0;
    calls.fwpmGetAppIdFromFileName0 = FwpmGetAppIdFromFileName0;
    calls.fwpmFreeMemory0 = FwpmFreeMemory0;
    return calls;
}

}  // namespace nimbra::ostrel

// The stand-in of data\app.dll for tst_win_library_search: a DLL that imports another one
// (nimbra_data_dependency.dll) from its own folder.
#include <windows.h>

__declspec(dllimport) int nimbraDataDependency();

extern "C" __declspec(dllexport) int nimbraDataProbe() { return nimbraDataDependency(); }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// An empty DLL: tst_win_library_search plants copies of it where a DLL must not be found.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

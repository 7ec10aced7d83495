// What the stand-in of data\app.dll imports, beside it in the same folder.
#include <windows.h>

__declspec(dllexport) int nimbraDataDependency() { return 42; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

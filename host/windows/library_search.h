#pragma once

#include <windows.h>

#include <string>

namespace nimbra::host::win {

// Limits where this process looks for a DLL loaded by name to System32 and the program's
// own folder: a DLL planted in the current folder or a PATH folder (a downloads folder
// the installer was run from, say) is never picked up. The entry calls it first, before
// anything loads a library. False when Windows refuses; the search stays as it was then.
bool restrictLibrarySearch();

// Loads one of the program's own libraries from another folder (data\app.dll) by its full
// path: its own dependencies are looked for beside it too, which the limited search alone
// would not do. Null on failure (GetLastError tells why).
HMODULE loadLibraryWithItsFolder(const std::wstring &path);

}  // namespace nimbra::host::win

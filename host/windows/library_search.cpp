/*
 * Sets the process-wide DLL search to System32 and the program folder, and loads a given library
 * with its own folder searched too.
 */
#include "library_search.h"

namespace nimbra::host::win {

bool restrictLibrarySearch() {
    return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR) != FALSE;
}

HMODULE loadLibraryWithItsFolder(const std::wstring &path) {
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

}  // namespace nimbra::host::win

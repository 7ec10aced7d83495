// The Windows program's entry: the DLL search first, then the native log, the engine's
// embedding and the host.
#include "engine_embedding.h"
#include "host_entry.h"
#include "library_search.h"
#include "native_log_path.h"
#include "windows_platform_services.h"

#include "common/native_log.h"

#include <windows.h>

#include <string>

using namespace nimbra::host;
using namespace nimbra::host::win;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // First of all: from here on no DLL is taken from the current or a PATH folder.
    const bool restricted = restrictLibrarySearch();
    const DWORD searchError = restricted ? 0 : GetLastError();
    NativeLog::setProcessPath(processNativeLogPath());
    NativeLog::process().appendLine(restricted ? "runner: DLLs load from System32 and the program's folder only"
                                               : "runner: the DLL search could not be limited, error " +
                                                     std::to_string(searchError));
    const std::unique_ptr<EngineEmbedding> engine = createEngineEmbedding();
    return runHost(*engine, std::make_shared<WindowsPlatformServices>());
}

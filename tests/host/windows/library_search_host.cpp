// The host program with a stand-in engine, for tst_win_library_search: when the host asks
// for the engine's view (after the entry's start-up), the engine first loads DLLs by name
// from where the test planted them and logs what loaded, then runs one frame and closes.
#include "common/native_log.h"
#include "engine_embedding.h"
#include "library_search.h"
#include "test_engine.h"

#include <windows.h>

#include <string>

namespace nimbra::host::win {

namespace {

std::string outcome(HMODULE module) {
    if (!module) return "refused";
    FreeLibrary(module);
    return "loaded";
}

std::string tryLoad(const wchar_t *name) { return outcome(LoadLibraryW(name)); }

// The folder the test put the stand-in of the application library in.
std::wstring dataFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"NIMBRA_PROBE_DATA_DIR", buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

class ProbingEngine final : public EngineEmbedding {
public:
    ProbingEngine() { inner_.renderAndCloseOnRedraw = true; }

    std::unique_ptr<EngineViewController> createViewController(int width, int height,
                                                               const EngineProject &project, HWND parent) override {
        NativeLog &log = NativeLog::process();
        log.appendLine("probe: current folder " + tryLoad(L"nimbra_planted_in_cwd.dll"));
        log.appendLine("probe: PATH folder " + tryLoad(L"nimbra_planted_in_path.dll"));
        log.appendLine("probe: program folder " + tryLoad(L"nimbra_search_probe.dll"));
        log.appendLine("probe: System32 " + tryLoad(L"winhttp.dll"));
        // As the engine loads data\app.dll: a library that needs another one beside it.
        log.appendLine("probe: data library with its folder " +
                       outcome(loadLibraryWithItsFolder(dataFolder() + L"\\nimbra_data_probe.dll")));
        return inner_.createViewController(width, height, project, parent);
    }

private:
    test::TestEngine inner_;
};

}  // namespace

std::unique_ptr<EngineEmbedding> createEngineEmbedding() { return std::make_unique<ProbingEngine>(); }

}  // namespace nimbra::host::win

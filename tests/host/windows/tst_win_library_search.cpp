// The program's entry limits the DLL search before anything loads a library: the host
// program (library_search_host.exe: the real entry over a stand-in engine) runs with a
// probe DLL planted in its current folder and in a PATH folder, and only System32 and
// its own folder are searched; its own libraries still load (one from another folder
// with what it imports beside it) and the host runs to its end.
#include "native_log_path.h"
#include "windows_platform_services.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace nimbra::host::win;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::wstring> environmentVariable(const wchar_t *name) {
    std::wstring buffer(32767, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    buffer.resize(length);
    return buffer;
}

// Sets an environment variable for one scope (a child process inherits it).
class ScopedVariable {
public:
    ScopedVariable(const wchar_t *name, const std::wstring &value) : name_(name), saved_(environmentVariable(name)) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

private:
    const wchar_t *name_;
    std::optional<std::wstring> saved_;
};

}  // namespace

TEST(LibrarySearch, TheEntryLimitsItBeforeTheEngineLoadsAnythingAndTheHostStillRuns) {
    const fs::path programs = fs::path(ownExecutablePathW()).parent_path();
    const fs::path host = programs / L"library_search_host.exe";
    const fs::path probe = programs / L"nimbra_search_probe.dll";
    ASSERT_TRUE(fs::exists(host));
    ASSERT_TRUE(fs::exists(probe));
    // The stand-in of data\app.dll and the library it imports, both out of the search.
    const fs::path dataLibrary = programs / L"data_probe" / L"nimbra_data_probe.dll";
    const fs::path dataDependency = programs / L"data_probe" / L"nimbra_data_dependency.dll";
    ASSERT_TRUE(fs::exists(dataLibrary));
    ASSERT_TRUE(fs::exists(dataDependency));

    const fs::path scratch = fs::temp_directory_path() / ("nimbra-library-search-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / L"cwd");
    fs::create_directories(scratch / L"path");
    fs::create_directories(scratch / L"data");
    fs::copy_file(dataLibrary, scratch / L"data" / dataLibrary.filename());
    fs::copy_file(dataDependency, scratch / L"data" / dataDependency.filename());
    fs::copy_file(probe, scratch / L"cwd" / L"nimbra_planted_in_cwd.dll");
    fs::copy_file(probe, scratch / L"path" / L"nimbra_planted_in_path.dll");
    const fs::path log = nativeLogPathFor(host.wstring());
    ASSERT_FALSE(log.empty());
    fs::remove(log);

    int exitCode = -1;
    {
        const ScopedVariable data(L"NIMBRA_PROBE_DATA_DIR", (scratch / L"data").wstring());
        const ScopedVariable path(L"PATH", (scratch / L"path").wstring() + L";" + environmentVariable(L"PATH").value_or(L""));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::wstring commandLine = L"\"" + host.wstring() + L"\"";
        ASSERT_TRUE(CreateProcessW(host.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   (scratch / L"cwd").c_str(), &startup, &process));
        ASSERT_EQ(WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        exitCode = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }

    const std::string text = readText(log);
    EXPECT_EQ(exitCode, 0) << text;
    const char *lines[] = {"  runner: DLLs load from System32 and the program's folder only\n",
                           "  probe: current folder refused\n",
                           "  probe: PATH folder refused\n",
                           "  probe: program folder loaded\n",
                           "  probe: System32 loaded\n",
                           "  probe: data library with its folder loaded\n",
                           "  runner: window created 932x685\n",
                           "  runner: message loop finished, exiting\n"};
    std::size_t at = 0;
    for (const char *line : lines) {
        const auto found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

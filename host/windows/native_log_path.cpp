/*
 * Builds the native log's location from the roaming application-data folder and the executable's
 * company and product version strings, creating the folders on the way. The path for this process
 * is computed once, on first use.
 */
#include "native_log_path.h"

#include "utf8.h"
#include "version_info.h"
#include "windows_platform_services.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <system_error>

namespace nimbra::host::win {

namespace {

std::filesystem::path roamingAppData() {
    PWSTR folder = nullptr;
    std::filesystem::path path;
    // The buffer is freed on every path, and CoTaskMemFree on null does nothing, so a failed
    // lookup is covered too.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)) && folder) path = folder;
    CoTaskMemFree(folder);
    return path;
}

}  // namespace

std::filesystem::path nativeLogPathFor(const std::wstring &executable) {
    const std::filesystem::path base = roamingAppData();
    if (base.empty()) return {};
    const auto company = versionString(executable, L"CompanyName");
    const auto product = versionString(executable, L"ProductName");
    if (!company || !product) return {};
    const std::filesystem::path folder = base / widen(*company) / widen(*product);
    // A folder that cannot be made leaves appends failing quietly, as an unwritable file does.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / kNativeLogFileName;
}

const std::filesystem::path &processNativeLogPath() {
    // As a function-local static it is computed once, thread-safely, and an empty result stays
    // empty for the life of the process.
    static const std::filesystem::path path = nativeLogPathFor(ownExecutablePathW());
    return path;
}

}  // namespace nimbra::host::win

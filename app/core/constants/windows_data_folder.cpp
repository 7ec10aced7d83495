/*
 * Finds and creates the per-user data folder on Windows without using Qt.
 */
#include "core/constants/windows_data_folder.h"

#if defined(_WIN32)

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <system_error>

namespace nimbra {

std::wstring windowsUserDataFolder() {
    PWSTR local = nullptr;
    // The pointer is freed on the failure path too; CoTaskMemFree accepts a null pointer.
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) || !local) {
        CoTaskMemFree(local);
        return {};
    }
    const std::filesystem::path folder = std::filesystem::path(local) / L"Nimbra" / L"Nimbra VPN";
    CoTaskMemFree(local);
    std::error_code error;
    // The error_code overloads do not throw; a folder that already exists counts as success, and
    // anything that is not a directory afterwards yields empty.
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder, error)) return {};
    return folder.wstring();
}

}  // namespace nimbra

#endif

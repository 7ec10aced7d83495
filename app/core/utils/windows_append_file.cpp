/*
 * Appends a byte buffer to a file, opening a reparse point itself rather than its target, and
 * writes nothing when the opened object is a reparse point or a directory.
 */
#include "core/utils/windows_append_file.h"

#if defined(_WIN32)

#include <windows.h>

#include <algorithm>

namespace nimbra {

bool appendToFileNotFollowingLinks(const std::wstring &path, std::string_view bytes) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it points at.
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool written = GetFileInformationByHandle(file, &info) &&
                   !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    while (written && !bytes.empty()) {
        DWORD count = 0;
        // At most 1 GiB goes out per call so the size fits a DWORD; a write that reports zero
        // bytes ends the loop as a failure.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        written = WriteFile(file, bytes.data(), chunk, &count, nullptr) && count > 0;
        bytes.remove_prefix(count);
    }
    CloseHandle(file);
    return written;
}

}  // namespace nimbra

#endif

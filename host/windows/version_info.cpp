/*
 * Reads one named string from a file's version resource. It loads the whole resource, lists its
 * language/code-page pairs, and tries the matching StringFileInfo key for each pair in turn.
 */
#include "version_info.h"

#include "common/nimbra_platform_handler.h"
#include "utf8.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace nimbra::host::win {

std::optional<std::string> versionString(const std::wstring &file, std::wstring_view name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation *translations = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations), &bytes) ||
        !translations)
        return std::nullopt;
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
        wchar_t prefix[32];
        std::swprintf(prefix, 32, L"\\StringFileInfo\\%04x%04x\\", translations[i].language, translations[i].codePage);
        const std::wstring key = prefix + std::wstring(name);
        wchar_t *text = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void **>(&text), &length) || !text ||
            length == 0)
            continue;
        // The reported length can include the terminating null, so trailing nulls are dropped
        // before conversion. A value that is blank after trimming falls through to the next pair.
        std::wstring_view value(text, length);
        while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
        std::string trimmed = trimName(narrow(value));
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

}  // namespace nimbra::host::win

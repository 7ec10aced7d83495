#pragma once

#include <filesystem>
#include <string>

namespace nimbra::host::win {

inline constexpr wchar_t kNativeLogFileName[] = L"windows_native.log";

// Where the native log of the program `executable` lives: the roaming application-data
// folder \ its version resource's CompanyName \ ProductName \ "windows_native.log", the
// two folders created when missing. Empty (logging off) when the known folder cannot be
// found or either version string is missing.
std::filesystem::path nativeLogPathFor(const std::wstring &executable);

// The same for this process's executable, computed on first use and kept.
const std::filesystem::path &processNativeLogPath();

}  // namespace nimbra::host::win

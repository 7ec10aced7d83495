#pragma once

#include "common/platform_services.h"

#include <string>
#include <string_view>

namespace nimbra::host::win {

// The platform channel's operating-system side on Windows: Toolhelp process snapshots,
// version resources, final path names, shell icons encoded as PNG by GDI+, the common
// item dialogs and WinINet's per-connection proxy options. The dialogs and icons need
// COM initialised on the calling (UI) thread.
class WindowsPlatformServices final : public PlatformServices {
public:
    std::string nativeLogTail(std::size_t maxBytes) override;
    std::vector<RunningProgram> runningPrograms() override;
    std::string ownExecutablePath() override;
    std::string pathKey(const std::string &path) override;
    int compareNames(const std::string &a, const std::string &b) override;
    std::optional<std::string> describedName(const std::string &path) override;
    std::optional<std::string> resolvePath(const std::string &path) override;
    std::optional<std::string> iconPngBase64(const std::string &path) override;
    std::optional<std::string> pickExecutable() override;
    std::optional<std::string> pickSavePath(const std::optional<std::string> &suggestedFileName) override;
    bool setSystemProxy(const std::string &server, const std::string &bypass) override;
    std::optional<ProxySettings> readProxySettings() override;
    bool writeProxySettings(const ProxySettings &settings) override;
    std::string processIdentity() override;
    bool processRunning(const std::string &identity) override;
};

// GetFinalPathNameByHandleW's result as users write it: "\\?\UNC\server\share\x"
// becomes "\\server\share\x" and "\\?\C:\x" becomes "C:\x"; anything else is unchanged.
std::wstring stripFinalPathPrefix(std::wstring_view path);

// Unicode-aware lower-casing, as Windows compares file names.
std::wstring lowerPath(std::wstring_view path);

// The lower-cased Windows directory followed by a backslash ("c:\windows\" when it
// cannot be read); a program below it counts as part of the system.
std::wstring systemProgramPrefix();

// The full path of this process's executable.
std::wstring ownExecutablePathW();

}  // namespace nimbra::host::win

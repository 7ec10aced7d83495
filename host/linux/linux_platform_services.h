#pragma once

#include "common/platform_services.h"
#include "desktop_entries.h"

#include <QCollator>

#include <filesystem>
#include <optional>

namespace nimbra::host {

// The platform services of a Linux desktop without a GUI: processes from /proc, names
// from the desktop's application entries, the proxy through GNOME's settings (GIO).
// Icons and dialogs answer none; LinuxDesktopPlatformServices adds them.
//
//   NativeLog::setProcessPath(linuxNativeLogPath());
//   NimbraPlatformHandler handler(std::make_shared<LinuxPlatformServices>());
class LinuxPlatformServices : public PlatformServices {
public:
    LinuxPlatformServices() = default;

    std::string nativeLogTail(std::size_t maxBytes) override;

    std::vector<RunningProgram> runningPrograms() override;
    std::string ownExecutablePath() override;
    std::string pathKey(const std::string &path) override;
    // By the collation of QLocale(), which follows the client's language.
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

protected:
    // The desktop entry that launches the executable at `path`, from the process's index.
    std::optional<DesktopEntry> desktopEntry(const std::string &path) const;

private:
    // Made again when the language changes; opening a collator for every pair is slow.
    std::optional<QCollator> collator_;
};

// Whether an executable belongs to the operating system: everything under /usr (the
// distribution's packages) except /usr/local (the administrator's own), and the root
// folders /bin, /sbin and /lib* that merged-/usr systems link into /usr. /opt, home
// folders and the rest are the user's programs.
bool isSystemExecutablePath(const std::string &path);

// The executable a /proc/<pid>/exe link names; none when it cannot be read (kernel
// threads, other users' processes, zombies). `procDir` is "/proc/<pid>".
std::optional<std::string> processExecutable(const std::string &procDir);

// "<data home>/Nimbra/Nimbra VPN/windows_native.log" with its folders created; the
// data home is $XDG_DATA_HOME, else ~/.local/share. Empty when there is no home or the
// folders cannot be made, which turns the log off.
std::filesystem::path linuxNativeLogPath();

}  // namespace nimbra::host

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::host {

using ProxySettings = std::map<std::string, std::string>;

// A running program as the platform reports it.
struct RunningProgram {
    std::string path;  // full path of its executable, UTF-8
    bool isSystem = false;
};

// What the platform channel's handler needs from the operating system. One
// implementation per platform (host/windows, host/linux); texts are UTF-8. Everything
// runs on the UI thread, one call at a time.
class PlatformServices {
public:
    virtual ~PlatformServices() = default;

    // The tail of the host's native log (NativeLog::readTail).
    virtual std::string nativeLogTail(std::size_t maxBytes) = 0;

    // Every running program with a readable executable path, in any order, duplicates
    // and the host itself included; the handler filters and sorts.
    virtual std::vector<RunningProgram> runningPrograms() = 0;
    // The host's own executable, to leave it out of the list.
    virtual std::string ownExecutablePath() = 0;
    // The key under which two paths are the same program: lower-cased on Windows, whose
    // file names ignore case; the path itself on Linux.
    virtual std::string pathKey(const std::string &path) = 0;
    // How two program names sort for display: negative, zero or positive as `a` goes
    // before, with or after `b`, ignoring letter case in every script, by the rules of
    // the user's language.
    virtual int compareNames(const std::string &a, const std::string &b) = 0;
    // The program's own description of itself (Windows: the version resource's
    // FileDescription; Linux: the Name of its desktop entry), or none.
    virtual std::optional<std::string> describedName(const std::string &path) = 0;
    // The final, normalised path of an existing file, or none.
    virtual std::optional<std::string> resolvePath(const std::string &path) = 0;
    // The file's icon as a PNG in standard Base64 on one line, or none.
    virtual std::optional<std::string> iconPngBase64(const std::string &path) = 0;

    // Modal dialogs owned by the active window; none when cancelled.
    virtual std::optional<std::string> pickExecutable() = 0;
    virtual std::optional<std::string> pickSavePath(const std::optional<std::string> &suggestedFileName) = 0;

    // The system proxy of the default connection: manual with `server` ("host:port") and
    // the semicolon-separated bypass list. False when the system refused.
    virtual bool setSystemProxy(const std::string &server, const std::string &bypass) = 0;
    // The desktop's own proxy settings, so that they can be put back: every setting that
    // setSystemProxy changes and the automatic configuration (PAC address, detection), as
    // named texts; a name that is absent holds the system's default. None when they
    // cannot be read.
    virtual std::optional<ProxySettings> readProxySettings() = 0;
    // Puts back what readProxySettings returned; false when the system refused.
    virtual bool writeProxySettings(const ProxySettings &settings) = 0;

    // A name of this process that no other process, later ones included, has (its id and
    // start time), and whether the process so named still runs.
    virtual std::string processIdentity() = 0;
    virtual bool processRunning(const std::string &identity) = 0;
};

}  // namespace nimbra::host

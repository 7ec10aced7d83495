/*
 * Implements the platform services for Linux without widgets. Running programs come from walking
 * /proc: every numeric entry's exe link goes through processExecutable and is tagged by
 * isSystemExecutablePath. Display names come from the process-wide desktop-entry index, and the
 * proxy calls go through to the GNOME functions. processIdentity and processRunning share a
 * "pid:start time" format read from /proc/<pid>/stat.
 */
#include "linux_platform_services.h"

#include "common/native_log.h"
#include "gnome_proxy.h"

#include <QFile>
#include <QLocale>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace nimbra::host {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be
// cut. The buffer doubles from 256 bytes until the link fits.
std::optional<std::string> readLink(const std::string &link) {
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        // Gives up once the buffer has reached 1 MiB rather than growing without bound.
        if (buffer.size() >= 1 << 20) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

bool startsWith(const std::string &text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Empty names fail, so "self" and other non-process entries in /proc are skipped.
bool isAllDigits(const char *name) {
    if (!*name) return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// Field 22 of /proc/<pid>/stat: the clock ticks from boot to the process's start. The
// name in field 2 may hold blanks and parentheses, so counting starts after its last ')'.
std::optional<std::string> processStartTime(const std::string &pid) {
    QFile stat(QString::fromStdString("/proc/" + pid + "/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    // simplified() collapses runs of blanks and drops the trailing newline, so split(' ') yields
    // one field per value.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (the state).
    if (fields.size() < 20 || fields[19].isEmpty()) return std::nullopt;
    return fields[19].toStdString();
}

}  // namespace

bool isSystemExecutablePath(const std::string &path) {
    // "/usr/bin/ls" is a system path; "/usr/local/bin/tool" is not.
    if (startsWith(path, "/usr/")) return !startsWith(path, "/usr/local/");
    for (const std::string_view root : {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"}) {
        if (startsWith(path, root)) return true;
    }
    return false;
}

std::optional<std::string> processExecutable(const std::string &procDir) {
    const std::string link = procDir + "/exe";
    auto target = readLink(link);
    // Only an absolute target is accepted.
    if (!target || target->empty() || target->front() != '/') return std::nullopt;
    if (target->size() > kDeletedSuffix.size() &&
        target->compare(target->size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
        // The kernel appends the suffix to an unlinked executable. A file really named
        // so is the same inode as the running image; otherwise the suffix goes.
        struct stat running {}, named {};
        // stat on the link follows it to the running image, so matching device and inode means the
        // name is genuine. "/opt/app/run (deleted)" with no such file becomes "/opt/app/run".
        const bool same = ::stat(link.c_str(), &running) == 0 && ::stat(target->c_str(), &named) == 0 &&
                          running.st_dev == named.st_dev && running.st_ino == named.st_ino;
        if (!same) target->resize(target->size() - kDeletedSuffix.size());
    }
    return target;
}

std::filesystem::path linuxNativeLogPath() {
    std::filesystem::path base;
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
    if (dataHome && dataHome[0] == '/') {
        base = dataHome;
    } else {
        std::filesystem::path home;
        if (const char *env = std::getenv("HOME"); env && env[0] == '/') {
            home = env;
        } else if (const passwd *user = ::getpwuid(::getuid()); user && user->pw_dir && user->pw_dir[0] == '/') {
            home = user->pw_dir;
        }
        if (home.empty()) return {};
        base = home / ".local" / "share";
    }
    const std::filesystem::path folder = base / "Nimbra" / "Nimbra VPN";
    std::error_code ec;
    // The error_code overloads report failure instead of throwing; an empty path is returned on
    // any error.
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return {};
    return folder / "windows_native.log";
}

std::string LinuxPlatformServices::nativeLogTail(std::size_t maxBytes) {
    return NativeLog::process().readTail(maxBytes);
}

std::vector<RunningProgram> LinuxPlatformServices::runningPrograms() {
    std::vector<RunningProgram> programs;
    // The unique_ptr closes the directory on every return path.
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return programs;
    while (const dirent *entry = ::readdir(proc.get())) {
        if (!isAllDigits(entry->d_name)) continue;
        const auto path = processExecutable(std::string("/proc/") + entry->d_name);
        if (!path) continue;
        programs.push_back({*path, isSystemExecutablePath(*path)});
    }
    return programs;
}

std::string LinuxPlatformServices::ownExecutablePath() {
    // Empty when /proc/self/exe cannot be read.
    return processExecutable("/proc/self").value_or(std::string());
}

// Linux paths are case-sensitive, so the path itself is its key.
std::string LinuxPlatformServices::pathKey(const std::string &path) { return path; }

int LinuxPlatformServices::compareNames(const std::string &a, const std::string &b) {
    const QLocale language;
    // The collator is rebuilt only when the default locale differs from the one it was made for.
    if (!collator_ || collator_->locale() != language) {
        collator_.emplace(language);
        collator_->setCaseSensitivity(Qt::CaseInsensitive);
    }
    return collator_->compare(QString::fromStdString(a), QString::fromStdString(b));
}

std::optional<DesktopEntry> LinuxPlatformServices::desktopEntry(const std::string &path) const {
    return DesktopEntryIndex::process().find(QFile::decodeName(QByteArray::fromStdString(path)));
}

std::optional<std::string> LinuxPlatformServices::describedName(const std::string &path) {
    const auto entry = desktopEntry(path);
    if (!entry) return std::nullopt;
    // QLocale() follows QLocale::setDefault, so the names follow the client's language.
    const QString name = entry->nameFor(QLocale().name());
    if (name.isEmpty()) return std::nullopt;
    return name.toStdString();
}

std::optional<std::string> LinuxPlatformServices::resolvePath(const std::string &path) {
    if (path.empty()) return std::nullopt;
    // With a null buffer realpath allocates the result with malloc, hence std::free. It fails for
    // missing files and resolves every symlink.
    const std::unique_ptr<char, void (*)(void *)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real) return std::nullopt;
    struct stat info {};
    // Directories and other non-regular files resolve to none.
    if (::stat(real.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::string(real.get());
}

// Headless defaults; LinuxDesktopPlatformServices overrides these three.
std::optional<std::string> LinuxPlatformServices::iconPngBase64(const std::string &) { return std::nullopt; }

std::optional<std::string> LinuxPlatformServices::pickExecutable() { return std::nullopt; }

std::optional<std::string> LinuxPlatformServices::pickSavePath(const std::optional<std::string> &) {
    return std::nullopt;
}

bool LinuxPlatformServices::setSystemProxy(const std::string &server, const std::string &bypass) {
    return setGnomeProxy(server, bypass);
}

std::optional<ProxySettings> LinuxPlatformServices::readProxySettings() { return readGnomeProxy(); }

bool LinuxPlatformServices::writeProxySettings(const ProxySettings &settings) { return writeGnomeProxy(settings); }

std::string LinuxPlatformServices::processIdentity() {
    const std::string pid = std::to_string(::getpid());
    // A process with pid 4242 gives "4242:" and its start ticks; when the stat file cannot be
    // read, the start time is "0".
    return pid + ':' + processStartTime(pid).value_or("0");
}

bool LinuxPlatformServices::processRunning(const std::string &identity) {
    const auto colon = identity.find(':');
    // A missing colon or an empty pid cannot name a process.
    if (colon == std::string::npos || colon == 0) return false;
    const std::string pid = identity.substr(0, colon);
    // Keeps the pid to digits before it becomes part of a /proc path.
    if (!isAllDigits(pid.c_str())) return false;
    // A process id comes round again; with its start time it names one process only.
    const std::optional<std::string> started = processStartTime(pid);
    return started && *started == identity.substr(colon + 1);
}

}  // namespace nimbra::host

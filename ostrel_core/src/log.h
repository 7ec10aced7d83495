#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::ostrel {

enum class Level { Trace, Debug, Info, Warn, Error };

// A log file that moves to "<name>.1" (replacing the one before) when it is started and
// whenever a line would take it past its cap, so the two stay under twice that. The
// user's alone (0600). Not thread-safe: the Log holds its mutex.
class RotatingLogFile {
public:
    void start(const std::filesystem::path &path);
    void writeLine(std::string_view line, std::uintmax_t maxBytes);

private:
    std::filesystem::path path_;
    std::ofstream stream_;
};

// The core's log: lines at or above the configured level (the configuration's
// "log.level") go to the in-memory history, whose last kLogHistory lines the `log` command
// reads, and to singbox.log; errors also go to stderr.log. Each file rotates at
// kMaxFileBytes and when a setup opens it (RotatingLogFile). Thread-safe.
class Log {
public:
    static constexpr std::size_t kLogHistory = 2000;
    static constexpr std::uintmax_t kMaxFileBytes = 10 * 1024 * 1024;

    static Log &instance();

    void openFiles(const std::filesystem::path &directory);
    // "trace", "debug", "info", "warn", "error", "fatal", "panic"; unknown texts keep the level.
    void setLevel(std::string_view level);
    void setFileEnabled(bool enabled);
    void write(Level level, std::string_view message);
    std::vector<std::string> recent() const;

private:
    Log() = default;

    mutable std::mutex mutex_;
    std::deque<std::pair<Level, std::string>> history_;
    RotatingLogFile file_;
    RotatingLogFile errors_;
    Level fileLevel_ = Level::Debug;
    bool fileEnabled_ = true;
};

inline void logTrace(std::string_view m) { Log::instance().write(Level::Trace, m); }
inline void logDebug(std::string_view m) { Log::instance().write(Level::Debug, m); }
inline void logInfo(std::string_view m) { Log::instance().write(Level::Info, m); }
inline void logWarn(std::string_view m) { Log::instance().write(Level::Warn, m); }
inline void logError(std::string_view m) { Log::instance().write(Level::Error, m); }

// Secrets never reach a log line in clear: a link keeps its scheme, host, port and name
// but not its user part or query; a JSON text (a configuration, or a JSON outbound given
// where a link goes) has its credential members masked and the links inside it too.
std::string maskLink(std::string_view link);
std::string maskJson(std::string_view text);

}  // namespace nimbra::ostrel

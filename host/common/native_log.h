#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::host {

// The host's own small log file. Lines are "YYYY-MM-DD hh:mm:ss.mmm  text"; a file grown
// beyond 1 MiB is deleted before the next line, so it starts again. One process-wide
// mutex serialises writers and readers. An empty path turns logging off.
class NativeLog {
public:
    static constexpr std::uintmax_t kMaxSize = 1048576;
    // What the platform channel's "get_native_log" passes.
    static constexpr std::size_t kChannelTailBytes = 524288;

    explicit NativeLog(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path &path() const { return path_; }
    void appendLine(std::string_view text) const;
    // The whole file when it is at most maxBytes, else a "(truncated: ...)" note and its
    // last maxBytes bytes; a note in parentheses when there is no path, file or content.
    std::string readTail(std::size_t maxBytes) const;

    // The process's log, set once at start by the platform's host; empty until then.
    static NativeLog &process();
    static void setProcessPath(std::filesystem::path path);

private:
    std::filesystem::path path_;
};

// The local time as "%04d-%02d-%02d %02d:%02d:%02d.%03d".
std::string nativeLogTimestamp();

}  // namespace nimbra::host

/*
 * Writes and reads the host's log file under one function-local mutex shared by every NativeLog,
 * so appends, tail reads and a change of the process path never interleave. The process-wide
 * instance starts with an empty path, which makes appendLine do nothing and readTail return a
 * note, until setProcessPath installs a file.
 */
#include "native_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

namespace nimbra::host {

namespace {

std::mutex &logMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string nativeLogTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Milliseconds within the second: 1700000000123 ms since the epoch gives 123, printed as
    // ".123".
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char buf[96];  // room for any int the compiler can imagine in each field
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return buf;
}

void NativeLog::appendLine(std::string_view text) const {
    if (path_.empty()) return;
    // The stamp is taken before the lock, so waiting for another writer does not shift it.
    const std::string stamp = nativeLogTimestamp();
    std::lock_guard lock(logMutex());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    // Rollover: a file of 1,048,577 bytes is deleted and the append below creates a new one. A
    // missing file makes file_size fail, which skips the removal.
    if (!ec && size > kMaxSize) std::filesystem::remove(path_, ec);
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    if (!out) return;
    out << stamp << "  " << text << '\n';
}

std::string NativeLog::readTail(std::size_t maxBytes) const {
    if (path_.empty()) return "(native log path could not be resolved)";
    std::lock_guard lock(logMutex());
    std::ifstream in(path_, std::ios::binary);
    if (!in) return "(windows_native.log not found)";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return "(windows_native.log is empty)";
    if (static_cast<std::uintmax_t>(size) <= maxBytes) {
        std::string content(static_cast<std::size_t>(size), '\0');
        in.seekg(0);
        in.read(content.data(), size);
        content.resize(static_cast<std::size_t>(in.gcount()));
        return content;
    }
    std::string tail(maxBytes, '\0');
    // With maxBytes 524288 and a 2,000,000-byte file, reading starts at 1,475,712 and the note
    // reads "last 512 KB of 1953 KB", both sizes rounded down.
    in.seekg(size - static_cast<std::streamoff>(maxBytes));
    in.read(tail.data(), static_cast<std::streamsize>(maxBytes));
    tail.resize(static_cast<std::size_t>(in.gcount()));
    return "(truncated: last " + std::to_string(tail.size() / 1024) + " KB of " +
           std::to_string(static_cast<std::uintmax_t>(size) / 1024) + " KB)\n" + tail;
}

NativeLog &NativeLog::process() {
    static NativeLog log{std::filesystem::path()};
    return log;
}

// Takes the shared mutex so that no append or read sees the path while it is being replaced.
void NativeLog::setProcessPath(std::filesystem::path path) {
    std::lock_guard lock(logMutex());
    process().path_ = std::move(path);
}

}  // namespace nimbra::host

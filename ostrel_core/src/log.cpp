#include "log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace nimbra::ostrel {

namespace {

const char *levelName(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// Members that carry credentials, in any outbound, inbound or section of a configuration
// (hysteria's "obfs" is its obfuscation password).
bool isSecretKey(const std::string &key) {
    static const char *const secrets[] = {"password",   "uuid",       "private_key", "private_key_passphrase", "pre_shared_key",
                                          "psk",        "secret",     "auth",        "auth_str",               "obfs",
                                          "obfs_password", "username", "user",       "key",                    "token",
                                          "clashApiToken", "bearer",  "public_key",  "short_id",               "userkey"};
    for (const char *name : secrets) {
        if (key == name) return true;
    }
    return false;
}

// HTTP headers that carry credentials (transport, outbound and DNS server "headers"); header
// names are case-insensitive.
bool isSecretHeader(const std::string &key) {
    static const char *const headers[] = {"authorization", "proxy-authorization"};
    for (const char *name : headers) {
        if (key.size() == std::strlen(name) &&
            std::equal(key.begin(), key.end(), name, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            return true;
        }
    }
    return false;
}

void maskValue(nlohmann::ordered_json &value) {
    if (value.is_object()) {
        for (auto &[key, member] : value.items()) {
            if (isSecretKey(key) && member.is_string()) member = "***";
            else if (isSecretHeader(key) && (member.is_string() || member.is_array())) member = "***";  // a value or a list of them
            else maskValue(member);
        }
    } else if (value.is_array()) {
        for (auto &item : value) maskValue(item);
    } else if (value.is_string()) {
        value = maskLink(value.get<std::string>());
    }
}

}  // namespace

Log &Log::instance() {
    static Log *log = new Log();  // outlives every thread that may still log at exit
    return *log;
}

void RotatingLogFile::start(const std::filesystem::path &path) {
    namespace fs = std::filesystem;
    stream_.close();
    path_ = path;
    fs::path older = path;
    older += ".1";
    std::error_code ignored;
    fs::remove(older, ignored);
    // When the move fails (a reader holds the file on Windows) the file starts over.
    fs::rename(path, older, ignored);
    stream_.open(path, std::ios::out | std::ios::trunc);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ignored);
}

void RotatingLogFile::writeLine(std::string_view line, std::uintmax_t maxBytes) {
    if (!stream_.is_open()) return;
    // The file's own position counts what reached it (a line ends in "\r\n" on Windows).
    const std::streamoff written = stream_.tellp();
    if (written > 0 && static_cast<std::uintmax_t>(written) + line.size() + 2 > maxBytes) start(path_);
    stream_ << line << '\n';
    stream_.flush();
}

void Log::openFiles(const std::filesystem::path &directory) {
    std::lock_guard lock(mutex_);
    file_.start(directory / "singbox.log");
    errors_.start(directory / "stderr.log");
}

void Log::setLevel(std::string_view level) {
    std::lock_guard lock(mutex_);
    if (level == "trace") fileLevel_ = Level::Trace;
    else if (level == "debug") fileLevel_ = Level::Debug;
    else if (level == "info") fileLevel_ = Level::Info;
    else if (level == "warn") fileLevel_ = Level::Warn;
    else if (level == "error" || level == "fatal" || level == "panic") fileLevel_ = Level::Error;
}

void Log::setFileEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    fileEnabled_ = enabled;
}

void Log::write(Level level, std::string_view message) {
    std::string line = timestamp() + " " + levelName(level) + " ";
    line.append(message);
    std::lock_guard lock(mutex_);
    if (fileEnabled_ && level >= fileLevel_) file_.writeLine(line, kMaxFileBytes);
    if (level == Level::Error) errors_.writeLine(line, kMaxFileBytes);
    // Lines below the level would only push the ones the `log` command shows out of the history.
    if (level < fileLevel_) return;
    history_.push_back({level, std::move(line)});
    if (history_.size() > kLogHistory) history_.pop_front();
}

std::vector<std::string> Log::recent() const {
    std::lock_guard lock(mutex_);
    // Lines kept before a configuration raised the level stay out too.
    std::vector<std::string> lines;
    for (const auto &[level, line] : history_) {
        if (level >= fileLevel_) lines.push_back(line);
    }
    return lines;
}

std::string maskLink(std::string_view link) {
    // A JSON outbound (as JSON subscriptions deliver servers) or a list of links in JSON.
    const std::size_t first = link.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && (link[first] == '{' || link[first] == '[')) {
        auto value = nlohmann::ordered_json::parse(link, nullptr, false);
        if (!value.is_discarded()) {
            maskValue(value);
            return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        // Half an object may still hold a password; a "[RU] Moscow" name is no JSON at all.
        if (link[first] == '{') return "(unreadable JSON, " + std::to_string(link.size()) + " bytes)";
    }
    const std::size_t scheme = link.find("://");
    if (scheme == std::string_view::npos) return std::string(link);
    std::string_view rest = link.substr(scheme + 3);
    std::string fragment;
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    std::string out(link.substr(0, scheme + 3));
    const std::size_t at = rest.rfind('@', rest.find_first_of("/?"));
    if (at != std::string_view::npos) {
        out += "***@";
        rest = rest.substr(at + 1);
    } else if (link.substr(0, scheme) == "vmess" || link.substr(0, scheme) == "ss") {
        // Base64 bodies carry the credentials inside; show none of it.
        return out + "***" + fragment;
    }
    const std::size_t query = rest.find('?');
    out.append(rest.substr(0, query));
    if (query != std::string_view::npos) out += "?***";
    return out + fragment;
}

std::string maskJson(std::string_view text) {
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return "(unreadable JSON, " + std::to_string(text.size()) + " bytes)";
    maskValue(value);
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nimbra::ostrel

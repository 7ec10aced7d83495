/*
 * Keeps the user's system proxy settings in a JSON record file while the client's proxy is in
 * place. set reads the desktop's settings and stores them with the calling process's identity
 * before changing anything, then stores the record again with what it read back after the change.
 * restore loads the record and writes the previous settings back only when the current ones still
 * equal the applied ones and the owner is this process or no longer runs. The file is the only
 * state shared between the two calls, and store replaces it by rename.
 */
#include "system_proxy_keeper.h"

#include "native_log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <system_error>

namespace nimbra::host {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;

nlohmann::json settingsJson(const ProxySettings &settings) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[name, value] : settings) object[name] = value;
    return object;
}

std::optional<ProxySettings> settingsOf(const nlohmann::json &object) {
    if (!object.is_object()) return std::nullopt;
    ProxySettings settings;
    for (const auto &[name, value] : object.items()) {
        // One non-string value rejects the whole object: {"a":1} gives none, while {} gives empty
        // settings.
        if (!value.is_string()) return std::nullopt;
        settings.emplace(name, value.get<std::string>());
    }
    return settings;
}

std::optional<SavedProxySettings> load(const fs::path &file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    // A missing file makes file_size fail; a record over 1 MiB is refused before it is read.
    if (error || size > kMaxRecordBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeSavedProxySettings(text);
}

// Written beside and renamed over, so a crash leaves the old record or the new one.
bool store(const fs::path &file, const SavedProxySettings &saved) {
    std::error_code error;
    fs::path temporary = file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << encodeSavedProxySettings(saved);
        out.flush();
        if (!out) return false;
    }
    // A permissions failure does not fail the store, because the rename below resets error when it
    // succeeds.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
    fs::rename(temporary, file, error);
    if (error) {
        // Some runtimes refuse to rename over an existing file.
        fs::remove(file, error);
        fs::rename(temporary, file, error);
    }
    // When both renames fail, the temporary file is removed and false is returned.
    if (error) fs::remove(temporary, error);
    return !error;
}

void note(const std::string &text) { NativeLog::process().appendLine("proxy: " + text); }

std::string utf8Of(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

fs::path pathFromUtf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string encodeSavedProxySettings(const SavedProxySettings &saved) {
    nlohmann::json record = {{"owner", saved.owner}, {"previous", settingsJson(saved.previous)}};
    if (saved.applied) record["applied"] = settingsJson(*saved.applied);
    // The record is indented by two spaces, and invalid UTF-8 in a setting is replaced instead of
    // making dump throw.
    return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SavedProxySettings> decodeSavedProxySettings(std::string_view text) {
    // Parsing without exceptions yields a discarded value for bad text, which then fails the
    // object check below.
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    const auto owner = record.find("owner");
    const auto previous = record.find("previous");
    if (owner == record.end() || !owner->is_string() || previous == record.end()) return std::nullopt;
    SavedProxySettings saved;
    saved.owner = owner->get<std::string>();
    auto settings = settingsOf(*previous);
    if (!settings) return std::nullopt;
    saved.previous = std::move(*settings);
    if (const auto applied = record.find("applied"); applied != record.end()) {
        // An "applied" member that is present but is not an object of texts rejects the whole
        // record.
        saved.applied = settingsOf(*applied);
        if (!saved.applied) return std::nullopt;
    }
    return saved;
}

std::optional<std::string> SystemProxyKeeper::set(const fs::path &file, const std::string &server, const std::string &bypass) {
    std::error_code error;
    std::optional<SavedProxySettings> saved;
    if (fs::exists(file, error)) {
        // Settings saved by a run that never put them back: still the user's.
        saved = load(file);
        if (!saved) note("the saved settings in " + utf8Of(file) + " are unreadable; saving the current ones");
    }
    // The settings are read fresh only when no readable record exists, so a second set never saves
    // the client's own proxy as the user's.
    if (!saved) {
        auto previous = services_.readProxySettings();
        if (!previous) return "The system proxy settings cannot be read";
        saved = SavedProxySettings{{}, std::move(*previous), std::nullopt};
    }
    saved->owner = services_.processIdentity();
    // applied is cleared before the first store. A crash before the read-back therefore leaves a
    // record without it, and restore then leaves the current settings as they are.
    saved->applied.reset();
    // Saved before the first change: a crash from here on still finds them.
    if (!store(file, *saved)) return "The system proxy settings cannot be saved to " + utf8Of(file);
    if (!services_.setSystemProxy(server, bypass)) {
        // Part of ours may have gone in before the refusal.
        services_.writeProxySettings(saved->previous);
        // After the refusal the record is deleted, including any settings carried over from an
        // earlier run.
        fs::remove(file, error);
        return "InternetSetOption failed";
    }
    // If this read fails, applied stays none and the record is not rewritten.
    saved->applied = services_.readProxySettings();
    if (saved->applied && !store(file, *saved)) note("what was set could not be recorded in " + utf8Of(file));
    return std::nullopt;
}

std::optional<std::string> SystemProxyKeeper::restore(const fs::path &file) {
    std::error_code error;
    if (!fs::exists(file, error)) return std::nullopt;
    const std::optional<SavedProxySettings> saved = load(file);
    if (!saved) {
        fs::remove(file, error);
        return "The saved system proxy settings are unreadable";
    }
    // A record from this process, or from one that no longer runs, is restored. A record from
    // another running process keeps both the file and the current settings.
    if (saved->owner != services_.processIdentity() && services_.processRunning(saved->owner)) {
        note("the proxy belongs to another running client; left as it is");
        return std::nullopt;
    }
    const std::optional<ProxySettings> current = services_.readProxySettings();
    if (!current) return "The system proxy settings cannot be read";
    if (saved->applied && *current == *saved->applied) {
        // A failed write returns before the file is removed, so a later restore can try again.
        if (!services_.writeProxySettings(saved->previous)) return "InternetSetOption failed";
        note("the user's own settings are back");
    } else {
        note("the settings changed since they were set; left as they are");
    }
    fs::remove(file, error);
    return std::nullopt;
}

}  // namespace nimbra::host

#pragma once

#include "platform_services.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::host {

// What the client owes the desktop while its proxy is in place: the settings it found,
// what it put there, and the process that did. Kept in a file of the data folder, so that
// the next start after a crash can put the user's settings back.
struct SavedProxySettings {
    std::string owner;                     // PlatformServices::processIdentity() of the setter
    ProxySettings previous;                // the desktop's settings before the first change
    std::optional<ProxySettings> applied;  // read back once ours were in

    bool operator==(const SavedProxySettings &) const = default;
};

// A JSON object; decoding answers none for anything that is not such a record.
std::string encodeSavedProxySettings(const SavedProxySettings &saved);
std::optional<SavedProxySettings> decodeSavedProxySettings(std::string_view text);

// The steps behind "set_system_proxy" and "clear_system_proxy": the system proxy belongs
// to the user, so ours goes in only over saved settings and leaves by putting them back.
// Each step returns an error text, or none.
class SystemProxyKeeper {
public:
    explicit SystemProxyKeeper(PlatformServices &services) : services_(services) {}

    // Saves the desktop's settings into `file` before the first change (a file already
    // there keeps the settings it holds), then puts ours in.
    std::optional<std::string> set(const std::filesystem::path &file, const std::string &server, const std::string &bypass);
    // Puts the saved settings back and forgets them. The desktop's current settings stay
    // when they are no longer the ones we set (the user changed them since) or when the
    // process that set them still runs (another client's connection). Nothing saved,
    // nothing to do.
    std::optional<std::string> restore(const std::filesystem::path &file);

private:
    PlatformServices &services_;
};

// A UTF-8 path from the platform channel as the file system's own.
std::filesystem::path pathFromUtf8(std::string_view text);

}  // namespace nimbra::host

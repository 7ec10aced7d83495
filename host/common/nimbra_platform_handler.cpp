/*
 * Answers the platform channel's method calls. handle matches the method name and passes the call
 * to a helper that checks the argument map, asks PlatformServices for the system's answer and
 * wraps it in a MethodResult; JSON texts are built by hand through appendJsonString. Display names
 * and icons are cached in maps keyed by pathKey, so two spellings that the platform treats as one
 * path are looked up once. The proxy methods only pull out their arguments and leave the order of
 * saving, setting and restoring to a SystemProxyKeeper made for each call.
 */
#include "nimbra_platform_handler.h"

#include "json_text.h"
#include "native_log.h"
#include "system_proxy_keeper.h"

#include <algorithm>
#include <set>

namespace nimbra::host {

namespace {

const EncodableMap *argumentMap(const EncodableValue &arguments) { return arguments.getIf<EncodableMap>(); }

// Looks the key up as a string EncodableValue and returns null when it is absent, so callers can
// tell a missing member from one of the wrong type.
const EncodableValue *member(const EncodableMap &map, const char *key) {
    const auto it = map.find(EncodableValue(std::string(key)));
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string trimName(const std::string &text) {
    const char *blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    // An empty or all-blank text gives an empty name, which displayName then replaces with the
    // file name; "  Foo \r\n" gives "Foo".
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string fileNameWithoutExtension(const std::string &path) {
    const auto slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // The dot > 0 test keeps names that start with a dot whole: "C:\a\b.tar.gz" gives "b.tar" and
    // "/home/u/.app" gives ".app". A path that ends in a slash gives an empty name.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

NimbraPlatformHandler::NimbraPlatformHandler(std::shared_ptr<PlatformServices> services)
    : services_(std::move(services)) {}

MethodResult NimbraPlatformHandler::handle(const MethodCall &call) {
    const std::string &m = call.method;
    if (m == "get_native_log") return MethodResult::success(services_->nativeLogTail(NativeLog::kChannelTailBytes));
    if (m == "get_installed_packages") return MethodResult::success(runningProgramsJson());
    if (m == "pick_executable") {
        const auto chosen = services_->pickExecutable();
        // A cancelled dialog answers success with no value rather than an error.
        if (!chosen) return MethodResult::success();
        const auto resolved = services_->resolvePath(*chosen);
        // When the chosen file cannot be resolved, the path as the dialog gave it is used.
        return MethodResult::success(programObjectJson(resolved ? *resolved : *chosen));
    }
    if (m == "resolve_executable") return resolveExecutable(call.arguments);
    if (m == "get_package_icon") return packageIcon(call.arguments);
    if (m == "pick_save_path") return pickSavePath(call.arguments);
    if (m == "set_system_proxy") return setSystemProxy(call.arguments);
    if (m == "clear_system_proxy") return clearSystemProxy(call.arguments);
    return MethodResult::notImplemented();
}

std::string NimbraPlatformHandler::displayName(const std::string &path) {
    const std::string key = services_->pathKey(path);
    // The first spelling of a path fixes the name for every path with the same key. The fallback
    // file name is cached too, so describedName is asked once per key for the life of the handler.
    if (const auto it = names_.find(key); it != names_.end()) return it->second;
    std::string name;
    if (const auto described = services_->describedName(path)) name = trimName(*described);
    if (name.empty()) name = fileNameWithoutExtension(path);
    names_.emplace(key, name);
    return name;
}

std::string NimbraPlatformHandler::runningProgramsJson() {
    struct Entry {
        std::string path;
        std::string name;
        bool isSystem;
    };
    const std::string own = services_->pathKey(services_->ownExecutablePath());
    std::set<std::string> seen;
    std::vector<Entry> entries;
    for (const RunningProgram &program : services_->runningPrograms()) {
        if (program.path.empty()) continue;
        const std::string key = services_->pathKey(program.path);
        // Skips the host itself and every later entry whose key was already seen, so the first
        // occurrence of a program keeps its isSystem flag.
        if (key == own || !seen.insert(key).second) continue;
        entries.push_back({program.path, displayName(program.path), program.isSystem});
    }
    // stable_sort keeps the platform's order among names that compareNames treats as equal.
    std::stable_sort(entries.begin(), entries.end(),
                     [this](const Entry &a, const Entry &b) { return services_->compareNames(a.name, b.name) < 0; });
    std::string json = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) json += ',';
        // The key "package-name" carries the executable path, which get_package_icon later
        // receives back as packageName.
        json += "{\"package-name\":";
        appendJsonString(json, entries[i].path);
        json += ",\"name\":";
        appendJsonString(json, entries[i].name);
        json += ",\"is-system-app\":";
        json += entries[i].isSystem ? "true" : "false";
        json += '}';
    }
    json += ']';
    return json;
}

std::string NimbraPlatformHandler::programObjectJson(const std::string &path) {
    std::string json = "{\"path\":";
    appendJsonString(json, path);
    json += ",\"name\":";
    appendJsonString(json, displayName(path));
    json += '}';
    return json;
}

MethodResult NimbraPlatformHandler::resolveExecutable(const EncodableValue &arguments) {
    const EncodableMap *map = argumentMap(arguments);
    if (!map) return MethodResult::error("RESOLVE_ERROR", "Missing arguments");
    const EncodableValue *path = member(*map, "path");
    if (!path) return MethodResult::error("RESOLVE_ERROR", "Missing path");
    const std::string *text = path->getIf<std::string>();
    if (!text || text->empty()) return MethodResult::error("RESOLVE_ERROR", "Invalid path");
    const auto resolved = services_->resolvePath(*text);
    // A path that does not resolve to an existing file answers success with no value, not an
    // error.
    if (!resolved) return MethodResult::success();
    return MethodResult::success(programObjectJson(*resolved));
}

MethodResult NimbraPlatformHandler::packageIcon(const EncodableValue &arguments) {
    const EncodableMap *map = argumentMap(arguments);
    if (!map) return MethodResult::error("ICON_ERROR", "Missing arguments");
    const EncodableValue *name = member(*map, "packageName");
    if (!name) return MethodResult::error("ICON_ERROR", "Missing packageName");
    const std::string *path = name->getIf<std::string>();
    if (!path || path->empty()) return MethodResult::error("ICON_ERROR", "Invalid packageName");
    const std::string key = services_->pathKey(*path);
    // Only extracted icons are cached; after a failure or an empty icon, the next call asks the
    // platform again.
    if (const auto it = icons_.find(key); it != icons_.end()) return MethodResult::success(it->second);
    const auto icon = services_->iconPngBase64(*path);
    if (!icon || icon->empty()) return MethodResult::error("ICON_ERROR", "Failed to extract icon");
    icons_.emplace(key, *icon);
    return MethodResult::success(*icon);
}

MethodResult NimbraPlatformHandler::setSystemProxy(const EncodableValue &arguments) {
    const EncodableMap *map = argumentMap(arguments);
    if (!map) return MethodResult::error("PROXY_ERROR", "Missing arguments");
    const EncodableValue *server = member(*map, "server");
    const std::string *serverText = server ? server->getIf<std::string>() : nullptr;
    if (!serverText || serverText->empty()) return MethodResult::error("PROXY_ERROR", "Invalid server");
    std::string bypass;
    if (const EncodableValue *value = member(*map, "bypass")) {
        // A missing or non-string bypass becomes an empty list rather than an error.
        if (const std::string *text = value->getIf<std::string>()) bypass = *text;
    }
    // Where the desktop's own settings wait while ours are in place: without it they
    // could not be put back, so nothing is changed.
    const EncodableValue *file = member(*map, "restore_file");
    const std::string *fileText = file ? file->getIf<std::string>() : nullptr;
    if (!fileText || fileText->empty()) return MethodResult::error("PROXY_ERROR", "Missing restore_file");
    // The keeper holds a reference to *services_ and lives only for this call; everything that
    // links set to a later clear is in the restore file.
    if (const auto failure = SystemProxyKeeper(*services_).set(pathFromUtf8(*fileText), *serverText, bypass))
        return MethodResult::error("PROXY_ERROR", *failure);
    return MethodResult::success(true);
}

MethodResult NimbraPlatformHandler::clearSystemProxy(const EncodableValue &arguments) {
    // Without a file nothing of ours was saved, so there is nothing to undo.
    const EncodableMap *map = argumentMap(arguments);
    // Missing arguments, like a missing file, answer success: clearing reports an error only when
    // a restore is attempted and fails.
    const EncodableValue *file = map ? member(*map, "restore_file") : nullptr;
    const std::string *fileText = file ? file->getIf<std::string>() : nullptr;
    if (!fileText || fileText->empty()) return MethodResult::success(true);
    if (const auto failure = SystemProxyKeeper(*services_).restore(pathFromUtf8(*fileText)))
        return MethodResult::error("PROXY_ERROR", *failure);
    return MethodResult::success(true);
}

MethodResult NimbraPlatformHandler::pickSavePath(const EncodableValue &arguments) {
    std::optional<std::string> suggested;
    if (const EncodableMap *map = argumentMap(arguments)) {
        if (const EncodableValue *name = member(*map, "file_name")) {
            // An empty file_name counts as no suggestion.
            if (const std::string *text = name->getIf<std::string>(); text && !text->empty()) suggested = *text;
        }
    }
    const auto chosen = services_->pickSavePath(suggested);
    if (!chosen) return MethodResult::success();
    return MethodResult::success(*chosen);
}

}  // namespace nimbra::host

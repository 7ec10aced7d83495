#pragma once

#include "platform_codec/encodable_value.h"
#include "platform_services.h"

#include <map>
#include <memory>
#include <string>

namespace nimbra::host {

inline constexpr char kPlatformChannel[] = "ru.nimbra/platform";

// The host's side of "ru.nimbra/platform": checks arguments, answers with the method
// table's values and error codes, builds the JSON texts, and keeps the display-name and
// icon caches for the life of the process. The operating system is reached only through
// PlatformServices.
class NimbraPlatformHandler {
public:
    explicit NimbraPlatformHandler(std::shared_ptr<PlatformServices> services);

    MethodResult handle(const MethodCall &call);

    // The display name: the program's described name trimmed, else its file name without
    // the last extension. Cached by path key.
    std::string displayName(const std::string &path);
    // The "get_installed_packages" JSON array.
    std::string runningProgramsJson();
    // {"path":...,"name":...}
    std::string programObjectJson(const std::string &path);

private:
    MethodResult resolveExecutable(const EncodableValue &arguments);
    MethodResult packageIcon(const EncodableValue &arguments);
    // {"server", "bypass", "restore_file"}: ours in, the desktop's saved in the file.
    MethodResult setSystemProxy(const EncodableValue &arguments);
    // {"restore_file"}: the desktop's own settings back (see SystemProxyKeeper).
    MethodResult clearSystemProxy(const EncodableValue &arguments);
    MethodResult pickSavePath(const EncodableValue &arguments);

    std::shared_ptr<PlatformServices> services_;
    std::map<std::string, std::string> names_;
    std::map<std::string, std::string> icons_;
};

// The file name after the last slash or backslash, without its last extension (a dot at
// the very start is not one).
std::string fileNameWithoutExtension(const std::string &path);
// Blanks, tabs, carriage returns and line feeds removed at both ends.
std::string trimName(const std::string &text);

}  // namespace nimbra::host

/*
 * Converts a split-tunnelling program entry to and from the stored object. Reading requires a
 * non-empty "path" and sets the system-app and user-app flags itself rather than reading them.
 */
#include "core/preferences/installed_package_info.h"

namespace nimbra {

Json InstalledPackageInfo::toJson() const { return Json{{"path", toUtf8(packageName)}, {"name", toUtf8(name)}}; }

std::optional<InstalledPackageInfo> InstalledPackageInfo::fromJson(const Json &json) {
    if (!json.is_object()) return std::nullopt;
    const QString path = jsonString(json, "path").value_or(QString());
    if (path.isEmpty()) return std::nullopt;
    return InstalledPackageInfo{path, jsonString(json, "name").value_or(QString()), false, true};
}

}  // namespace nimbra

#pragma once

#include "domain/json.h"

#include <QString>

#include <optional>

namespace nimbra {

// A program of the split-tunnelling application lists.
struct InstalledPackageInfo {
    QString packageName;  // on the desktop: the full path of the program's executable
    QString name;         // display name
    bool isSystemApp = false;
    bool isUserApp = false;

    bool operator==(const InstalledPackageInfo &) const = default;

    // Only the path and the name are stored: {"path", "name"}.
    Json toJson() const;
    // A stored entry of the user's catalogue: std::nullopt for a non-object or an empty
    // path; a missing "path" or "name" reads as "". Catalogue entries are user apps.
    static std::optional<InstalledPackageInfo> fromJson(const Json &json);
};

}  // namespace nimbra

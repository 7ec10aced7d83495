#pragma once

#include "core/utils/base_directory.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>

namespace nimbra {

class AppAssets;
class Preferences;

// Where the rule-set files live under the base directory, and the index helpers the
// installer, the updater and the category list share.
namespace srs {

inline constexpr char kVersionMarker[] = "2";
inline constexpr char kIndexAsset[] = "assets/srs/geosite_index.json";
inline constexpr char kMetaAsset[] = "assets/srs/geosite_meta.json";
inline constexpr char kStagingFolder[] = "srs_staging";

// Each throws nimbra::Error for an empty base (see pathUnderBase).
inline QString ruleSetDir(const QString &base) { return pathUnderBase(base, QStringLiteral("srs")); }
inline QString liveDir(const QString &base) { return pathUnderBase(base, QStringLiteral("srs/rulessite")); }
inline QString indexFile(const QString &base) { return pathUnderBase(base, QStringLiteral("srs/geosite_index.json")); }
inline QString versionFile(const QString &base) { return pathUnderBase(base, QStringLiteral("srs/.srs_version")); }
inline QString stagingDir(const QString &base) { return pathUnderBase(base, QLatin1String(kStagingFolder)); }

std::filesystem::path toPath(const QString &path);

// The base directory: the "basePath" preference, or the application-support folder
// while the core has not written it yet (never "", which would mean the file-system root).
QCoro::Task<QString> baseDirectory(std::shared_ptr<Preferences> preferences);

// "geosite-<id>.srs" gives <id>; anything else (or an empty id) gives nothing.
std::optional<QString> geoSiteIdOfFileName(const QString &fileName);

// A JSON array of texts, or nothing for any other text.
std::optional<QStringList> decodeIdList(const QByteArray &json);

// The index of the installed files; when it is missing, unreadable or not an array of
// texts, the shipped index; nothing when that fails too.
std::optional<QStringList> readIndex(const QString &base, const AppAssets &assets);
// The same, with an empty list when no index can be read.
QStringList readKnownIds(const QString &base, const AppAssets &assets);

// Lists the live directory and writes the sorted identifiers of its "geosite-" files
// to the index through a temporary file and a rename, so readers never see a partial
// index. Throws nimbra::Error.
void regenerateIndex(const QString &base);

// Moves the staged files into the live directory (replacing), removes the live
// "geosite-" files that the staged set no longer has, regenerates the index and removes
// the staging directory. Returns the number of staged files. When a step fails the
// index is still regenerated from what the live directory holds, so index and files
// agree, and the error is rethrown. Throws nimbra::Error.
int applyStaged(const QString &base, const QString &staging);

}  // namespace srs
}  // namespace nimbra

/*
 * Path and index helpers for the geosite rule sets: the live files sit in srs/rulessite under the
 * base, and geosite_index.json lists their identifiers. readIndex prefers the installed index and
 * falls back to the shipped asset. regenerateIndex rebuilds the index from the live directory
 * through a temporary file and a rename. applyStaged moves an update's staged files into the live
 * directory and deletes stale ones. It regenerates the index both after success and after a
 * failure in that move-and-delete step, so index and files stay in step. File-system error codes
 * become nimbra::Error through fail.
 */
#include "features/srs_files/srs_paths.h"

#include "core/constants/app_paths.h"
#include "domain/error.h"
#include "core/preferences/preferences.h"
#include "core/utils/app_assets.h"
#include "domain/json.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

namespace nimbra::srs {

namespace fs = std::filesystem;

// Converts through UTF-16 so folder names with non-ASCII characters do not pass through a local
// 8-bit code page.
fs::path toPath(const QString &path) { return fs::path(path.toStdU16String()); }

QCoro::Task<QString> baseDirectory(std::shared_ptr<Preferences> preferences) {
    const QString base = co_await preferences->basePath();
    // An unset preference comes back empty, and the data folder replaces it so that no path is
    // built from the file-system root.
    co_return base.isEmpty() ? AppPaths::dataDir() : base;
}

namespace {

QString fromPath(const fs::path &path) { return QString::fromStdU16String(path.u16string()); }

[[noreturn]] void fail(const QString &what, const std::error_code &ec) {
    throw Error(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(ec.message())));
}

}  // namespace

std::optional<QString> geoSiteIdOfFileName(const QString &fileName) {
    static const QString prefix = QStringLiteral("geosite-");
    static const QString suffix = QStringLiteral(".srs");
    if (!fileName.startsWith(prefix) || !fileName.endsWith(suffix)) return std::nullopt;
    // For "geosite-cn.srs", 14 - 8 - 4 = 2 characters starting at index 8 give "cn";
    // "geosite-.srs" gives 0 and so no identifier.
    const qsizetype length = fileName.size() - prefix.size() - suffix.size();
    if (length <= 0) return std::nullopt;
    return fileName.mid(prefix.size(), length);
}

std::optional<QStringList> decodeIdList(const QByteArray &json) {
    // Parsing with exceptions off turns invalid JSON into a discarded value, which then fails
    // is_array.
    const Json array = Json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (!array.is_array()) return std::nullopt;
    QStringList ids;
    ids.reserve(static_cast<qsizetype>(array.size()));
    for (const auto &item : array) {
        // A single non-string element rejects the whole list instead of being skipped.
        if (!item.is_string()) return std::nullopt;
        ids.append(fromUtf8(item.get<std::string>()));
    }
    return ids;
}

std::optional<QStringList> readIndex(const QString &base, const AppAssets &assets) {
    QFile file(indexFile(base));
    if (file.open(QIODevice::ReadOnly)) {
        // An installed index that can be read but does not decode also falls through to the
        // shipped one.
        if (auto ids = decodeIdList(file.readAll())) return ids;
    }
    try {
        return decodeIdList(assets.load(QString::fromLatin1(kIndexAsset)));
    } catch (const Error &) {
        return std::nullopt;
    }
}

QStringList readKnownIds(const QString &base, const AppAssets &assets) { return readIndex(base, assets).value_or(QStringList()); }

void regenerateIndex(const QString &base) {
    QStringList ids;
    std::error_code ec;
    // Iterates with an error code so that listing problems land in ec; the loop stops at the first
    // one, and fail reports it below.
    for (fs::directory_iterator it(toPath(liveDir(base)), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (auto id = geoSiteIdOfFileName(fromPath(it->path().filename()))) ids.append(*id);
    }
    if (ec) fail(QStringLiteral("Unable to list %1").arg(liveDir(base)), ec);
    std::sort(ids.begin(), ids.end());  // QString's operator< is the ordinal comparison

    const QString target = indexFile(base);
    // The temporary file sits beside the index so that one rename swaps in the complete new
    // content.
    const QString temporary = target + QStringLiteral(".tmp");
    {
        QFile file(temporary);
        const QByteArray text = dumpJson(toJsonArray(ids)).toUtf8();
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
            throw Error(QStringLiteral("Unable to write %1: %2").arg(temporary, file.errorString()));
        }
    }
    // fs::rename replaces an existing target file.
    fs::rename(toPath(temporary), toPath(target), ec);
    if (ec) fail(QStringLiteral("Unable to replace %1").arg(target), ec);
}

int applyStaged(const QString &base, const QString &staging) {
    const fs::path live = toPath(liveDir(base));
    // Only regular files inside staging/rulessite count as the new set.
    const fs::path staged = toPath(staging + QStringLiteral("/rulessite"));
    std::error_code ec;
    // The live folder may not exist yet on a first update.
    fs::create_directories(live, ec);
    if (ec) fail(QStringLiteral("Unable to create %1").arg(liveDir(base)), ec);

    std::set<fs::path> names;
    for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) names.insert(it->path().filename());
    }
    if (ec) fail(QStringLiteral("Unable to list the staged files"), ec);

    try {
        // New files first, stale ones after: a failure half-way then loses no category.
        for (const auto &name : names) {
            fs::rename(staged / name, live / name, ec);
            if (ec) fail(QStringLiteral("Unable to move %1 into place").arg(fromPath(name)), ec);
        }
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(live, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path name = it->path().filename();
            // Only "geosite-" files are candidates for removal, so any other file in the live
            // folder stays.
            if (geoSiteIdOfFileName(fromPath(name)) && !names.contains(name)) stale.push_back(it->path());
        }
        if (ec) fail(QStringLiteral("Unable to list %1").arg(liveDir(base)), ec);
        for (const auto &path : stale) {
            fs::remove(path, ec);
            if (ec) fail(QStringLiteral("Unable to remove %1").arg(fromPath(path)), ec);
        }
    } catch (const Error &) {
        // Rebuilds the index from whatever the live folder holds after a partial move or delete;
        // if that also fails, the original error still propagates.
        try {
            regenerateIndex(base);
        } catch (const Error &) {
            // The old index stays in place: it was never removed.
        }
        throw;
    }
    regenerateIndex(base);
    // Staging is removed only on success; after a failure it stays on disk.
    QDir(staging).removeRecursively();
    // Counts the staged names, including those that replaced existing live files.
    return static_cast<int>(names.size());
}

}  // namespace nimbra::srs

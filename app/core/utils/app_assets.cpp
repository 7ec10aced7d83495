/*
 * Maps "assets/..." keys to files under the folder given at construction: list walks the folder
 * into keys, filePath turns a key back into a path and refuses any that could leave the folder,
 * and load and loadString read through filePath, so every read meets that check.
 */
#include "core/utils/app_assets.h"

#include "domain/error.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>

namespace nimbra {

namespace {
const QString kPrefix = QStringLiteral("assets/");
}

AppAssets::AppAssets(QString assetsDir) : dir_(std::move(assetsDir)) {}

QStringList AppAssets::list() const {
    QStringList keys;
    const QDir root(dir_);
    // Hidden files count and subfolders are walked, so "<dir>/json/urls.json" lists as
    // "assets/json/urls.json".
    QDirIterator it(dir_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) keys.append(kPrefix + root.relativeFilePath(it.next()));
    std::sort(keys.begin(), keys.end());
    return keys;
}

QString AppAssets::filePath(const QString &key) const {
    if (!key.startsWith(kPrefix)) return {};
    const QString relative = key.mid(kPrefix.size());
    // Keys come from our own code, but a key must never reach outside the folder.
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return {};
    return QDir(dir_).filePath(relative);
}

QByteArray AppAssets::load(const QString &key) const {
    const QString path = filePath(key);
    QFile file(path);
    // A refused key (empty path) throws the same assetNotFound error as a missing file.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Unable to load asset: %1").arg(key), ErrorCode::assetNotFound);
    }
    return file.readAll();
}

QString AppAssets::loadString(const QString &key) const { return QString::fromUtf8(load(key)); }

}  // namespace nimbra

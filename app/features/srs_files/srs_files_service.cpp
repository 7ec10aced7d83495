#include "features/srs_files/srs_files_service.h"

#include "domain/error.h"
#include "core/logger/logger.h"
#include "features/srs_files/srs_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nimbra {

namespace {

// Creates the parent folder first, and treats a short write or a failed flush as a failure, just
// like a failed open.
void writeFile(const QString &path, const QByteArray &bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw Error(QStringLiteral("Unable to create the folder of %1").arg(path));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw Error(QStringLiteral("Unable to write %1: %2").arg(path, file.errorString()));
    }
}

// A missing or unreadable marker counts as out of date, so the copy runs; whitespace around the
// stored version is ignored.
bool markerIsCurrent(const QString &base) {
    QFile marker(srs::versionFile(base));
    if (!marker.open(QIODevice::ReadOnly)) return false;
    return QString::fromUtf8(marker.readAll()).trimmed() == QLatin1String(srs::kVersionMarker);
}

void install(const QString &base, const AppAssets &assets, Logger &logger) {
    try {
        // Every path below refuses an empty base, which would mean the file-system root.
        const QString directory = srs::ruleSetDir(base);
        if (markerIsCurrent(base)) {
            logger.info(QStringLiteral("SRS files already up to date (v%1)").arg(QLatin1String(srs::kVersionMarker)));
            return;
        }
        logger.info(QStringLiteral("Copying SRS files to %1...").arg(directory));
        QStringList keys;
        for (const QString &key : assets.list()) {
            if (key.startsWith(QLatin1String("assets/srs/")) && key.endsWith(QLatin1String(".srs"))) keys.append(key);
        }
        logger.info(QStringLiteral("Found %1 SRS files to copy").arg(keys.size()));
        for (const QString &key : keys) {
            // Drops the "assets/" prefix, so "assets/srs/geosite-x.srs" is written under base as
            // "srs/geosite-x.srs".
            const QString relative = key.mid(QStringLiteral("assets/").size());
            writeFile(pathUnderBase(base, relative), assets.load(key));
        }
        // The index is written after the files it lists, and before the marker that declares the
        // copy complete.
        writeFile(srs::indexFile(base), assets.load(QString::fromLatin1(srs::kIndexAsset)));
        // The marker goes last through a rename: a crash before it means "copy again".
        QSaveFile marker(srs::versionFile(base));
        if (!marker.open(QIODevice::WriteOnly) || marker.write(srs::kVersionMarker) < 0 || !marker.commit()) {
            throw Error(QStringLiteral("Unable to write %1: %2").arg(srs::versionFile(base), marker.errorString()));
        }
        logger.info(QStringLiteral("SRS files copied successfully (%1 files)").arg(keys.size()));
    } catch (const std::exception &) {
        logger.error(QStringLiteral("Failed to copy SRS files"), describeException(std::current_exception()));
    }
}

}  // namespace

SrsFilesService::SrsFilesService(std::shared_ptr<Logger> logger, AppAssets assets)
    : logger_(std::move(logger)), assets_(std::move(assets)) {}

QCoro::Task<QString> SrsFilesService::ensureSrsFiles(QString base) {
    // Copying some thousand files must not hold the UI thread; the worker sees only
    // copies and the thread-safe logger.
    auto worker = worker_;
    // The task completes only once install has returned, whether it succeeded or logged a failure,
    // so the directory is returned after the copy has ended.
    auto installing = worker->run([base, assets = assets_, logger = logger_] { install(base, assets, *logger); });
    co_await std::move(installing);
    co_return srs::ruleSetDir(base);
}

}  // namespace nimbra

/*
 * Works out the process's data and asset folders and hands out paths inside them. The data folder
 * comes from the command line, then NIMBRA_DATA_DIR, then the platform default, and is cached in a
 * mutex-guarded static. Every dataDir() call, and so every file path, makes the folder private
 * again. The asset folder is not cached: each call walks its order of precedence again.
 */
#include "core/constants/app_paths.h"

#include "core/utils/private_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>

#if defined(Q_OS_WIN)
#include "core/constants/windows_data_folder.h"
#endif

namespace nimbra {

namespace {
std::mutex pathsMutex;
QString &dataDirSlot() {
    static QString dir;
    return dir;
}
QString &assetsDirSlot() {
    static QString dir;
    return dir;
}
QString &projectDirSlot() {
    static QString dir;
    return dir;
}

// Windows asks the shell for the local application data folder first; an empty answer falls
// through to Qt's generic data location.
QString defaultDataDir() {
#if defined(Q_OS_WIN)
    // The same folder Qt would name, from code the Windows tests run under Wine.
    const std::wstring local = windowsUserDataFolder();
    if (!local.empty()) return QDir::fromNativeSeparators(QString::fromStdWString(local));
#endif
    // Named here, not through the process's organisation and application names: the
    // window and nimbractl name themselves differently and must open the same folder.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // There is no writable location at all, so a hidden folder in the home directory is used.
    if (data.isEmpty()) return QDir::homePath() + QStringLiteral("/.nimbra-vpn");
    return data + QStringLiteral("/Nimbra/Nimbra VPN");
}
}  // namespace

QStringList AppPaths::configureFromArguments(const QStringList &arguments) {
    QStringList rest;
    QString chosen;
    // A later option wins; a bare --data-dir as the last argument has no value and stays in the
    // returned list.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        if (arg == QLatin1String("--data-dir") && i + 1 < arguments.size()) {
            chosen = arguments[++i];
        } else if (arg.startsWith(QLatin1String("--data-dir="))) {
            // 11 is the length of "--data-dir="; an empty value leaves chosen empty, so the
            // environment is tried.
            chosen = arg.mid(11);
        } else {
            rest.append(arg);
        }
    }
    if (chosen.isEmpty()) chosen = qEnvironmentVariable("NIMBRA_DATA_DIR");
    // With neither set, the slot stays empty and dataDir() resolves it lazily.
    if (!chosen.isEmpty()) setDataDir(chosen);
    return rest;
}

void AppPaths::setDataDir(const QString &dir) {
    std::lock_guard lock(pathsMutex);
    // A relative folder is made absolute against the working directory at the time of this call.
    dataDirSlot() = QDir(dir).absolutePath();
}

QString AppPaths::dataDir() {
    QString dir;
    {
        std::lock_guard lock(pathsMutex);
        if (dataDirSlot().isEmpty()) {
            const QString env = qEnvironmentVariable("NIMBRA_DATA_DIR");
            dataDirSlot() = env.isEmpty() ? defaultDataDir() : QDir(env).absolutePath();
        }
        dir = dataDirSlot();
    }
    // Runs outside the lock, so concurrent callers may each create the folder.
    makePrivateFolder(dir);
    return dir;
}

QString AppPaths::preferencesFile() { return dataDir() + QStringLiteral("/preferences.json"); }

QString AppPaths::secureStorageFile() { return dataDir() + QStringLiteral("/secure_storage.bin"); }

QString AppPaths::savedSystemProxyFile() { return dataDir() + QStringLiteral("/saved_system_proxy.json"); }

QString AppPaths::startupTraceFile() { return dataDir() + QStringLiteral("/startup_trace.log"); }

QString AppPaths::assetsDir() {
    std::lock_guard lock(pathsMutex);
    if (!assetsDirSlot().isEmpty()) return assetsDirSlot();
    const QString env = qEnvironmentVariable("NIMBRA_ASSETS_DIR");
    // The environment value is returned as given, not made absolute.
    if (!env.isEmpty()) return env;
    // The host names the folder it loaded us from; the executable may live elsewhere.
    if (!projectDirSlot().isEmpty()) return projectDirSlot() + QStringLiteral("/assets");
    const QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    for (const QString &candidate : {base + QStringLiteral("/data/assets"), base + QStringLiteral("/assets")}) {
        if (QFileInfo(candidate).isDir()) return candidate;
    }
    // Neither candidate exists, so the first one is returned anyway.
    return base + QStringLiteral("/data/assets");
}

void AppPaths::setAssetsDir(const QString &dir) {
    std::lock_guard lock(pathsMutex);
    assetsDirSlot() = dir;
}

void AppPaths::setProjectDir(const QString &dir) {
    std::lock_guard lock(pathsMutex);
    // An empty argument clears the project folder instead of resolving to the working directory.
    projectDirSlot() = dir.isEmpty() ? QString() : QDir(dir).absolutePath();
}

QString AppPaths::projectDir() {
    std::lock_guard lock(pathsMutex);
    return projectDirSlot();
}

}  // namespace nimbra

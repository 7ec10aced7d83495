#pragma once

#include <QString>
#include <QStringList>

namespace nimbra {

// Where the application keeps its data. By default the platform's application-support
// folder; `--data-dir DIR` or NIMBRA_DATA_DIR moves everything (preferences, the
// secure-storage file, the core's files) under DIR so that profiles never touch each other.
class AppPaths {
public:
    // Reads `--data-dir DIR` / `--data-dir=DIR` from the arguments, else NIMBRA_DATA_DIR,
    // and remembers the choice for the process. Returns the arguments without the option.
    static QStringList configureFromArguments(const QStringList &arguments);
    static void setDataDir(const QString &dir);

    // The application-support folder ("Nimbra/Nimbra VPN" under the user's local data
    // folder, for every program of the client alike), created on first use and kept the
    // user's alone (0700 on Linux; on Windows an owner-only DACL for the user and the
    // system, which also covers a folder chosen outside the profile).
    static QString dataDir();
    static QString preferencesFile();    // dataDir()/preferences.json
    static QString secureStorageFile();  // dataDir()/secure_storage.bin
    // dataDir()/saved_system_proxy.json: the desktop's own proxy settings while ours are set.
    static QString savedSystemProxyFile();
    // dataDir()/startup_trace.log
    static QString startupTraceFile();
    // The folder of the shipped assets (translations, JSON templates, rule sets):
    // NIMBRA_ASSETS_DIR, else "assets" in the project folder, else "assets" beside the
    // executable (or in data/ beside it).
    static QString assetsDir();
    static void setAssetsDir(const QString &dir);
    // The project folder the host loaded the application library from (its "data"
    // folder, absolute); the assets and the core are taken from there. Empty when the
    // application runs without a host (nimbractl, tests).
    static void setProjectDir(const QString &dir);
    static QString projectDir();
};

}  // namespace nimbra

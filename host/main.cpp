#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QTextStream>

// The host starts Qt, loads the application library from the "data" folder beside
// the executable by absolute path, hands over to its entry and runs the event loop.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
    QTextStream err(stderr);

    const QString libraryPath = QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("data/app"));
    QLibrary library(libraryPath);
    if (!library.load()) {
        err << "runner: cannot load the application library: " << library.errorString() << '\n';
        return 1;
    }
    using VersionFn = const char *(*)();
    using StartFn = int (*)();
    auto version = reinterpret_cast<VersionFn>(library.resolve("nimbra_app_version"));
    auto start = reinterpret_cast<StartFn>(library.resolve("nimbra_app_start"));
    if (!version || !start) {
        err << "runner: the application library has no entry\n";
        return 1;
    }
    if (QApplication::arguments().contains(QStringLiteral("--version"))) {
        QTextStream(stdout) << "Nimbra VPN " << version() << '\n';
        return 0;
    }
    if (start() != 0) return 1;
    return QApplication::exec();
}

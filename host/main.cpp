#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QTextStream>

// The host starts Qt, loads the application library from the "data" folder beside
// the executable by absolute path, and hands over to it.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
    QTextStream out(stdout);

    const QString libraryPath = QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("data/app"));
    QLibrary library(libraryPath);
    if (!library.load()) {
        QTextStream(stderr) << "runner: cannot load the application library: " << library.errorString() << '\n';
        return 1;
    }
    using VersionFn = const char *(*)();
    auto version = reinterpret_cast<VersionFn>(library.resolve("nimbra_app_version"));
    if (!version) {
        QTextStream(stderr) << "runner: the application library has no entry\n";
        return 1;
    }
    out << "Nimbra VPN " << version() << '\n';
    return 0;
}

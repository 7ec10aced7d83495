#include "core/constants/app_paths.h"
#include "core/constants/build_settings.h"

#include <QCoreApplication>
#include <QTextStream>

// nimbractl: the client's logic without widgets, for scripts and tests.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
    const QStringList args = nimbra::AppPaths::configureFromArguments(QCoreApplication::arguments()).mid(1);
    QTextStream out(stdout);
    QTextStream err(stderr);

    if (args.isEmpty() || args.first() == QLatin1String("--help")) {
        out << "usage: nimbractl [--data-dir DIR] <command>\n"
               "  version     print the version\n"
               "  data-dir    print the data folder in use\n";
        return args.isEmpty() ? 2 : 0;
    }
    if (args.first() == QLatin1String("version") || args.first() == QLatin1String("--version")) {
        out << "nimbractl " << nimbra::projectVersion() << '\n';
        return 0;
    }
    if (args.first() == QLatin1String("data-dir")) {
        out << nimbra::AppPaths::dataDir() << '\n';
        return 0;
    }
    err << "nimbractl: unknown command \"" << args.first() << "\"\n";
    return 2;
}

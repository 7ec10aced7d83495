/*
 * Starts the demo. With fetch as the first argument, it only runs the download check. Otherwise it
 * parses the options, builds the rule-set archive, starts the shadowsocks servers, starts
 * DemoService on loopback, and prints or writes the client's settings. The event loop runs until
 * SIGINT or SIGTERM, after which the servers are stopped. Any failure before the loop prints a
 * message and exits with 1, or with 2 for a bad port.
 */
#include "demo_service.h"
#include "download_check.h"
#include "rule_set_archive.h"
#include "ss_servers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace nimbra::demo;

namespace {

int signalPipe[2] = {-1, -1};

// Only writes one byte, since write is among the calls a signal handler may make; the notifier on
// the other end quits from inside the event loop.
extern "C" void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the child servers are stopped in order.
void quitOnSignals() {
    // If the pair cannot be made, the signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [notifier] {
        // The byte is never read, so the notifier would keep firing; disabling it means quit runs
        // once.
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QString shellQuoted(const QString &value) {
    QString quoted = value;
    // Each ' becomes '\'' so the value survives inside single quotes: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

}  // namespace

// demo_service: the VPN service on loopback for trying the client without an account.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("demo_service"));
    const QStringList arguments = QCoreApplication::arguments();
    // fetch bypasses the option parser, and the remaining arguments go to runDownloadCheck.
    if (arguments.value(1) == QLatin1String("fetch")) return runDownloadCheck(arguments.mid(2));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A local stand-in for the VPN service, for the client's demo."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default: a free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption envOption(QStringLiteral("env-file"),
                                       QStringLiteral("Write the client's settings as shell export lines to this file."),
                                       QStringLiteral("file"));
    const QCommandLineOption srsOption(
        QStringLiteral("srs-dir"), QStringLiteral("Folder of the .srs files to serve as the rule-set bundle."),
        QStringLiteral("dir"), QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets/srs/rulessite"));
    const QCommandLineOption ssOption(QStringLiteral("ss-server"), QStringLiteral("The shadowsocks-libev server program."),
                                      QStringLiteral("program"), QStringLiteral("ss-server"));
    parser.addOptions({portOption, envOption, srsOption, ssOption});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    bool portOk = false;
    // The default of 0 asks for a free port.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err << "demo_service: --port takes 0 to 65535\n";
        return 2;
    }

    quitOnSignals();
    QString error;
    const RuleSetArchive archive = buildRuleSetArchive(parser.value(srsOption), &error);
    // An empty archive counts as failure, with the reason left in error.
    if (archive.bytes.isEmpty()) {
        err << "demo_service: " << error << '\n';
        return 1;
    }
    SsServers ss;
    if (!ss.start(parser.value(ssOption), &error)) {
        err << "demo_service: " << error << '\n';
        return 1;
    }
    // The service is made after the servers start, because it takes their list.
    DemoService service(ss.servers(), archive, out);
    if (!service.listen(quint16(port), &error)) {
        err << "demo_service: " << error << '\n';
        return 1;
    }

    QString exports;
    QString envFile;
    for (const auto &[name, value] : service.clientSettings()) {
        // The printed line leaves values unquoted; only the file gets shell-quoted values.
        exports += QLatin1Char(' ') + name + QLatin1Char('=') + value;
        envFile += QStringLiteral("export ") + name + QLatin1Char('=') + shellQuoted(value) + QLatin1Char('\n');
    }
    if (parser.isSet(envOption)) {
        QFile file(parser.value(envOption));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(envFile.toUtf8()) < 0) {
            err << "demo_service: cannot write " << file.fileName() << '\n';
            return 1;
        }
    }
    out << "demo service at " << service.baseUrl() << " (" << ss.servers().size() << " servers, rule-set bundle of "
        << archive.entries << " files); export" << exports << Qt::endl;

    const int code = QCoreApplication::exec();
    // Runs once the event loop has ended, whether by signal or otherwise.
    ss.stop();
    out << "demo service stopped" << Qt::endl;
    return code;
}

/*
 * Starts local shadowsocks servers for the demo and describes them as DemoServer entries. start
 * walks kPlans. For each plan it makes a fresh password and loopback port, writes them to a JSON
 * config in configDir_, launches the program on that config and blocks until its log reports
 * listening. Only then is the entry added to servers_ and its QProcess kept in processes_. Any
 * failure calls stop, which ends every kept process and empties both lists. After the Shadowsocks
 * entries, one VLESS entry is appended with no process behind it.
 */
#include "ss_servers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUuid>

#include <csignal>
#include <sys/prctl.h>

namespace nimbra::demo {

namespace {

// Builds 24 characters, each picked by the system random generator from the letters and digits of
// alphabet; the size minus one leaves out the terminating null. No quote or backslash can occur,
// so the password goes into the JSON config unescaped.
QString randomPassword() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QString password;
    for (int i = 0; i < 24; ++i) password += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return password;
}

struct Plan {
    const char *name;
    const char *method;
    const char *description;
};

// One server is started per entry, in this order. The name carries the flag prefix that the
// subscription shows.
const Plan kPlans[] = {
    {"\U0001F1E9\U0001F1EA Frankfurt", "aes-128-gcm", "Shadowsocks AES-128-GCM, a demo server on this machine"},
    {"\U0001F1F3\U0001F1F1 Amsterdam", "aes-256-gcm", "Shadowsocks AES-256-GCM, a demo server on this machine"},
    {"\U0001F1EB\U0001F1EE Helsinki", "chacha20-ietf-poly1305", "Shadowsocks ChaCha20-Poly1305, a demo server on this machine"},
};

}  // namespace

quint16 freeLoopbackPort() {
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The probe closes when it goes out of scope, so the
    // port is only known to have been free at that moment. Returns 0 if listening fails.
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// Destruction ends any still-running server through stop.
SsServers::~SsServers() { stop(); }

bool SsServers::start(const QString &program, QString *error) {
    for (const Plan &plan : kPlans) {
        DemoServer server{QString::fromUtf8(plan.name), QStringLiteral("shadowsocks"), QString::fromLatin1(plan.method),
                          randomPassword(), freeLoopbackPort(), QString::fromUtf8(plan.description)};
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        // The child gets SIGTERM when this process ends, however it ends.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // The password goes in a private file, not on the command line where any local
        // user could read it from the process list.
        const QString configPath = configDir_.filePath(QStringLiteral("ss-%1.json").arg(server.port));
        // Config files are named by port, so each server gets its own file in the owner-only
        // folder.
        QFile config(configPath);
        const QByteArray configJson = QStringLiteral(R"({"server":"127.0.0.1","server_port":%1,"password":"%2","method":"%3"})")
                                          .arg(server.port)
                                          .arg(server.password, server.method)
                                          .toUtf8();
        if (!configDir_.isValid() || !config.open(QIODevice::WriteOnly) || config.write(configJson) != configJson.size()) {
            *error = QStringLiteral("cannot write %1").arg(configPath);
            stop();
            return false;
        }
        config.close();
        // -v makes the log verbose; its "listening at" line is what the wait below looks for.
        process->start(program, {QStringLiteral("-c"), configPath, QStringLiteral("-v")});
        if (!process->waitForStarted(5000)) {
            *error = QStringLiteral("cannot start %1: %2 (install shadowsocks-libev)").arg(program, process->errorString());
            stop();
            return false;
        }
        QByteArray output;
        const QDeadlineTimer deadline(10000);
        // Polls in 200 ms slices for at most 10 s, stopping early once the line appears or the
        // process exits. Output is accumulated across reads because the line may arrive split.
        while (!output.contains("listening at") && process->state() == QProcess::Running && !deadline.hasExpired()) {
            process->waitForReadyRead(200);
            output += process->readAll();
        }
        if (!output.contains("listening at")) {
            *error = QStringLiteral("%1 did not start listening on port %2: %3")
                         .arg(program)
                         .arg(server.port)
                         .arg(QString::fromUtf8(output).trimmed());
            // The failed process is kept before stop runs, so it is terminated along with the
            // others.
            processes_.push_back(std::move(process));
            stop();
            return false;
        }
        // Keep draining its verbose log so the pipe never fills.
        QProcess *raw = process.get();
        QObject::connect(raw, &QProcess::readyRead, raw, [raw] { raw->readAll(); });
        processes_.push_back(std::move(process));
        // An entry is added only after its server listens, so every Shadowsocks entry has a
        // running process behind it.
        servers_.append(server);
    }
    // Nothing listens here: the port is free and stays closed.
    servers_.append(DemoServer{QStringLiteral("\U0001F1F8\U0001F1EA Stockholm"), QStringLiteral("vless"), QString(),
                               QUuid::createUuid().toString(QUuid::WithoutBraces), freeLoopbackPort(),
                               QStringLiteral("VLESS, a protocol the client's core does not carry: shows how that is reported")});
    return true;
}

void SsServers::stop() {
    for (auto &process : processes_) {
        // Processes that have already exited are skipped. The rest get SIGTERM, then a kill if
        // they have not ended within 3 s.
        if (process->state() == QProcess::NotRunning) continue;
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
    // Both lists are emptied even when stop follows a failed start, so a later servers() call
    // never shows a partial set.
    processes_.clear();
    servers_.clear();
}

}  // namespace nimbra::demo

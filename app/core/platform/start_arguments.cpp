/*
 * Splits the command line into the two flags this program reads and everything else, and rebuilds
 * a command line for a relaunch of this program from that split.
 */
#include "core/platform/start_arguments.h"

namespace nimbra {

StartArguments StartArguments::parse(const QStringList &arguments) {
    const QString connect = QLatin1String(kConnect);
    // Only the "=ID" form is recognised; a bare "--after-process" lands in others.
    const QString afterProcess = QLatin1String(kAfterProcess) + QLatin1Char('=');
    StartArguments start;
    for (const QString &argument : arguments) {
        // An exact match: "--connect=1" is kept in others.
        if (argument == connect) {
            start.connect = true;
        } else if (argument.startsWith(afterProcess)) {
            bool ok = false;
            const qint64 id = argument.mid(afterProcess.size()).toLongLong(&ok);
            // When the flag repeats, the last one wins, and a malformed or non-positive id clears
            // an earlier good one. For example, "=0" and "=abc" both give none.
            start.previousInstance = ok && id > 0 ? std::optional<qint64>(id) : std::nullopt;
        } else {
            start.others.append(argument);
        }
    }
    return start;
}

QStringList StartArguments::relaunchArguments(bool connectAfterStart, qint64 thisProcess) const {
    // The flags of this start are not in others. The old --after-process is replaced by this
    // process's id, and --connect appears only when asked for.
    QStringList arguments = others;
    arguments.append(QLatin1String(kAfterProcess) + QLatin1Char('=') + QString::number(thisProcess));
    if (connectAfterStart) arguments.append(QLatin1String(kConnect));
    return arguments;
}

}  // namespace nimbra

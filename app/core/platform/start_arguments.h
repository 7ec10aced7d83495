#pragma once

#include <QStringList>

#include <optional>

namespace nimbra {

// What the command line asks of this start besides the data folder (AppPaths reads that).
// A client that restarts itself with administrator rights passes its own arguments on and
// adds these two.
struct StartArguments {
    // Connect as soon as the home screen is ready.
    static constexpr char kConnect[] = "--connect";
    // "--after-process=ID": the instance that started this one; it ends first, and with it
    // its hold on the core's command port.
    static constexpr char kAfterProcess[] = "--after-process";

    bool connect = false;
    std::optional<qint64> previousInstance;
    // Every other argument, in order, as given.
    QStringList others;

    // `arguments` without the program's name. A malformed process id counts as none.
    static StartArguments parse(const QStringList &arguments);

    // The arguments of a start of this program by this process (`thisProcess`): the others,
    // then --after-process, then --connect when `connectAfterStart`.
    QStringList relaunchArguments(bool connectAfterStart, qint64 thisProcess) const;
};

}  // namespace nimbra

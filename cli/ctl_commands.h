#pragma once

#include "di/service_registry.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QTextStream>

namespace nimbra {

// Exit codes of nimbractl.
enum CtlExit { kExitOk = 0, kExitError = 1, kExitUsage = 2, kExitInactive = 3 };

// The commands of nimbractl over the client's own services and storage. Output goes to
// `out`, one clear line per error to `err`; the subscription URL's path never appears.
QCoro::Task<int> runCtlCommand(ServiceRegistry &registry, QStringList args, QTextStream &out, QTextStream &err);

QString ctlUsage();

// What `connect` tells the user when the core could not create the tunnel device, and
// when it dropped a running tunnel whose device or routes went away.
QString tunUnavailableAdvice(const QString &detail);
QString tunnelLostNotice(const QString &cause);
// The core's own words in the error of a start that could not create the tunnel (the
// text after "tun unavailable: "), for tunUnavailableAdvice.
QString tunUnavailableDetail(const QString &coreError);

// Once after the secure storage had to start afresh: tells on `err` that the account must
// be linked again and where the unreadable file was kept. Never fails.
QCoro::Task<> tellSecureStorageReset(ServiceRegistry &registry, QTextStream &err);
QString secureStorageResetNotice(const QString &movedTo);

}  // namespace nimbra

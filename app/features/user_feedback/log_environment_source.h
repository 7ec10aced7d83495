#pragma once

#include "features/user_feedback/log_environment.h"

#include <QString>

namespace nimbra {

// Describes this machine and this client for a support request; tests give their own.
class AbstractLogEnvironmentSource {
public:
    virtual ~AbstractLogEnvironmentSource() = default;
    // The environment with the form's name, e-mail and message (empty for a log export).
    virtual LogEnvironment describe(const QString &name, const QString &email, const QString &message) const = 0;
};

// The client's version as its package states it: "major.minor.patch", and the build
// number, the fourth part of the version ("0" when it has none, as the Windows version
// resource's fourth field is then).
struct PackageInfo {
    QString version;
    QString buildNumber;
    static PackageInfo fromVersion(const QString &fullVersion);
};

// One random (version 4) UUID, drawn the first time it is asked for and kept for the
// life of the process, so that the reports of one run can be told apart from another's.
QString processSessionId();

// The real machine: on Windows the computer's name and the Windows product name; on
// Linux the host name and the distribution's PRETTY_NAME (/etc/os-release).
class SystemLogEnvironmentSource final : public AbstractLogEnvironmentSource {
public:
    explicit SystemLogEnvironmentSource(PackageInfo package);
    LogEnvironment describe(const QString &name, const QString &email, const QString &message) const override;

private:
    PackageInfo package_;
};

}  // namespace nimbra

/*
 * Describes the running machine and client. deviceFacts reads the computer name and the system's
 * product name for each platform, and PackageInfo splits the package version into version and
 * build number. processSessionId gives one UUID for each process. describe joins these with the
 * form's texts and the current UTC offset in minutes.
 */
#include "features/user_feedback/log_environment_source.h"

#include <QDateTime>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>

#if defined(Q_OS_WIN)
#include <QSettings>
#endif

namespace nimbra {

namespace {

struct DeviceFacts {
    QString model;
    QString osVersion;
    QString osType;
};

DeviceFacts deviceFacts() {
#if defined(Q_OS_WIN)
    // The product name as Windows states it ("Windows 10 Pro"), which Qt's pretty name
    // ("Windows 10 Version 22H2") is not.
    const QSettings currentVersion(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                                   QSettings::NativeFormat);
    QString product = currentVersion.value(QStringLiteral("ProductName")).toString();
    // Falls back to Qt's pretty name when the registry value is missing or empty.
    if (product.isEmpty()) product = QSysInfo::prettyProductName();
    QString computer = qEnvironmentVariable("COMPUTERNAME");
    // COMPUTERNAME is preferred; the host name is used only when it is unset or empty.
    if (computer.isEmpty()) computer = QSysInfo::machineHostName();
    return {computer, product, QStringLiteral("Windows")};
#else
    // Qt reads PRETTY_NAME from /etc/os-release (or /usr/lib/os-release).
    return {QSysInfo::machineHostName(), QSysInfo::prettyProductName(), QStringLiteral("Linux")};
#endif
}

}  // namespace

PackageInfo PackageInfo::fromVersion(const QString &fullVersion) {
    const QStringList parts = fullVersion.split(QLatin1Char('.'));
    PackageInfo info;
    info.version = parts.mid(0, 3).join(QLatin1Char('.'));
    // An empty fourth part, as in "1.4.2.", also counts as no build number.
    info.buildNumber = parts.size() > 3 && !parts[3].isEmpty() ? parts[3] : QStringLiteral("0");
    return info;
}

QString processSessionId() {
    // The function-local static is created on the first call, with C++'s thread-safe
    // initialization, and reused by every later call.
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id;
}

SystemLogEnvironmentSource::SystemLogEnvironmentSource(PackageInfo package) : package_(std::move(package)) {}

LogEnvironment SystemLogEnvironmentSource::describe(const QString &name, const QString &email,
                                                    const QString &message) const {
    const DeviceFacts device = deviceFacts();
    LogEnvironment environment;
    environment.sessionId = processSessionId();
    // offsetFromUtc is in seconds, and the integer division happens before the conversion, so
    // UTC+5:30 (19800 s) gives 330.
    environment.timeZoneOffsetInMinutes = static_cast<double>(QDateTime::currentDateTime().offsetFromUtc() / 60);
    environment.name = name;
    environment.email = email;
    environment.message = message;
    environment.deviceModel = device.model;
    environment.osVersion = device.osVersion;
    environment.osType = device.osType;
    environment.appVersion = package_.version;
    environment.buildNumber = package_.buildNumber;
    return environment;
}

}  // namespace nimbra

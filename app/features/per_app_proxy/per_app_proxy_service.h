#pragma once

#include "core/preferences/installed_package_info.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace nimbra {

class AbstractAppsRepository;
class Preferences;

// The application list of split tunnelling and the program list of its screen.
class AbstractPerAppProxyService {
public:
    virtual ~AbstractPerAppProxyService() = default;
    virtual QCoro::Task<QStringList> currentApps() = 0;
    // Appends the paths not yet listed (exact comparison, order kept).
    virtual QCoro::Task<> addExcludeApps(QStringList paths) = 0;
    // Removes every entry equal to one of the paths (exact comparison).
    virtual QCoro::Task<> removeExcludeApps(QStringList paths) = 0;
    // The user's programs, then the machine's, then listed paths the machine no longer
    // knows; one entry per path ignoring case.
    virtual QCoro::Task<QList<InstalledPackageInfo>> getApps() = 0;
};

class PerAppProxyService final : public AbstractPerAppProxyService {
public:
    PerAppProxyService(std::shared_ptr<Preferences> preferences, std::shared_ptr<AbstractAppsRepository> apps);

    QCoro::Task<QStringList> currentApps() override;
    QCoro::Task<> addExcludeApps(QStringList paths) override;
    QCoro::Task<> removeExcludeApps(QStringList paths) override;
    QCoro::Task<QList<InstalledPackageInfo>> getApps() override;

    // The last path segment after "\" or "/", without a final ".exe" (any case).
    static QString executableName(const QString &path);

private:
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<AbstractAppsRepository> apps_;
};

}  // namespace nimbra

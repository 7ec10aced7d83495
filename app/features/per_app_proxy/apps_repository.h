#pragma once

#include "core/preferences/installed_package_info.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace nimbra {

class AbstractPlatformChannel;

// The programs of the machine, asked of the host over the platform channel.
class AbstractAppsRepository {
public:
    virtual ~AbstractAppsRepository() = default;
    // The running programs. A failing call or an answer that is not JSON gives an
    // empty list; JSON of another shape throws nimbra::Error.
    virtual QCoro::Task<QList<InstalledPackageInfo>> getApps() = 0;
    // The program at `path` as the host resolves it, or nothing.
    virtual QCoro::Task<std::optional<InstalledPackageInfo>> resolveApp(QString path) = 0;
    // The program the user picked in the host's file dialog, or nothing when cancelled.
    virtual QCoro::Task<std::optional<InstalledPackageInfo>> pickApp() = 0;
};

class AppsRepository final : public AbstractAppsRepository {
public:
    explicit AppsRepository(std::shared_ptr<AbstractPlatformChannel> channel);

    QCoro::Task<QList<InstalledPackageInfo>> getApps() override;
    QCoro::Task<std::optional<InstalledPackageInfo>> resolveApp(QString path) override;
    QCoro::Task<std::optional<InstalledPackageInfo>> pickApp() override;

private:
    QCoro::Task<std::optional<InstalledPackageInfo>> requestProgram(QString method, QVariant arguments);

    std::shared_ptr<AbstractPlatformChannel> channel_;
};

}  // namespace nimbra

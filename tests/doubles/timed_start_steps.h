#pragma once

#include "core/async/scheduler.h"
#include "features/launch/launch_use_case.h"
#include "features/servers/servers_repository.h"

#include <QStringList>

#include <memory>

namespace nimbra::test {

// The start-up steps (the server list's preparation and the launch check), each taking
// its time on a virtual clock and then answering or failing. It records when each starts
// and ends.
class TimedSteps final : public AbstractServersRepository, public AbstractLaunchUseCase {
public:
    explicit TimedSteps(std::shared_ptr<ManualScheduler> scheduler);

    qint64 prepareMs = 0;
    qint64 launchMs = 0;
    bool prepareFails = false;
    bool launchFails = false;
    QStringList log;

    QCoro::Task<std::optional<VpnConfiguration>> prepare() override;
    QCoro::Task<LaunchType> handle() override;

    QCoro::Task<QList<VpnConfiguration>> getServers(bool) override;
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override;
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString) override;
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(QString, std::optional<QString>,
                                                                       std::optional<QString>,
                                                                       std::optional<QString>) override;
    QString lastBodyHash() const override;

private:
    std::shared_ptr<ManualScheduler> scheduler_;
};

}  // namespace nimbra::test

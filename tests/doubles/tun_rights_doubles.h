#pragma once

#include "core/platform/tun_rights.h"

#include <QList>

namespace nimbra::test {

// The TUN rights as a test sets them: whether they are missing, and how a restart as
// administrator ends; each restart's "connect after start" is recorded.
class FakeTunRights final : public AbstractTunRights {
public:
    bool missing = true;
    ElevatedRelaunchResult relaunch{ElevatedRelaunch::started, QString()};
    QList<bool> relaunches;

    bool needsElevationForTun() const override { return missing; }
    QCoro::Task<ElevatedRelaunchResult> relaunchElevated(bool connectAfterStart) override {
        relaunches.append(connectAfterStart);
        co_return ElevatedRelaunchResult(relaunch);
    }
};

}  // namespace nimbra::test

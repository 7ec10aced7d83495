#pragma once

#if defined(_WIN32)

#include "core/platform/start_arguments.h"
#include "core/platform/tun_rights.h"

namespace nimbra {

// Windows: TUN needs an elevated process. Elevation is read once: a token does not change
// while the process runs.
class WindowsTunRights final : public AbstractTunRights {
public:
    explicit WindowsTunRights(StartArguments start);

    bool needsElevationForTun() const override { return !elevated_; }
    QCoro::Task<ElevatedRelaunchResult> relaunchElevated(bool connectAfterStart) override;

private:
    StartArguments start_;
    bool elevated_ = false;
};

}  // namespace nimbra

#endif

#pragma once

#include "domain/main_app_config.h"

namespace nimbra {

class AbstractRemoteConfigUseCase {
public:
    virtual ~AbstractRemoteConfigUseCase() = default;
    virtual MainAppConfig getMainConfig() const = 0;
};

// The main configuration is built in: no network, the same value every time. The
// support chat link and the website come from the build settings.
class RemoteConfigUseCase final : public AbstractRemoteConfigUseCase {
public:
    MainAppConfig getMainConfig() const override;
};

}  // namespace nimbra

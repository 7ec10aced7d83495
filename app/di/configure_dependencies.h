#pragma once

#include "core/platform/platform_channel.h"
#include "di/service_registry.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <memory>

namespace nimbra {

// The pieces that differ between the client, the command line and tests.
struct DependencyOptions {
    // Keeps the secure-storage master key in memory instead of the system keystore
    // (tests and throw-away profiles only; the key dies with the process).
    bool inMemoryKeystore = false;
    // The application's side of the host's platform channel; without a host (the
    // command line) every method is not implemented.
    std::shared_ptr<AbstractPlatformChannel> platformChannel = std::make_shared<DetachedPlatformChannel>();
    // The command line without the program's name (StartArguments): "--connect" connects
    // once the home screen is ready, and a restart as administrator passes them on.
    QStringList startArguments = {};
};

// Fills the registry with every service of the client, in dependency order.
// Asynchronous because the controller observer is created and awaited here.
QCoro::Task<> configureDependencies(ServiceRegistry &registry, DependencyOptions options);

// One BlocFactory per controller of the root view and the screens (configureDependencies
// calls it last). Each builds its controller from what `registry` holds when the screen
// opens, so a registry of doubles gets the client's own factories too.
void registerControllerFactories(ServiceRegistry &registry);

}  // namespace nimbra

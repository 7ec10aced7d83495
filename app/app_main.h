#pragma once

#include "di/configure_dependencies.h"

#include <QCoro/QCoroTask>
#include <QStringList>

namespace nimbra {

// The application's start: fills the registry and brings up the shell services,
// writing each finished step to the startup trace.
QCoro::Task<> appMain(ServiceRegistry &registry, DependencyOptions options);

}  // namespace nimbra

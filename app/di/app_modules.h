#pragma once

#include "core/bloc/bloc_observer.h"
#include "core/event_bus/event_bus.h"
#include "core/logger/logger.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace nimbra {

// Modules supply the instances the registry does not build with a plain constructor.

struct LoggerModule {
    // One logger for the whole client: nothing on the console, 3000 records kept.
    std::shared_ptr<Logger> logger() const { return std::make_shared<Logger>(Logger::kDefaultCapacity); }

    // The controller observer logs controller errors only; it becomes the global
    // observer of every controller when it is created.
    QCoro::Task<std::shared_ptr<BlocObserver>> blocObserver(std::shared_ptr<Logger> logger) const {
        auto observer = std::make_shared<LoggingBlocObserver>(std::move(logger));
        BlocObserver::setGlobal(observer);
        co_return observer;
    }
};

struct EventBusModule {
    std::shared_ptr<EventBus> eventBus() const { return std::make_shared<EventBus>(); }
};

}  // namespace nimbra

#pragma once

#include "features/timer/timer_control.h"

#include <memory>

namespace nimbra {

enum class TimerType { normal };

// Hands out the registry's timer controls by type.
class AbstractTimerFactory {
public:
    virtual ~AbstractTimerFactory() = default;
    virtual std::shared_ptr<AbstractTimerControl> getTimer(TimerType type = TimerType::normal) = 0;
};

class TimerFactory final : public AbstractTimerFactory {
public:
    // The registry name of the count-up timer control.
    static constexpr char kNormalTimerName[] = "normal";

    explicit TimerFactory(std::shared_ptr<AbstractTimerControl> normal) : normal_(std::move(normal)) {}

    std::shared_ptr<AbstractTimerControl> getTimer(TimerType type = TimerType::normal) override;

private:
    std::shared_ptr<AbstractTimerControl> normal_;
};

}  // namespace nimbra

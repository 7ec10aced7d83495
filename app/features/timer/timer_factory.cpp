/*
 * Hands back the single count-up control given at construction for the only timer type, normal.
 */
#include "features/timer/timer_factory.h"

namespace nimbra {

std::shared_ptr<AbstractTimerControl> TimerFactory::getTimer(TimerType type) {
    switch (type) {
    case TimerType::normal: return normal_;
    }
    return normal_;
}

}  // namespace nimbra

#include "core/async/lifetime.h"

namespace nimbra {

Lifetime::Lifetime() : state_(std::make_shared<detail::LifetimeState>()) {}

Lifetime::Lifetime(const LifetimeToken &parent) : Lifetime() {
    state_->parent = parent.state_;
    // A token of no owner is expired: so is what lives inside it.
    if (!parent.state_) end();
}

QCoro::Task<> endsQuietly(QCoro::Task<> body) {
    try {
        co_await std::move(body);
    } catch (const LifetimeEnded &) {
    }
}

}  // namespace nimbra

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace nimbra::ostrel {

// What a running configuration must close when it stops: sockets, streams and timers
// register a closer for as long as they live. Used on the I/O thread only.
class StopSignal {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(StopSignal *signal, std::uint64_t id) : signal_(signal), id_(id) {}
        Registration(Registration &&other) noexcept { *this = std::move(other); }
        Registration &operator=(Registration &&other) noexcept {
            reset();
            signal_ = std::exchange(other.signal_, nullptr);
            id_ = other.id_;
            return *this;
        }
        ~Registration() { reset(); }
        void reset() {
            if (signal_) signal_->closers_.erase(id_);
            signal_ = nullptr;
        }

    private:
        StopSignal *signal_ = nullptr;
        std::uint64_t id_ = 0;
    };

    bool stopped() const { return stopped_; }

    // After stop() the closer runs at once.
    [[nodiscard]] Registration onStop(std::function<void()> close) {
        if (stopped_) {
            close();
            return {};
        }
        closers_.emplace(++nextId_, std::move(close));
        return Registration(this, nextId_);
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        // A closer may end a coroutine that drops its own registration meanwhile.
        auto closers = std::move(closers_);
        closers_.clear();
        for (auto &[id, close] : closers) close();
    }

private:
    std::map<std::uint64_t, std::function<void()>> closers_;
    std::uint64_t nextId_ = 0;
    bool stopped_ = false;
};

}  // namespace nimbra::ostrel

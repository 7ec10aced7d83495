#pragma once

#include <atomic>

namespace nimbra {

// Counts the real operations in flight (a network request, a call on a worker thread):
// whatever drives virtual time, in tests above all, must wait for these instead of
// moving the clock past them, or a time limit fires before a real answer could arrive.
class IoActivity {
public:
    static int inFlight() { return count().load(std::memory_order_acquire); }

    // Held for as long as one operation runs; movable, ends once.
    class Scope {
    public:
        Scope() : active_(true) { count().fetch_add(1, std::memory_order_acq_rel); }
        ~Scope() { end(); }
        Scope(Scope &&other) noexcept : active_(other.active_) { other.active_ = false; }
        Scope &operator=(Scope &&) = delete;
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

        void end() {
            if (active_) count().fetch_sub(1, std::memory_order_acq_rel);
            active_ = false;
        }

    private:
        bool active_;
    };

private:
    static std::atomic<int> &count() {
        static std::atomic<int> value{0};
        return value;
    }
};

}  // namespace nimbra

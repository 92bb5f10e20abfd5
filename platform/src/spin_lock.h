// A lock of one atomic flag, for sections of a few instructions: a thread
// that finds it taken yields until it is free. Cheaper than a mutex when
// uncontended (one exchange to take it, one store to let it go), and
// usable with std::lock_guard.
#ifndef OSTREL_PLATFORM_SPIN_LOCK_H
#define OSTREL_PLATFORM_SPIN_LOCK_H

#include <atomic>
#include <thread>

namespace ostrel {

class SpinLock {
public:
    void lock()
    {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            while (busy_.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> busy_{false};
};

}  // namespace ostrel

#endif

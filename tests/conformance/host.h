// What the scenarios need of the host beyond the library: the process id, and
// two threads with the gates that order them. Built on Win32 for Windows
// targets, whose mingw-w64 compilers may lack std::thread, and on the C++
// library elsewhere.
#ifndef OSTREL_CONFORMANCE_HOST_H
#define OSTREL_CONFORMANCE_HOST_H

#include <functional>
#include <memory>

namespace conformance {

unsigned long current_process_id();

// Sleeps the calling thread. Only for giving another thread time to reach a
// blocking call: no result may depend on how long it took.
void pause_milliseconds(unsigned long milliseconds);

// A one-way signal: wait() returns once open() has been called, at once if it
// already has been.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    void open();
    void wait();
    // As wait(), for at most `milliseconds`: whether the gate was opened.
    bool wait_for(unsigned long milliseconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs both functions at the same time, the first on a new thread and the
// second on the calling one, and returns when both have returned.
void run_concurrently(const std::function<void()> &first, const std::function<void()> &second);

}  // namespace conformance

#endif

// What the scenarios need of the host beyond the library: the process id, the
// working directory, two threads with the gates that order them, a watch for
// a thread blocking in a call, and an alarm for calls that wait when they
// shouldn't. Built on Win32 for Windows targets, whose mingw-w64 compilers may
// lack std::thread, and on the C++ library elsewhere.
#ifndef OSTREL_CONFORMANCE_HOST_H
#define OSTREL_CONFORMANCE_HOST_H

#include <functional>
#include <memory>
#include <string>

namespace conformance {

unsigned long CurrentProcessId();

// Sleeps the calling thread. Only for giving another thread time to reach a
// blocking call: no result may depend on how long it took.
void PauseMilliseconds(unsigned long milliseconds);

// The working directory as the system's own calls name it: "Z:\\..." under
// Wine, "/..." on Linux.
std::string CurrentDirectory();

// A one-way signal: Wait() returns once Open() has been called, at once if it
// already has been.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    void Open();
    void Wait();
    // As Wait(), for at most `milliseconds`: whether the gate was opened.
    bool WaitFor(unsigned long milliseconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A thread that another may wait for until it blocks in a call: made by
// Current() on the thread itself, before the call.
class ThreadWatch {
public:
    static ThreadWatch Current();

    // Returns once the thread sleeps in the system, as a call that waits
    // leaves it, or once `returned` is open. Win32 shows no such state of a
    // thread: there it waits `fallbackMs` for `returned` instead, which the
    // scenarios that use it allow for (their record does not depend on it
    // under Wine, whose calls here do not wait for one another).
    void AwaitBlocked(Gate &returned, unsigned long fallbackMs) const;

private:
    long id_ = 0;
};

// Runs both functions at the same time, the first on a new thread and the
// second on the calling one, and returns when both have returned.
void RunConcurrently(const std::function<void()> &first, const std::function<void()> &second);

// Runs a release when a call takes longer than its limit: a thread of its own
// looks every few milliseconds. Should the call still not return long after
// its release, the process ends with status 3, naming the call on standard
// error, since nothing else could free it.
class Alarm {
public:
    explicit Alarm(unsigned limitMs);
    ~Alarm();
    Alarm(const Alarm &) = delete;
    Alarm &operator=(const Alarm &) = delete;

    void Arm(const std::string &call, std::function<void()> release);
    // Ends the watch; whether the release ran.
    bool Disarm();

private:
    struct State;
    std::unique_ptr<State> state_;
    void Watch();
};

}  // namespace conformance

#endif

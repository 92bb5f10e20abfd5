/*
 * Implements the host services twice, on Win32 and on POSIX with the C++ library, then builds the
 * alarm once on top of whichever was compiled. The shared part relies on both branches offering
 * the same names: Lock, Locked, a Thread with join(), NowMs() and PauseMilliseconds(). An alarm's
 * own thread polls state that Arm() and Disarm() change from the calling thread, with one lock
 * between them.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "win32_lock.h"
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#endif

namespace conformance {

#ifdef _WIN32

unsigned long CurrentProcessId()
{
    return GetCurrentProcessId();
}

void PauseMilliseconds(unsigned long milliseconds)
{
    Sleep(milliseconds);
}

std::string CurrentDirectory()
{
    char buffer[MAX_PATH + 1];
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    // On success the length leaves out the final null; when the buffer is too small it is the size
    // needed instead, which is above MAX_PATH. Both that and a failure's 0 give an empty string.
    return length == 0 || length > MAX_PATH ? std::string() : std::string(buffer, length);
}

namespace {

unsigned long long NowMs()
{
    return GetTickCount64();
}

}  // namespace

struct Gate::State {
    // Manual reset, initially unsignalled: once set it stays set, so every later wait passes too.
    // An auto-reset event would let a single waiter through.
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
};

Gate::Gate() : state_(new State) {}
Gate::~Gate()
{
    CloseHandle(state_->event);
}
void Gate::Open()
{
    SetEvent(state_->event);
}
void Gate::Wait()
{
    WaitForSingleObject(state_->event, INFINITE);
}
bool Gate::WaitFor(unsigned long milliseconds)
{
    return WaitForSingleObject(state_->event, milliseconds) == WAIT_OBJECT_0;
}

ThreadWatch ThreadWatch::Current()
{
    ThreadWatch watch;
    watch.id_ = static_cast<long>(GetCurrentThreadId());
    return watch;
}

void ThreadWatch::AwaitBlocked(Gate &returned, unsigned long fallbackMs) const
{
    returned.WaitFor(fallbackMs);
}

// Receives a pointer to the function, not a copy, so the caller must keep the function alive until
// the thread has ended.
static DWORD WINAPI RunFunction(LPVOID function)
{
    (*static_cast<const std::function<void()> *>(function))();
    return 0;
}

namespace {

// Gives Win32 threads the part of std::thread's interface that Alarm uses. The destructor closes
// the handle without waiting, so join() has to come first: the running thread still uses
// function_.
class Thread {
public:
    explicit Thread(std::function<void()> function)
        : function_(std::move(function)),
          thread_(CreateThread(NULL, 0, RunFunction, &function_, 0, NULL))
    {
    }
    ~Thread() { CloseHandle(thread_); }
    void join() { WaitForSingleObject(thread_, INFINITE); }

private:
    // Declared before thread_ because members are initialized in this order, and the new thread
    // may call function_ at once.
    std::function<void()> function_;
    HANDLE thread_;
};

}  // namespace

void RunConcurrently(const std::function<void()> &first, const std::function<void()> &second)
{
    // The cast is there because LPVOID is not const; RunFunction turns the pointer back into a
    // const one. No copy is needed, as the wait below outlasts the thread's use of it.
    HANDLE thread = CreateThread(NULL, 0, RunFunction, const_cast<std::function<void()> *>(&first),
                                 0, NULL);
    second();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

#else

unsigned long CurrentProcessId()
{
    return static_cast<unsigned long>(getpid());
}

void PauseMilliseconds(unsigned long milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string CurrentDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) == nullptr ? std::string() : std::string(buffer);
}

namespace {

using Lock = std::mutex;
using Locked = std::lock_guard<std::mutex>;
using Thread = std::thread;

unsigned long long NowMs()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
}

}  // namespace

struct Gate::State {
    std::mutex mutex;
    std::condition_variable openedChanged;
    // Remembers the signal: a notification sent before anyone waits is lost, but a later Wait()
    // sees this flag and returns at once.
    bool opened = false;
};

Gate::Gate() : state_(new State) {}
Gate::~Gate() = default;

void Gate::Open()
{
    // Changing the flag under the mutex keeps it from falling between a waiter's test and its
    // sleep, where the wake-up would be missed.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->opened = true;
    state_->openedChanged.notify_all();
}

void Gate::Wait()
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->openedChanged.wait(lock, [this] { return state_->opened; });
}

bool Gate::WaitFor(unsigned long milliseconds)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->openedChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                          [this] { return state_->opened; });
}

ThreadWatch ThreadWatch::Current()
{
    ThreadWatch watch;
    // The kernel's thread id, since that is what names the thread's directory under
    // /proc/self/task.
    watch.id_ = static_cast<long>(syscall(SYS_gettid));
    return watch;
}

namespace {

// Whether the thread sleeps in the kernel: its state in /proc, the field after
// the command, which is in parentheses.
bool Asleep(long id)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The last parenthesis, because the command may contain some itself: in "42 (a) b) S 1" the
    // state is the S two places after the second one.
    size_t command = line.rfind(')');
    // An unreadable file leaves the line empty, which counts as not asleep.
    return command != std::string::npos && command + 2 < line.size() &&
           (line[command + 2] == 'S' || line[command + 2] == 'D');
}

}  // namespace

// Asleep on two looks in a row: a lock that the thread meets on its way to
// the call holds it for far less than the time between them.
void ThreadWatch::AwaitBlocked(Gate &returned, unsigned long) const
{
    int looks = 0;
    // WaitFor(1) both spaces the looks a millisecond apart and ends the loop if the call has
    // already returned. One look that finds the thread running starts the count again.
    while (looks < 2 && !returned.WaitFor(1)) {
        looks = Asleep(id_) ? looks + 1 : 0;
    }
}

void RunConcurrently(const std::function<void()> &first, const std::function<void()> &second)
{
    std::thread thread(first);
    second();
    thread.join();
}

#endif

namespace {

// A released call gets this many limits more to return before the process ends.
constexpr unsigned kLimitsAfterRelease = 10;

}  // namespace

// The lock guards the fields that change while the watching thread runs; limitMs is set before
// that thread starts and stays as it is.
struct Alarm::State {
    unsigned limitMs = 0;
    Lock lock;
    bool stopping = false;
    bool armed = false;
    bool released = false;
    unsigned long long armedAt = 0;
    std::string call;
    std::function<void()> release;
    std::unique_ptr<Thread> thread;
};

Alarm::Alarm(unsigned limitMs) : state_(new State)
{
    state_->limitMs = limitMs;
    state_->thread.reset(new Thread([this] { Watch(); }));
}

Alarm::~Alarm()
{
    {
        // The inner scope gives the lock back before join(). Held any longer, it would keep
        // Watch() from seeing the flag, and both threads would wait forever.
        Locked locked(state_->lock);
        state_->stopping = true;
    }
    state_->thread->join();
}

void Alarm::Arm(const std::string &call, std::function<void()> release)
{
    Locked locked(state_->lock);
    state_->call = call;
    state_->release = std::move(release);
    state_->released = false;
    // The limit counts from here, so arming again starts a new period with its own release.
    state_->armedAt = NowMs();
    state_->armed = true;
}

bool Alarm::Disarm()
{
    Locked locked(state_->lock);
    state_->armed = false;
    return state_->released;
}

// The release runs under the lock, so that Disarm() never returns while a
// release is still on its way to a call that has already come back.
void Alarm::Watch()
{
    State &state = *state_;
    for (;;) {
        // Sleeps before taking the lock, so that Arm() and Disarm() can get it between rounds.
        PauseMilliseconds(5);
        Locked locked(state.lock);
        if (state.stopping) {
            return;
        }
        if (!state.armed) {
            continue;
        }
        unsigned long long elapsed = NowMs() - state.armedAt;
        if (!state.released && elapsed >= state.limitMs) {
            // Set first, so that the release runs once for each arming. The release must not call
            // Arm() or Disarm(), which need the lock held here.
            state.released = true;
            state.release();
        } else if (state.released && elapsed >= state.limitMs * (1ull + kLimitsAfterRelease)) {
            // Time still counts from arming: with a limit of 200 ms the release runs at about 200
            // ms and this is reached at about 2200 ms.
            std::fprintf(stderr, "%s did not return, even after its handle was closed\n",
                         state.call.c_str());
            std::fflush(stderr);
            // Ends the process without running destructors or exit handlers, which could wait for
            // the stuck call. Hence the explicit flush above.
            std::_Exit(3);
        }
    }
}

}  // namespace conformance

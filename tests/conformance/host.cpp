#include "host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <thread>
#endif

namespace conformance {

#ifdef _WIN32

unsigned long current_process_id() { return GetCurrentProcessId(); }

void pause_milliseconds(unsigned long milliseconds) { Sleep(milliseconds); }

struct Gate::State {
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
};

Gate::Gate() : state_(new State) {}
Gate::~Gate() { CloseHandle(state_->event); }
void Gate::open() { SetEvent(state_->event); }
void Gate::wait() { WaitForSingleObject(state_->event, INFINITE); }
bool Gate::wait_for(unsigned long milliseconds)
{
    return WaitForSingleObject(state_->event, milliseconds) == WAIT_OBJECT_0;
}

static DWORD WINAPI run_function(LPVOID function)
{
    (*static_cast<const std::function<void()> *>(function))();
    return 0;
}

void run_concurrently(const std::function<void()> &first, const std::function<void()> &second)
{
    HANDLE thread = CreateThread(NULL, 0, run_function,
                                 const_cast<std::function<void()> *>(&first), 0, NULL);
    second();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

#else

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

void pause_milliseconds(unsigned long milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

struct Gate::State {
    std::mutex mutex;
    std::condition_variable opened_changed;
    bool opened = false;
};

Gate::Gate() : state_(new State) {}
Gate::~Gate() = default;

void Gate::open()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->opened = true;
    state_->opened_changed.notify_all();
}

void Gate::wait()
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->opened_changed.wait(lock, [this] { return state_->opened; });
}

bool Gate::wait_for(unsigned long milliseconds)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->opened_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                           [this] { return state_->opened; });
}

void run_concurrently(const std::function<void()> &first, const std::function<void()> &second)
{
    std::thread thread(first);
    second();
    thread.join();
}

#endif

}  // namespace conformance

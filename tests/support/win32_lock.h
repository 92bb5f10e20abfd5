// A lock for the Windows test programs and its scoped holder: mingw-w64's
// win32 thread model, which they are built with, has no std::mutex.
#ifndef OSTREL_TESTS_SUPPORT_WIN32_LOCK_H
#define OSTREL_TESTS_SUPPORT_WIN32_LOCK_H

#include <windows.h>

class Lock {
public:
    Lock() { InitializeCriticalSection(&section_); }
    ~Lock() { DeleteCriticalSection(&section_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class Locked {
public:
    explicit Locked(Lock &lock) : lock_(lock) { lock_.lock(); }
    ~Locked() { lock_.unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    Lock &lock_;
};

#endif

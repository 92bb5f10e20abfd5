// A handle that closes itself: the tests' owner of what CreateFileA and
// CreateNamedPipeA return. Needs the caller's windows.h.
#ifndef OSTREL_TESTS_SUPPORT_HANDLE_H
#define OSTREL_TESTS_SUPPORT_HANDLE_H

#include <windows.h>

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(Handle &&other) noexcept : handle_(other.Release()) {}
    Handle &operator=(Handle &&other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    ~Handle() { Reset(); }

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Release()
    {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void Reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        if (Valid()) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

#endif

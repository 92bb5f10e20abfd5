// One ordered record of every call that the test doubles serve, the JVM's and
// the system's alike, so that a test can assert how they interleave. Portable
// C++17 with no test framework: the conformance runner builds it for Windows.
#ifndef OSTREL_TESTS_CALL_LOG_H
#define OSTREL_TESTS_CALL_LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::fake {

// One call as the double saw it.
//   args:    the arguments in their order, each as 64 bits: pointers and
//            handles as their address (uintptr_t), DWORDs zero-extended,
//            jint/jsize/int sign-extended.
//   result:  the returned value in the same encoding (0 for void).
//   text:    a string the call read or produced, copied at the time of the
//            call (see each double for which one).
//   bytes:   buffer contents the call read or stored.
//   atEntry: what an out-parameter held when the call began (see each double).
struct Call {
    Call() = default;
    Call(std::string callName, std::vector<std::uint64_t> callArgs)
        : name(std::move(callName)), args(std::move(callArgs))
    {
    }

    std::string name;
    std::vector<std::uint64_t> args;
    std::uint64_t result = 0;
    std::string text;
    // The wide calls only: the UTF-16 name the call read, without its NUL.
    std::u16string wideText;
    std::vector<std::uint8_t> bytes;
    std::uint64_t atEntry = 0;
    // JNI services only: the class of the exception the call left pending.
    std::string raised;
    // StringCchPrintfA only: the format and the strings given for its %s slots.
    std::string format;
    std::vector<std::string> inserts;
};

// Encodings for Call::args, named so that a test says which width it means.
inline std::uint64_t AddressOf(const void *pointer)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}
inline std::uint64_t Unsigned32(std::uint32_t value)
{
    return value;
}
inline std::uint64_t Signed32(std::int32_t value)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// A lock that needs no thread library: mingw-w64's win32 thread model has no
// std::mutex, and the log is held only for a push or a copy.
class SpinLock {
public:
    void lock()
    {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class CallLog {
public:
    void Record(Call call);
    // A misuse seen by a double (a pointer used after release, a block freed
    // twice, a service called with an exception pending, ...). Tests expect none.
    void Violation(std::string what);

    std::vector<Call> Calls() const;
    std::vector<std::string> Names() const;
    std::vector<Call> CallsNamed(const std::string &name) const;
    std::size_t Count(const std::string &name) const;
    std::vector<std::string> Violations() const;
    void Clear();

private:
    mutable SpinLock lock_;
    std::vector<Call> calls_;
    std::vector<std::string> violations_;
};

// The log that the doubles record into unless told otherwise.
CallLog &SharedLog();

}  // namespace ostrel::fake

#endif

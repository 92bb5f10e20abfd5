// What every unit test of pipe.cpp shares: fresh doubles, a last-error code
// primed to a value no call sets, and the checks that hold after any method.
#ifndef OSTREL_TESTS_UNIT_NATIVE_METHOD_FIXTURE_H
#define OSTREL_TESTS_UNIT_NATIVE_METHOD_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "call_shapes.h"
#include "fake_jni.h"
#include "fake_kernel32.h"
#include "pipe_Pipe.h"

namespace ostrel::unit {

using fake::Call;
using fake::SharedKernel32;
using fake::SharedLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A code no double and no method sets: still there means "nothing set one".
constexpr DWORD kPrimedCode = 0x0BADC0DEu;
constexpr DWORD kInvalidParameter = 87;

// Handle values and their 64-bit widening, written out rather than computed.
struct Widening {
    jint java;
    std::uint64_t system;
};
inline const std::vector<Widening> kHandleWidenings = {
    {-1, 0xFFFFFFFFFFFFFFFFull},      {-2, 0xFFFFFFFFFFFFFFFEull}, {INT_MAX, 0x000000007FFFFFFFull},
    {INT_MIN, 0xFFFFFFFF80000000ull}, {5, 0x0000000000000005ull},
};

// A system BOOL and what Java must receive for it. 2 and 256 are success
// values that a narrowing to one byte, or to 0 and 1, would lose or change.
struct BoolResult {
    std::uint64_t system;
    jint java;
};
inline const std::vector<BoolResult> kBoolResults = {
    {0, 0}, {1, 1}, {2, 2}, {256, 256}, {0xFFFFFFFFu, -1},
};

class NativeMethodTest : public ::testing::Test {
protected:
    void SetUp() override { ResetDoubles(); }

    void TearDown() override
    {
        EXPECT_THAT(SharedLog().Violations(), IsEmpty());
        EXPECT_EQ(jni_.CharsOutstanding(), 0u) << "borrowed characters not released";
        EXPECT_EQ(SharedKernel32().LiveBlocks(), 0u) << "local blocks not freed";
        EXPECT_EQ(jni_.PendingException(), "") << "an exception the test did not expect";
    }

    // For tables run inside one test: each case starts from nothing.
    void ResetDoubles()
    {
        SharedLog().Clear();
        SharedKernel32().Reset();
        SharedKernel32().PrimeLastError(kPrimedCode);
        jni_.fail = fake::FakeJni::Failures();
        jni_.duringService = nullptr;
        jni_.ClearException();
    }

    std::vector<std::string> Calls() const { return SharedLog().Names(); }

    // The one call of that name; a second one is a fault of its own.
    Call Only(const std::string &name) const
    {
        std::vector<Call> matching = SharedLog().CallsNamed(name);
        EXPECT_EQ(matching.size(), 1u) << "calls of " << name;
        return matching.empty() ? Call() : matching.front();
    }

    DWORD LastError() const { return SharedKernel32().LastError(); }

    fake::FakeJni jni_;
    JNIEnv *env_ = jni_.Env();
    // Every method ignores its class argument; the fake refuses it in any service.
    jclass cls_ = jni_.SomeClass();
};

inline std::vector<std::uint8_t> BytesOf(const std::string &text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace ostrel::unit

#endif

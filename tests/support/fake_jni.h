// A JNIEnv for tests, built on jni.h's own function table. It serves the
// services that pipe.cpp uses over strings and byte arrays it owns, records
// each call into a CallLog, can be told to fail the way a JVM fails, and
// checks that borrowed characters are given back exactly once and not used
// afterwards. Every other entry of the table is a trap that names its slot and
// aborts. Portable C++17, no test framework.
//
// Recorded calls (args after the JNIEnv, encoded as call_log.h says):
//   GetStringUTFChars     {string, isCopy}            result chars, text = the bytes handed out
//   ReleaseStringUTFChars {string, chars}
//   GetArrayLength        {array}                     result length
//   NewByteArray          {length}                    result array (0 when told to fail)
//   SetByteArrayRegion    {array, start, length, buf} bytes = the bytes copied in
//   GetByteArrayRegion    {array, start, length, buf} bytes = the bytes copied out
//   NewStringUTF          {utf}                       result string, text = the bytes read
//   GetStringLength       {string}                    result length in UTF-16 units
//   GetStringRegion       {string, start, length, buf} wideText = the units copied out
//   GetDirectBufferAddress  {buffer}                  result address (0 for no direct buffer)
//   GetDirectBufferCapacity {buffer}                  result capacity (-1 for no direct buffer)
//   SetIntArrayRegion     {array, start, length, buf} the ints copied in, as args after buf
// A call that leaves an exception pending names its class in Call::raised.
#ifndef OSTREL_TESTS_FAKE_JNI_H
#define OSTREL_TESTS_FAKE_JNI_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_log.h"

namespace ostrel::fake {

class FakeJni {
public:
    explicit FakeJni(CallLog &log = SharedLog());
    ~FakeJni();
    FakeJni(const FakeJni &) = delete;
    FakeJni &operator=(const FakeJni &) = delete;

    JNIEnv *Env() { return &env_; }
    CallLog &Log() { return log_; }

    // A Java String whose modified UTF-8 form is these bytes.
    jstring NewString(const std::string &modifiedUtf8);
    // A Java String of these UTF-16 units (its modified UTF-8 form is not served).
    jstring NewWideString(const std::u16string &utf16);
    // A Java byte[] holding these bytes.
    jbyteArray NewByteArray(const std::vector<std::uint8_t> &bytes);
    // A Java int[] of `length` zeros.
    jintArray NewIntArray(std::size_t length);
    // A direct java.nio.ByteBuffer over memory the test owns.
    jobject NewDirectBuffer(void *address, jlong capacity);
    // A java.nio.ByteBuffer on the Java heap: no address, capacity -1 to JNI.
    jobject NewHeapBuffer();
    // A stand-in for the jclass argument: an object that no service accepts.
    jclass SomeClass();

    // The contents of an object this fake made (or the VM services made).
    std::string StringBytes(jstring string) const;
    std::vector<std::uint8_t> ArrayBytes(jbyteArray array) const;
    std::vector<jint> ArrayInts(jintArray array) const;

    // Ways to fail, as a JVM out of memory does: a null result and a pending
    // java/lang/OutOfMemoryError. They stay set until cleared.
    struct Failures {
        bool stringChars = false;  // GetStringUTFChars gives no characters
        bool newString = false;    // NewStringUTF gives no string
        bool newArray = false;     // NewByteArray gives no array
    };
    Failures fail;

    // Run inside every served call, before it is served: a place for what a
    // real VM may do meanwhile, such as changing the thread's last-error code.
    std::function<void(const char *service)> duringService;

    // The class name of the pending exception, empty when none is pending.
    std::string PendingException() const { return pending_; }
    void ClearException() { pending_.clear(); }
    // Raise an exception as a Java callee would, to test calls made with one pending.
    void Raise(const std::string &exceptionClass) { pending_ = exceptionClass; }

    // Characters handed out by GetStringUTFChars and not yet released.
    std::size_t CharsOutstanding() const;

private:
    struct Object;
    struct Borrow;
    friend struct Services;  // the function table's entries, in fake_jni.cpp

    jobject Adopt(std::unique_ptr<Object> object);

    CallLog &log_;
    JNINativeInterface_ table_;
    JNIEnv env_;
    std::string pending_;
    std::vector<std::unique_ptr<Object>> objects_;
    std::vector<std::unique_ptr<Borrow>> borrows_;
};

// The byte every released character buffer is overwritten with.
constexpr unsigned char kReleasedPoison = 0xDD;

}  // namespace ostrel::fake

#endif

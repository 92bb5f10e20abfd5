/*
 * Builds the JNI function table slot by slot and leads each call made through it back to the
 * owning FakeJni, found through the table's reserved0 pointer. Java objects are heap records held
 * in objects_, and a handle is the record's address, so a service can look it up without
 * dereferencing it. A typical service runs the duringService hook, checks for a pending exception,
 * finds its object, does the work or sets pending_, and records the call last. Lent characters
 * stay in borrows_ until the fake is destroyed, and the destructor reports those not released.
 */
#include "fake_jni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test sits in an #if of its own because a preprocessor without that operator
// could not parse it on the same line as the defined() check.
#define OSTREL_HAVE_ASAN 1
#endif
#endif

#if defined(OSTREL_HAVE_ASAN)
#include <sanitizer/asan_interface.h>
#define OSTREL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define OSTREL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without ASan the macros still evaluate both arguments, so callers compile the same way and no
// variable becomes unused.
#define OSTREL_POISON(address, size) ((void)(address), (void)(size))
#define OSTREL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace ostrel::fake {

namespace {

enum Kind { kString, kByteArray, kClass, kIntArray, kByteBuffer };

// Indexed by Kind, so the two lists must keep the same order: kByteArray is 1 and selects "a
// byte[]".
const char *const kKindNames[] = {"a String", "a byte[]", "a class", "an int[]", "a ByteBuffer"};

// The UTF-16 units of a modified UTF-8 text (one to three bytes a unit).
std::u16string Utf16Of(const std::string &modifiedUtf8)
{
    // The lead byte picks the length. C3 A9 gives (3 << 6) | 0x29 = 0xE9, and E2 82 AC gives
    // 0x2000 | 0x80 | 0x2C = 0x20AC. Modified UTF-8 writes a surrogate pair as two three-byte
    // groups, so each half comes out as its own unit, as in a Java String.
    std::u16string units;
    for (std::size_t i = 0; i < modifiedUtf8.size();) {
        auto lead = static_cast<unsigned char>(modifiedUtf8[i]);
        // Yields the low six bits of the byte k places on, or 0 past the end, so a sequence cut
        // short is never read beyond the text. The index then steps past the size and the loop
        // ends.
        auto next = [&](std::size_t k) {
            return i + k < modifiedUtf8.size()
                       ? static_cast<unsigned char>(modifiedUtf8[i + k]) & 0x3F
                       : 0;
        };
        if (lead < 0x80) {
            units.push_back(lead);
            i += 1;
        } else if ((lead & 0xE0) == 0xC0) {
            units.push_back(static_cast<char16_t>(((lead & 0x1F) << 6) | next(1)));
            i += 2;
        } else {
            units.push_back(
                static_cast<char16_t>(((lead & 0x0F) << 12) | (next(1) << 6) | next(2)));
            i += 3;
        }
    }
    return units;
}

const char *const kOutOfMemory = "java/lang/OutOfMemoryError";
const char *const kIndexOutOfBounds = "java/lang/ArrayIndexOutOfBoundsException";
const char *const kNegativeArraySize = "java/lang/NegativeArraySizeException";

std::string Hex(const void *pointer)
{
    // Room for "0x", the sixteen hex digits of a 64-bit address and the NUL.
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

}  // namespace

struct FakeJni::Object {
    // Decides which of the fields below carry content. Every maker sets it before Adopt, because
    // the lookups compare it together with the address.
    Kind kind;
    std::string utf;                  // kString: modified UTF-8 bytes, no NUL
    std::u16string utf16;             // kString: the same text in UTF-16 units
    std::vector<std::uint8_t> bytes;  // kByteArray
    std::vector<jint> ints;           // kIntArray
    void *address = nullptr;          // kByteBuffer: null when not direct
    jlong capacity = -1;              // kByteBuffer: -1 when not direct
};

// Characters lent by GetStringUTFChars. The buffer stays allocated after its
// release, overwritten with kReleasedPoison (and poisoned for ASan), so that a
// late read sees garbage or is reported instead of reading valid-looking text.
struct FakeJni::Borrow {
    // Kept so that a release naming a different string can be told from a correct one.
    jstring string;
    std::unique_ptr<char[]> chars;
    std::size_t size;  // with the NUL
    bool released;
};

// The function table's entries. Each records its call, then serves it.
struct Services {
    // The table entries are plain functions with no object of their own, so the fake's address
    // travels in reserved0, which the constructor fills. Several fakes can therefore exist side by
    // side.
    static FakeJni &Self(JNIEnv *env) { return *static_cast<FakeJni *>(env->functions->reserved0); }

    // Compares addresses only and never reads through the handle, so a stale or foreign value is
    // harmless here. A handle of the wrong kind ends the search early, since no two live records
    // share an address. On failure the violation is logged and null returned; the services then
    // give their empty result without raising a Java exception.
    static FakeJni::Object *Find(FakeJni &fake, jobject handle, const char *service, Kind kind)
    {
        for (const auto &object : fake.objects_) {
            if (reinterpret_cast<jobject>(object.get()) == handle) {
                if (object->kind == kind) {
                    return object.get();
                }
                break;
            }
        }
        fake.log_.Violation(std::string(service) + ": " + Hex(handle) + " is not " +
                            kKindNames[kind] + " of this JNIEnv");
        return nullptr;
    }

    static void CheckNoPending(FakeJni &fake, const char *service)
    {
        // The hook comes before the check, so an exception that the hook raises is noticed by this
        // very call.
        Serving(fake, service);
        if (!fake.pending_.empty()) {
            // The call is still served after this violation, so the log shows what the code did
            // next.
            fake.log_.Violation(std::string(service) + " called with " + fake.pending_ +
                                " pending");
        }
    }

    static void Serving(FakeJni &fake, const char *service)
    {
        if (fake.duringService) {
            fake.duringService(service);
        }
    }

    static bool RegionFits(const FakeJni::Object &array, jsize start, jsize length)
    {
        // Both values are known to be non-negative before they are widened, and the sum is taken
        // unsigned, so it cannot overflow a jint. For four bytes, start 4 with length 0 fits,
        // while start 3 with length 2 makes 5 and does not.
        return start >= 0 && length >= 0 &&
               static_cast<std::size_t>(start) + static_cast<std::size_t>(length) <=
                   array.bytes.size();
    }

    static const char *JNICALL GetStringUTFChars(JNIEnv *env, jstring string, jboolean *isCopy)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetStringUTFChars");
        Call call{"GetStringUTFChars", {AddressOf(string), AddressOf(isCopy)}};
        const char *chars = nullptr;
        if (FakeJni::Object *object = Find(fake, string, "GetStringUTFChars", kString)) {
            if (fake.fail.stringChars) {
                // Sets the pending exception and the logged one together. The pending one lasts
                // until ClearException or a later exception replaces it.
                fake.pending_ = call.raised = kOutOfMemory;
            } else {
                auto borrow = std::make_unique<FakeJni::Borrow>();
                borrow->string = string;
                borrow->size = object->utf.size() + 1;
                // Allocated at exactly the text's size plus its NUL, so ASan can catch a read one
                // byte too far.
                borrow->chars.reset(new char[borrow->size]);
                std::memcpy(borrow->chars.get(), object->utf.c_str(), borrow->size);
                borrow->released = false;
                // Taken before the borrow is moved into the vector. The characters have their own
                // allocation, so the pointer stays good however much borrows_ grows.
                chars = borrow->chars.get();
                fake.borrows_.push_back(std::move(borrow));
                call.text = object->utf;
                if (isCopy != nullptr) {
                    *isCopy = JNI_TRUE;
                }
            }
        }
        call.result = AddressOf(chars);
        fake.log_.Record(std::move(call));
        return chars;
    }

    // Allowed with an exception pending, as in a real JVM.
    static void JNICALL ReleaseStringUTFChars(JNIEnv *env, jstring string, const char *chars)
    {
        FakeJni &fake = Self(env);
        // Runs the hook directly instead of CheckNoPending, which would log a violation for a
        // release made while an exception is pending.
        Serving(fake, "ReleaseStringUTFChars");
        fake.log_.Record(Call{"ReleaseStringUTFChars", {AddressOf(string), AddressOf(chars)}});
        FakeJni::Borrow *borrow = nullptr;
        // No buffer is freed while the fake lives, so an address belongs to one borrow at most,
        // even after its release. That is what lets a second release be recognised as such. A null
        // pointer matches nothing and is reported as not handed out.
        for (const auto &candidate : fake.borrows_) {
            if (candidate->chars.get() == chars) {
                borrow = candidate.get();
            }
        }
        if (borrow == nullptr) {
            fake.log_.Violation("ReleaseStringUTFChars: " + Hex(chars) +
                                " was not handed out by GetStringUTFChars");
            return;
        }
        // Returns before the memset below, which under ASan would itself write to poisoned memory.
        if (borrow->released) {
            fake.log_.Violation("ReleaseStringUTFChars: " + Hex(chars) + " released twice");
            return;
        }
        // A mismatched string is reported but the release still goes through, so the destructor
        // does not report the same buffer again as never released.
        if (borrow->string != string) {
            fake.log_.Violation("ReleaseStringUTFChars: " + Hex(chars) + " belongs to string " +
                                Hex(borrow->string) + ", released with " + Hex(string));
        }
        // The overwrite has to precede the ASan poisoning, since after that even this code may not
        // touch the buffer.
        std::memset(borrow->chars.get(), kReleasedPoison, borrow->size);
        OSTREL_POISON(borrow->chars.get(), borrow->size);
        borrow->released = true;
    }

    static jsize JNICALL GetArrayLength(JNIEnv *env, jarray array)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetArrayLength");
        Call call{"GetArrayLength", {AddressOf(array)}};
        jsize length = 0;
        bool isInts = false;
        // Int arrays are sought with a silent loop, because Find logs a violation when the kind
        // differs and would do so for every byte[] passed here. Only when this loop finds nothing
        // does Find look for a byte[] and report a handle that is neither.
        for (const auto &object : fake.objects_) {
            if (reinterpret_cast<jobject>(object.get()) == array && object->kind == kIntArray) {
                length = static_cast<jsize>(object->ints.size());
                isInts = true;
            }
        }
        if (isInts) {
            // served above
        } else if (FakeJni::Object *object = Find(fake, array, "GetArrayLength", kByteArray)) {
            length = static_cast<jsize>(object->bytes.size());
        }
        call.result = Signed32(length);
        fake.log_.Record(std::move(call));
        return length;
    }

    static jbyteArray JNICALL NewByteArray(JNIEnv *env, jsize length)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "NewByteArray");
        Call call{"NewByteArray", {Signed32(length)}};
        jbyteArray array = nullptr;
        // The length is judged before the failure switch, so a negative length raises
        // NegativeArraySizeException even while newArray is set.
        if (length < 0) {
            fake.pending_ = call.raised = kNegativeArraySize;
        } else if (fake.fail.newArray) {
            fake.pending_ = call.raised = kOutOfMemory;
        } else {
            auto object = std::make_unique<FakeJni::Object>();
            object->kind = kByteArray;
            object->bytes.assign(static_cast<std::size_t>(length), 0);
            array = static_cast<jbyteArray>(fake.Adopt(std::move(object)));
        }
        call.result = AddressOf(array);
        fake.log_.Record(std::move(call));
        return array;
    }

    static void JNICALL SetByteArrayRegion(JNIEnv *env, jbyteArray array, jsize start, jsize length,
                                           const jbyte *buf)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "SetByteArrayRegion");
        Call call{"SetByteArrayRegion",
                  {AddressOf(array), Signed32(start), Signed32(length), AddressOf(buf)}};
        if (FakeJni::Object *object = Find(fake, array, "SetByteArrayRegion", kByteArray)) {
            // The region is checked before the buffer, so a bad range raises the Java exception
            // even with a null buffer. A rejected call copies nothing and its log entry has no
            // bytes. A null buffer is accepted when length is 0.
            if (!RegionFits(*object, start, length)) {
                fake.pending_ = call.raised = kIndexOutOfBounds;
            } else if (length > 0 && buf == nullptr) {
                fake.log_.Violation("SetByteArrayRegion: null buffer");
            } else if (length > 0) {
                const auto *source = reinterpret_cast<const std::uint8_t *>(buf);
                call.bytes.assign(source, source + length);
                std::memcpy(object->bytes.data() + start, source, static_cast<std::size_t>(length));
            }
        }
        fake.log_.Record(std::move(call));
    }

    static void JNICALL GetByteArrayRegion(JNIEnv *env, jbyteArray array, jsize start, jsize length,
                                           jbyte *buf)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetByteArrayRegion");
        Call call{"GetByteArrayRegion",
                  {AddressOf(array), Signed32(start), Signed32(length), AddressOf(buf)}};
        if (FakeJni::Object *object = Find(fake, array, "GetByteArrayRegion", kByteArray)) {
            if (!RegionFits(*object, start, length)) {
                fake.pending_ = call.raised = kIndexOutOfBounds;
            } else if (length > 0 && buf == nullptr) {
                fake.log_.Violation("GetByteArrayRegion: null buffer");
            } else if (length > 0) {
                const std::uint8_t *source = object->bytes.data() + start;
                // The bytes are logged from the array itself, not from the caller's buffer, so the
                // entry shows what was delivered whatever the caller does with it later. On a bad
                // range buf is left untouched.
                call.bytes.assign(source, source + length);
                std::memcpy(buf, source, static_cast<std::size_t>(length));
            }
        }
        fake.log_.Record(std::move(call));
    }

    static jstring JNICALL NewStringUTF(JNIEnv *env, const char *utf)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "NewStringUTF");
        Call call{"NewStringUTF", {AddressOf(utf)}};
        jstring string = nullptr;
        if (utf == nullptr) {
            fake.log_.Violation("NewStringUTF: null text");
        } else {
            // Copied before the failure switch is looked at, so a test can see which text was
            // offered even when no string comes back.
            call.text = utf;
            if (fake.fail.newString) {
                fake.pending_ = call.raised = kOutOfMemory;
            } else {
                auto object = std::make_unique<FakeJni::Object>();
                object->kind = kString;
                object->utf = utf;
                string = static_cast<jstring>(fake.Adopt(std::move(object)));
            }
        }
        call.result = AddressOf(string);
        fake.log_.Record(std::move(call));
        return string;
    }

    static jsize JNICALL GetStringLength(JNIEnv *env, jstring string)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetStringLength");
        Call call{"GetStringLength", {AddressOf(string)}};
        jsize length = 0;
        if (FakeJni::Object *object = Find(fake, string, "GetStringLength", kString)) {
            length = static_cast<jsize>(object->utf16.size());
        }
        call.result = Signed32(length);
        fake.log_.Record(std::move(call));
        return length;
    }

    static void JNICALL GetStringRegion(JNIEnv *env, jstring string, jsize start, jsize length,
                                        jchar *buf)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetStringRegion");
        Call call{"GetStringRegion",
                  {AddressOf(string), Signed32(start), Signed32(length), AddressOf(buf)}};
        if (FakeJni::Object *object = Find(fake, string, "GetStringRegion", kString)) {
            if (start < 0 || length < 0 ||
                static_cast<std::size_t>(start) + static_cast<std::size_t>(length) >
                    object->utf16.size()) {
                fake.pending_ = call.raised = "java/lang/StringIndexOutOfBoundsException";
            } else if (length > 0 && buf == nullptr) {
                fake.log_.Violation("GetStringRegion: null buffer");
            } else {
                // The range check above guarantees start is at most the size, which substr needs
                // in order not to throw. A zero length at the very end gives an empty text, and
                // the loop then never touches buf, which may be null.
                call.wideText = object->utf16.substr(static_cast<std::size_t>(start),
                                                     static_cast<std::size_t>(length));
                for (jsize i = 0; i < length; ++i) {
                    buf[i] = static_cast<jchar>(call.wideText[static_cast<std::size_t>(i)]);
                }
            }
        }
        fake.log_.Record(std::move(call));
    }

    static void *JNICALL GetDirectBufferAddress(JNIEnv *env, jobject buffer)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetDirectBufferAddress");
        Call call{"GetDirectBufferAddress", {AddressOf(buffer)}};
        void *address = nullptr;
        if (FakeJni::Object *object = Find(fake, buffer, "GetDirectBufferAddress", kByteBuffer)) {
            address = object->address;
        }
        call.result = AddressOf(address);
        fake.log_.Record(std::move(call));
        return address;
    }

    static jlong JNICALL GetDirectBufferCapacity(JNIEnv *env, jobject buffer)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "GetDirectBufferCapacity");
        Call call{"GetDirectBufferCapacity", {AddressOf(buffer)}};
        jlong capacity = -1;
        if (FakeJni::Object *object = Find(fake, buffer, "GetDirectBufferCapacity", kByteBuffer)) {
            capacity = object->capacity;
        }
        // A capacity of -1 is logged as 0xFFFFFFFFFFFFFFFF, the same as a sign-extended value.
        call.result = static_cast<std::uint64_t>(capacity);
        fake.log_.Record(std::move(call));
        return capacity;
    }

    static void JNICALL SetIntArrayRegion(JNIEnv *env, jintArray array, jsize start, jsize length,
                                          const jint *buf)
    {
        FakeJni &fake = Self(env);
        CheckNoPending(fake, "SetIntArrayRegion");
        Call call{"SetIntArrayRegion",
                  {AddressOf(array), Signed32(start), Signed32(length), AddressOf(buf)}};
        if (FakeJni::Object *object = Find(fake, array, "SetIntArrayRegion", kIntArray)) {
            if (start < 0 || length < 0 ||
                static_cast<std::size_t>(start) + static_cast<std::size_t>(length) >
                    object->ints.size()) {
                fake.pending_ = call.raised = kIndexOutOfBounds;
            } else if (length > 0 && buf == nullptr) {
                fake.log_.Violation("SetIntArrayRegion: null buffer");
            } else {
                for (jsize i = 0; i < length; ++i) {
                    object->ints[static_cast<std::size_t>(start + i)] = buf[i];
                    // The values follow the four fixed arguments, so storing 7 and -1 leaves six
                    // entries, the last of them all one bits. A rejected call keeps just the four.
                    call.args.push_back(Signed32(buf[i]));
                }
            }
        }
        fake.log_.Record(std::move(call));
    }

    // Every entry that pipe.cpp has no business calling. The first argument of
    // each is the JNIEnv, whatever the rest are, so the trap can report it.
    template <std::size_t Slot>
    static void JNICALL Unexpected(JNIEnv *env)
    {
        FakeJni &fake = Self(env);
        std::string what = "unexpected call of JNI function table slot " + std::to_string(Slot) +
                           " (see the order of JNINativeInterface_ in jni.h)";
        // Logged and printed before the abort, so the slot number reaches the console even though
        // no test gets to read the log. Returning is no option, as the real entry's return type is
        // unknown here.
        fake.log_.Record(Call{what, {}});
        fake.log_.Violation(what);
        std::fprintf(stderr, "fake JNIEnv: %s\n", what.c_str());
        std::fflush(stderr);
        std::abort();
    }

    // Expands to one PlaceTrap call for each slot number in the sequence.
    template <std::size_t... Slots>
    static void FillWithTraps(JNINativeInterface_ &table, std::index_sequence<Slots...>)
    {
        (PlaceTrap<Slots>(table), ...);
    }

    template <std::size_t Slot>
    static void PlaceTrap(JNINativeInterface_ &table)
    {
        // The first four slots are the reserved pointers, not functions.
        if constexpr (Slot >= 4) {
            void(JNICALL * trap)(JNIEnv *) = &Unexpected<Slot>;
            // The slots have many different function pointer types, so the trap's address is
            // copied in as raw bytes at the slot's offset. With eight-byte pointers, slot 6 starts
            // at byte 48.
            std::memcpy(reinterpret_cast<unsigned char *>(&table) + Slot * sizeof(void *), &trap,
                        sizeof trap);
        }
    }
};

namespace {
// Taken from the table's size, so a jni.h with more entries gets traps for them without a change
// here.
constexpr std::size_t kTableSlots = sizeof(JNINativeInterface_) / sizeof(void *);
static_assert(sizeof(JNINativeInterface_) % sizeof(void *) == 0,
              "the JNI function table is a run of pointers");
}  // namespace

FakeJni::FakeJni(CallLog &log) : log_(log), table_(), env_()
{
    // Traps go in first, over every slot from 4 on, and the served entries then replace theirs. In
    // the opposite order each service would be overwritten by a trap. To serve another entry, add
    // its assignment below.
    Services::FillWithTraps(table_, std::make_index_sequence<kTableSlots>());
    table_.reserved0 = this;
    table_.GetStringUTFChars = &Services::GetStringUTFChars;
    table_.ReleaseStringUTFChars = &Services::ReleaseStringUTFChars;
    table_.GetArrayLength = &Services::GetArrayLength;
    table_.NewByteArray = &Services::NewByteArray;
    table_.SetByteArrayRegion = &Services::SetByteArrayRegion;
    table_.GetByteArrayRegion = &Services::GetByteArrayRegion;
    table_.NewStringUTF = &Services::NewStringUTF;
    table_.GetStringLength = &Services::GetStringLength;
    table_.GetStringRegion = &Services::GetStringRegion;
    table_.GetDirectBufferAddress = &Services::GetDirectBufferAddress;
    table_.GetDirectBufferCapacity = &Services::GetDirectBufferCapacity;
    table_.SetIntArrayRegion = &Services::SetIntArrayRegion;
    // The environment points into this same object, so a FakeJni must stay where it was built. The
    // log passed in must outlive it, because the destructor still writes there.
    env_.functions = &table_;
}

FakeJni::~FakeJni()
{
    for (const auto &borrow : borrows_) {
        if (borrow->released) {
            // Manual poisoning is lifted before the unique_ptr hands the buffer back to the
            // allocator.
            OSTREL_UNPOISON(borrow->chars.get(), borrow->size);
        } else {
            log_.Violation("GetStringUTFChars: characters " + Hex(borrow->chars.get()) +
                           " of string " + Hex(borrow->string) + " never released");
        }
    }
}

jobject FakeJni::Adopt(std::unique_ptr<Object> object)
{
    // The vector may move its unique_ptrs as it grows, but not the objects they own, so the handle
    // stays valid until the fake is destroyed. Nothing removes an object earlier.
    jobject handle = reinterpret_cast<jobject>(object.get());
    objects_.push_back(std::move(object));
    return handle;
}

jstring FakeJni::NewString(const std::string &modifiedUtf8)
{
    auto object = std::make_unique<Object>();
    object->kind = kString;
    object->utf = modifiedUtf8;
    // Both forms are filled, so the string answers the character services as well as the UTF-16
    // ones.
    object->utf16 = Utf16Of(modifiedUtf8);
    return static_cast<jstring>(Adopt(std::move(object)));
}

jstring FakeJni::NewWideString(const std::u16string &utf16)
{
    auto object = std::make_unique<Object>();
    object->kind = kString;
    // Leaves utf empty, and that is what GetStringUTFChars and StringBytes read.
    object->utf16 = utf16;
    return static_cast<jstring>(Adopt(std::move(object)));
}

jintArray FakeJni::NewIntArray(std::size_t length)
{
    auto object = std::make_unique<Object>();
    object->kind = kIntArray;
    object->ints.assign(length, 0);
    return static_cast<jintArray>(Adopt(std::move(object)));
}

jobject FakeJni::NewDirectBuffer(void *address, jlong capacity)
{
    auto object = std::make_unique<Object>();
    object->kind = kByteBuffer;
    object->address = address;
    object->capacity = capacity;
    return Adopt(std::move(object));
}

jobject FakeJni::NewHeapBuffer()
{
    auto object = std::make_unique<Object>();
    // The record's defaults, a null address and capacity -1, are already what JNI reports for a
    // buffer that is not direct.
    object->kind = kByteBuffer;
    return Adopt(std::move(object));
}

std::vector<jint> FakeJni::ArrayInts(jintArray array) const
{
    for (const auto &object : objects_) {
        if (reinterpret_cast<jobject>(object.get()) == array && object->kind == kIntArray) {
            return object->ints;
        }
    }
    // An unknown handle and an empty array both return an empty vector; the violation is what
    // tells them apart. The result is a copy, so later writes to the array do not show in it.
    log_.Violation("arrayInts: " + Hex(array) + " is not an int[] of this JNIEnv");
    return {};
}

jbyteArray FakeJni::NewByteArray(const std::vector<std::uint8_t> &bytes)
{
    auto object = std::make_unique<Object>();
    object->kind = kByteArray;
    object->bytes = bytes;
    return static_cast<jbyteArray>(Adopt(std::move(object)));
}

jclass FakeJni::SomeClass()
{
    // A new object on each call, so two classes never compare equal.
    auto object = std::make_unique<Object>();
    object->kind = kClass;
    return static_cast<jclass>(Adopt(std::move(object)));
}

std::string FakeJni::StringBytes(jstring string) const
{
    for (const auto &object : objects_) {
        if (reinterpret_cast<jobject>(object.get()) == string && object->kind == kString) {
            return object->utf;
        }
    }
    log_.Violation("stringBytes: " + Hex(string) + " is not a String of this JNIEnv");
    return std::string();
}

std::vector<std::uint8_t> FakeJni::ArrayBytes(jbyteArray array) const
{
    for (const auto &object : objects_) {
        if (reinterpret_cast<jobject>(object.get()) == array && object->kind == kByteArray) {
            return object->bytes;
        }
    }
    log_.Violation("arrayBytes: " + Hex(array) + " is not a byte[] of this JNIEnv");
    return {};
}

std::size_t FakeJni::CharsOutstanding() const
{
    std::size_t outstanding = 0;
    for (const auto &borrow : borrows_) {
        outstanding += borrow->released ? 0 : 1;
    }
    return outstanding;
}

}  // namespace ostrel::fake

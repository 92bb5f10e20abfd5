// Handles and the thread's last-error code: handle values, dispatch to the
// object behind a handle, closing while in use, and use from many threads.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handle.h"
#include "temp_dir.h"
#include "handles.h"
#include "win32_constants.h"

namespace {

constexpr DWORD kSentinel = 0xDEADu;

TEST(LastError, BelongsToEachThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = kSentinel;
    std::thread other([&] {
        seenByOther = GetLastError();  // a new thread starts with 0
        SetLastError(ERROR_INVALID_HANDLE);
        ReadFile(NULL, nullptr, 0, nullptr, nullptr);  // a failing call on that thread
    });
    other.join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Handles, AreDistinctMultiplesOfFourThatFitAJavaInt)
{
    std::vector<HANDLE> handles;
    std::set<uintptr_t> values;
    for (int i = 0; i < 300; ++i) {
        HANDLE handle = CreateFileA("/dev/null", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        handles.push_back(handle);
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        EXPECT_NE(value, 0u);
        EXPECT_EQ(value % 4, 0u);
        EXPECT_LE(value, static_cast<uintptr_t>(INT_MAX));
        EXPECT_TRUE(values.insert(value).second) << "handed out twice: " << value;
    }
    // Closing every other one and opening again still never hands out an open number.
    for (size_t i = 0; i < handles.size(); i += 2) {
        ASSERT_TRUE(CloseHandle(handles[i]));
        values.erase(reinterpret_cast<uintptr_t>(handles[i]));
    }
    for (size_t i = 0; i < handles.size(); i += 2) {
        handles[i] = CreateFileA("/dev/null", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(handles[i], INVALID_HANDLE_VALUE);
        EXPECT_TRUE(values.insert(reinterpret_cast<uintptr_t>(handles[i])).second);
    }
    for (HANDLE handle : handles) {
        EXPECT_TRUE(CloseHandle(handle));
    }
}

// Handles that were never opened fail; the process and thread pseudo-handles
// close as nothing and succeed, as on Windows, leaving the code alone.
TEST(Handles, CloseHandleOfValuesNeverOpened)
{
    struct Case {
        intptr_t value;
        BOOL closes;
    };
    const Case cases[] = {{-1, TRUE}, {-2, TRUE},  {0, FALSE},
                          {3, FALSE}, {-3, FALSE}, {INT_MAX - 3, FALSE}};
    for (const Case &c : cases) {
        SetLastError(kSentinel);
        EXPECT_EQ(CloseHandle(reinterpret_cast<HANDLE>(c.value)), c.closes) << c.value;
        EXPECT_EQ(GetLastError(), c.closes ? kSentinel : ERROR_INVALID_HANDLE) << c.value;
    }
}

// An object that pipes would be: it answers reads with a scripted result and
// can hold a reader inside Read until told to go on.
class ScriptedObject : public ostrel::KernelObject {
public:
    explicit ScriptedObject(std::atomic<int> *destroyed) : destroyed_(destroyed) {}
    ~ScriptedObject() override { destroyed_->fetch_add(1); }

    DWORD Read(void *buffer, DWORD count, DWORD *transferred) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            inRead_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holdReaders_; });
        }
        lastBuffer = buffer;
        lastCount = count;
        *transferred = 3;
        return ERROR_MORE_DATA;
    }

    void Close() override { closed.store(true); }

    void HoldReaders(bool hold)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdReaders_ = hold;
        changed_.notify_all();
    }

    void WaitForReader()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inRead_; });
    }

    std::atomic<bool> closed{false};
    void *lastBuffer = nullptr;
    DWORD lastCount = 0;

private:
    std::atomic<int> *destroyed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdReaders_ = false;
    bool inRead_ = false;
};

TEST(Handles, CallsReachTheObjectAndItsPartialResult)
{
    std::atomic<int> destroyed{0};
    auto object = std::make_shared<ScriptedObject>(&destroyed);
    HANDLE handle = ostrel::InsertHandle(object).ValueOr(INVALID_HANDLE_VALUE);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    char buffer[8];
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &count, NULL));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(count, 3u);  // the bytes a failing read delivered still count
    EXPECT_EQ(object->lastBuffer, buffer);
    EXPECT_EQ(object->lastCount, sizeof buffer);

    // What the object does not carry out fails as Windows fails a call that does not apply.
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteFile(handle, "a", 1, &count, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(FlushFileBuffers(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    SetLastError(kSentinel);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), kSentinel);  // success leaves the code alone
    EXPECT_TRUE(object->closed);
    object.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(Handles, AnObjectOutlivesItsHandleWhileAThreadIsInside)
{
    std::atomic<int> destroyed{0};
    auto object = std::make_shared<ScriptedObject>(&destroyed);
    std::weak_ptr<ScriptedObject> watch = object;
    object->HoldReaders(true);
    HANDLE handle = ostrel::InsertHandle(object).ValueOr(INVALID_HANDLE_VALUE);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ScriptedObject *raw = object.get();
    object.reset();  // from here on only the handle table and the reader hold it

    DWORD count = 0;
    char buffer[4];
    std::thread reader([&] { ReadFile(handle, buffer, sizeof buffer, &count, NULL); });
    raw->WaitForReader();
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(destroyed, 0);  // the reader still holds it
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    raw->HoldReaders(false);
    reader.join();
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(watch.expired());
}

// An object whose calls wait, inside, until the test lets each go, and that
// records the order in which they came in and how many were in at once.
class GatedObject : public ostrel::KernelObject {
public:
    DWORD Read(void *, DWORD, DWORD *transferred) override
    {
        *transferred = 0;
        return Pass('R');
    }
    DWORD Write(const void *, DWORD count, DWORD *transferred) override
    {
        *transferred = count;
        return Pass('W');
    }
    DWORD Flush() override { return Pass('F'); }
    void Close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // Lets the call inside return, once one is inside.
    void Release()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_ > 0; });
        ++released_;
        changed_.notify_all();
    }

    std::string Order()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    int MostInside()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return mostInside_;
    }

private:
    DWORD Pass(char call)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        order_ += call;
        mostInside_ = std::max(mostInside_, ++inside_);
        int ticket = static_cast<int>(order_.size());
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= ticket || closed_; });
        --inside_;
        if (released_ < ticket) {
            return ERROR_BROKEN_PIPE;  // woken by the close, as a pipe is
        }
        return ERROR_SUCCESS;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string order_;
    int inside_ = 0, mostInside_ = 0, released_ = 0;
    bool closed_ = false;
};

// Starts `call` on a thread once the calls before it have taken their turns,
// and waits until it has taken its own.
void ArriveInTurn(std::vector<std::thread> &threads, ostrel::CallQueue &calls,
                  std::function<void()> call)
{
    uint32_t before = calls.Queued();
    threads.emplace_back(std::move(call));
    while (calls.Queued() == before) {
        std::this_thread::yield();
    }
}

TEST(Handles, CallsOnOneHandleRunOneAtATimeInTheOrderTheyCame)
{
    auto object = std::make_shared<GatedObject>();
    HANDLE handle = ostrel::InsertHandle(object).ValueOr(INVALID_HANDLE_VALUE);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    auto other = std::make_shared<GatedObject>();
    HANDLE otherHandle = ostrel::InsertHandle(other).ValueOr(INVALID_HANDLE_VALUE);
    ASSERT_NE(otherHandle, INVALID_HANDLE_VALUE);

    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    std::function<void()> read = [&] {
        char buffer[4];
        DWORD count;
        succeeded += ReadFile(handle, buffer, sizeof buffer, &count, NULL);
    };
    std::function<void()> write = [&] {
        DWORD count;
        succeeded += WriteFile(handle, "abc", 3, &count, NULL);
    };
    std::function<void()> flush = [&] { succeeded += FlushFileBuffers(handle); };
    ostrel::CallQueue &calls = object->Calls();
    for (const std::function<void()> &call : {read, write, flush, read, write}) {
        ArriveInTurn(threads, calls, call);
    }
    EXPECT_EQ(object->Order(), "R");  // the rest wait outside

    // Another handle's calls do not wait behind these.
    std::thread elsewhere([&] { succeeded += FlushFileBuffers(otherHandle); });
    other->Release();
    elsewhere.join();

    for (int i = 0; i < 5; ++i) {
        object->Release();
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(object->Order(), "RWFRW");
    EXPECT_EQ(object->MostInside(), 1);
    EXPECT_EQ(succeeded, 6);
    EXPECT_EQ(calls.Queued(), 0u);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(CloseHandle(otherHandle));
}

TEST(Handles, ACloseWakesTheCallInsideAndFailsTheCallsWaitingAsOnAClosedHandle)
{
    auto object = std::make_shared<GatedObject>();
    HANDLE handle = ostrel::InsertHandle(object).ValueOr(INVALID_HANDLE_VALUE);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<std::thread> threads;
    DWORD readError = 0, writeError = 0, flushError = 0;
    ArriveInTurn(threads, object->Calls(), [&] {
        char buffer[4];
        DWORD count;
        readError = ReadFile(handle, buffer, sizeof buffer, &count, NULL) ? 0 : GetLastError();
    });
    ArriveInTurn(threads, object->Calls(), [&] {
        DWORD count;
        writeError = WriteFile(handle, "abc", 3, &count, NULL) ? 0 : GetLastError();
    });
    ArriveInTurn(threads, object->Calls(),
                 [&] { flushError = FlushFileBuffers(handle) ? 0 : GetLastError(); });
    ASSERT_TRUE(CloseHandle(handle));
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(readError, ERROR_BROKEN_PIPE);
    EXPECT_EQ(writeError, ERROR_INVALID_HANDLE);
    EXPECT_EQ(flushError, ERROR_INVALID_HANDLE);
    EXPECT_EQ(object->Order(), "R");  // the waiting calls never reached the object
}

class ThreadedFilesTest : public TempDirTest {};

// Many threads at once: each opens, writes, reads back and closes its own
// files, while all of them read one shared handle. (Closing a handle that
// others still use is the test above: here a closed number could be handed
// out again to another thread's file, as on Windows.)
TEST_F(ThreadedFilesTest, HandlesServeManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    MakeFile("shared", std::string(kThreads * kRounds * 256, 's'));
    HANDLE shared = CreateFileA(Path("shared").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                OPEN_EXISTING, 0, NULL);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::string name = Path("t" + std::to_string(t));
                std::string data = name + "/" + std::to_string(round);
                HANDLE own = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                         CREATE_ALWAYS, 0, NULL);
                DWORD count = 0;
                char back[128];
                bool ok = own != INVALID_HANDLE_VALUE &&
                          WriteFile(own, data.data(), static_cast<DWORD>(data.size()), &count,
                                    NULL) &&
                          count == data.size() && CloseHandle(own);
                own = CreateFileA(name.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
                ok = ok && own != INVALID_HANDLE_VALUE &&
                     ReadFile(own, back, sizeof back, &count, NULL) &&
                     std::string(back, count) == data && CloseHandle(own);
                char chunk[256];
                ok = ok && ReadFile(shared, chunk, sizeof chunk, &count, NULL) &&
                     count == sizeof chunk;
                if (!ok) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(CloseHandle(shared));
}

}  // namespace

// Completion ports: creation and association, batches in FIFO order,
// time-outs, posts that wake a waiter, a close that releases one, and many
// threads posting and taking at once.
#include <windows.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "completion_ports.h"
#include "handle.h"
#include "handles.h"
#include "temp_dir.h"
#include "win32_constants.h"

namespace {

// Each test gets a fresh port from the fixture and drives it through the Windows calls: entries go
// in with PostQueuedCompletionStatus and mostly come out through Take, which turns the raw result
// of GetQueuedCompletionStatusEx into a vector. Tests about refusals call the API directly, to
// check the return value and the last error together. Threads share the port's handle and are
// joined before their results are read. The sentinel is planted as the last error before a call,
// so that a call that leaves the code alone can be told from one that sets it.
constexpr DWORD kSentinel = 0xDEADu;

class CompletionPortTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
        // Failure here is NULL, not INVALID_HANDLE_VALUE. The assertion leaves SetUp before port_
        // is given a handle that does not exist.
        ASSERT_NE(port, nullptr);
        port_.Reset(port);
    }

    // Takes what the port hands out within `milliseconds`: the entries, or
    // none with the call's code in `error`.
    std::vector<OVERLAPPED_ENTRY> Take(ULONG count, DWORD milliseconds, DWORD *error = nullptr)
    {
        // Sized to `count` first, because the call writes straight into the vector's storage, and
        // cut to the number removed afterwards: asked for 10 with three queued, it ends with size
        // 3.
        std::vector<OVERLAPPED_ENTRY> entries(count);
        // Starts as a value no call here would report, so the zero expected on failure must have
        // been written by the call itself.
        ULONG removed = kSentinel;
        SetLastError(kSentinel);
        BOOL taken = GetQueuedCompletionStatusEx(port_.Get(), entries.data(), count, &removed,
                                                 milliseconds, FALSE);
        // Read before anything else can change it. On success the caller gets the sentinel back.
        if (error != nullptr) {
            *error = GetLastError();
        }
        if (!taken) {
            EXPECT_EQ(removed, 0u);
            return {};
        }
        EXPECT_EQ(GetLastError(), kSentinel) << "success leaves the code alone";
        entries.resize(removed);
        return entries;
    }

    Handle port_;
};

TEST_F(CompletionPortTest, HandsOutEntriesInBatchesOldestFirst)
{
    // Each entry carries its number in three fields: key 3 goes with 103 bytes and pointer 0x1003,
    // so swapped or mixed fields would show. The pointers are mere numbers, and the port has to
    // hand them back without following them.
    for (ULONG_PTR key = 0; key < 5; ++key) {
        SetLastError(kSentinel);
        ASSERT_TRUE(PostQueuedCompletionStatus(port_.Get(), static_cast<DWORD>(100 + key), key,
                                               reinterpret_cast<LPOVERLAPPED>(0x1000 + key)));
        EXPECT_EQ(GetLastError(), kSentinel);
    }
    std::vector<OVERLAPPED_ENTRY> first = Take(2, 0);
    // Asking for 10 with only three left has to return those three at once; a wait for a full
    // batch would hang here.
    std::vector<OVERLAPPED_ENTRY> rest = Take(10, INFINITE);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(rest.size(), 3u);
    first.insert(first.end(), rest.begin(), rest.end());
    for (ULONG_PTR key = 0; key < 5; ++key) {
        SCOPED_TRACE(key);
        EXPECT_EQ(first[key].lpCompletionKey, key);
        EXPECT_EQ(first[key].lpOverlapped, reinterpret_cast<LPOVERLAPPED>(0x1000 + key));
        EXPECT_EQ(first[key].Internal, 0u) << "a posted entry's status is success";
        EXPECT_EQ(first[key].dwNumberOfBytesTransferred, 100 + key);
    }
}

TEST_F(CompletionPortTest, AnEmptyPortTimesOut)
{
    // Zero only polls, while 20 really blocks before it gives up; both must end with the same
    // code.
    for (DWORD milliseconds : {0u, 20u}) {
        DWORD error = 0;
        EXPECT_TRUE(Take(4, milliseconds, &error).empty());
        EXPECT_EQ(error, WAIT_TIMEOUT);
    }
}

TEST_F(CompletionPortTest, APostWakesAThreadWaitingForEver)
{
    std::vector<OVERLAPPED_ENTRY> taken;
    std::thread waiter([&] { taken = Take(4, INFINITE); });
    // The post may come before or after the waiter blocks, and either order must deliver the
    // entry. The join then makes `taken` readable from this thread.
    ASSERT_TRUE(PostQueuedCompletionStatus(port_.Get(), 7, 42, NULL));
    waiter.join();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].lpCompletionKey, 42u);
}

TEST_F(CompletionPortTest, ClosingThePortReleasesItsWaitersAndDropsItsEntries)
{
    // The object behind the handle is needed to see how many threads are waiting in it. The shared
    // pointer keeps it alive for that.
    std::shared_ptr<ostrel::CompletionPort> port =
        ostrel::LookupHandleOf<ostrel::CompletionPort>(port_.Get(), ERROR_INVALID_HANDLE)
            .ValueOr(nullptr);
    ASSERT_TRUE(port);
    constexpr int kWaiters = 2;
    std::atomic<int> abandoned{0};
    std::vector<std::thread> waiters;
    // A copy of the raw value, because the waiters and the calls at the end use it after port_ has
    // released it.
    HANDLE handle = port_.Get();
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            OVERLAPPED_ENTRY entry;
            ULONG removed = kSentinel;
            // All three conditions count: the call failed, the code is the abandoned one, and
            // `removed` was overwritten with zero. The last error belongs to the thread, so each
            // waiter has to read its own.
            if (!GetQueuedCompletionStatusEx(handle, &entry, 1, &removed, INFINITE, FALSE) &&
                GetLastError() == ERROR_ABANDONED_WAIT_0 && removed == 0) {
                ++abandoned;
            }
        });
    }
    // The close must wait until both threads are inside. A thread that arrived later would find an
    // invalid handle, not an abandoned wait, and the count would stay below 2.
    while (port->Removers() < kWaiters) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(CloseHandle(port_.Release()));
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(abandoned.load(), kWaiters);

    OVERLAPPED_ENTRY entry;
    ULONG removed;
    // A call begun after the close gets a different code from one the close interrupted.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(handle, &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PostQueuedCompletionStatus(handle, 0, 0, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CompletionPortTest, AWaitOnThePortSeesEntriesWithoutTakingThem)
{
    EXPECT_EQ(WaitForSingleObject(port_.Get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(PostQueuedCompletionStatus(port_.Get(), 0, 1, NULL));
    EXPECT_EQ(WaitForSingleObject(port_.Get(), 0), WAIT_OBJECT_0);
    // Getting the entry here proves that the successful wait before it took nothing; once it is
    // gone, the port is unsignaled again.
    EXPECT_EQ(Take(4, 0).size(), 1u);
    EXPECT_EQ(WaitForSingleObject(port_.Get(), 0), WAIT_TIMEOUT);
}

TEST_F(CompletionPortTest, RefusesWhatIsNoPortAndArgumentsWithoutRoom)
{
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(event, nullptr);
    OVERLAPPED_ENTRY entry;
    ULONG removed;
    // The event is a live handle, so only its type can be the reason for the refusal. SetEvent on
    // the port checks the opposite mix-up.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(event, &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PostQueuedCompletionStatus(event, 0, 0, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(port_.Get()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The port is good this time, so the code must blame the argument: first no room for entries,
    // then no array.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port_.Get(), &entry, 0, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port_.Get(), NULL, 1, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(CompletionPortTest, CreationAndAssociationAnswerAsWindowsDoes)
{
    SetLastError(kSentinel);
    // INVALID_HANDLE_VALUE as the file asks for a new port, which contradicts naming an existing
    // one.
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port_.Get(), 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateIoCompletionPort(NULL, NULL, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Every file of the layer is opened without FILE_FLAG_OVERLAPPED.
    Handle file(CreateFileA(Path("f").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    ASSERT_TRUE(file.Valid());
    EXPECT_EQ(CreateIoCompletionPort(file.Get(), port_.Get(), 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Without an existing port the call would have to create one and associate the file with it;
    // it is refused just the same.
    EXPECT_EQ(CreateIoCompletionPort(file.Get(), NULL, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    EXPECT_EQ(CreateIoCompletionPort(event, port_.Get(), 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event));
}

// Bounded: 4 posters of 2000 entries each, 3 takers; every entry comes out once.
TEST_F(CompletionPortTest, ManyThreadsPostAndTakeEachEntryOnce)
{
    constexpr int kPosters = 4;
    constexpr ULONG_PTR kEach = 2000;
    constexpr ULONG_PTR kTotal = kPosters * kEach;
    std::atomic<ULONG_PTR> takenCount{0};
    // Each taker fills a vector of its own, so the keys need no lock. The outer vector has its
    // final size before the threads start, which keeps their references valid.
    std::vector<std::vector<ULONG_PTR>> takenBy(3);
    std::vector<std::thread> threads;
    for (auto &keys : takenBy) {
        threads.emplace_back([&] {
            while (takenCount.load() < kTotal) {
                OVERLAPPED_ENTRY entries[16];
                ULONG removed = 0;
                // The short time-out lets a taker look at the count again. With INFINITE, one that
                // passed the check just before another took the last entries would never return.
                if (GetQueuedCompletionStatusEx(port_.Get(), entries, 16, &removed, 10, FALSE)) {
                    for (ULONG i = 0; i < removed; ++i) {
                        keys.push_back(entries[i].lpCompletionKey);
                    }
                    takenCount += removed;
                }
            }
        });
    }
    for (int poster = 0; poster < kPosters; ++poster) {
        // `poster` is captured by value because the loop goes on changing it.
        threads.emplace_back([&, poster] {
            for (ULONG_PTR i = 0; i < kEach; ++i) {
                // Every key is unique: poster 3 with i = 5 posts 6005, and together the keys run
                // from 0 to 7999.
                EXPECT_TRUE(PostQueuedCompletionStatus(port_.Get(), 0, poster * kEach + i, NULL));
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::set<ULONG_PTR> keys;
    std::size_t count = 0;
    for (const auto &taken : takenBy) {
        keys.insert(taken.begin(), taken.end());
        count += taken.size();
    }
    // Both checks are needed: with one entry lost and another handed out twice the count is still
    // 8000, but the set holds only 7999 keys.
    EXPECT_EQ(count, kTotal);
    EXPECT_EQ(keys.size(), kTotal);
}

}  // namespace

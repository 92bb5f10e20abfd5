// Local memory, lstrlenA, StringCchPrintfA and FormatMessageA.
#include <windows.h>
#include <strsafe.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "errors.h"
#include "zeroed_pages.h"
#include "win32_constants.h"

namespace {

constexpr DWORD kSentinel = 0xDEADu;
constexpr DWORD kSystemText = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_FROM_SYSTEM;
constexpr DWORD kDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
constexpr SIZE_T kLargeBlock = SIZE_T{1} << 20;

TEST(LocalMemory, ZeroInitBlocksAreZeroAndAtLeastTheSizeAsked)
{
    for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{40}, SIZE_T{4097}, SIZE_T{1} << 20}) {
        SCOPED_TRACE(size);
        // Dirty the heap first so that a block that is not cleared shows it.
        HLOCAL dirty = LocalAlloc(LMEM_FIXED, size + 64);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xA5, size + 64);
        LocalFree(dirty);

        unsigned char *block = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, size));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(LocalSize(block), size);
        EXPECT_EQ(std::vector<unsigned char>(block, block + size),
                  std::vector<unsigned char>(size, 0));
        std::memset(block, 0x5A, size);  // all of it may be written
        EXPECT_EQ(LocalFree(block), nullptr);
    }
}

TEST(LocalMemory, AnImpossibleSizeFailsWithNotEnoughMemory)
{
    SetLastError(kSentinel);
    EXPECT_EQ(LocalAlloc(LMEM_ZEROINIT, static_cast<SIZE_T>(-1)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(LocalMemory, LocalFreeLeavesTheLastErrorCode)
{
    HLOCAL block = LocalAlloc(LMEM_ZEROINIT, 16);
    ASSERT_NE(block, nullptr);
    SetLastError(ERROR_BROKEN_PIPE);
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(LocalFree(NULL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

// A pointer that LocalAlloc never gave, or gave and took back, is refused
// with ERROR_INVALID_HANDLE, without touching memory around it.
TEST(LocalMemory, PointersThatAreNotLiveBlocksAreRefused)
{
    alignas(16) char notABlock[64] = {};
    HLOCAL live = LocalAlloc(LMEM_ZEROINIT, 32);
    ASSERT_NE(live, nullptr);
    HLOCAL freed = LocalAlloc(LMEM_ZEROINIT,
                              32);  // kept by the layer for its next block, yet not live
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(LocalFree(freed), nullptr);
    // Large zero-filled blocks are made of pages of their own: the same holds.
    HLOCAL largeLive = LocalAlloc(LMEM_ZEROINIT, kLargeBlock);
    ASSERT_NE(largeLive, nullptr);
    HLOCAL largeFreed = LocalAlloc(LMEM_ZEROINIT, kLargeBlock);
    ASSERT_NE(largeFreed, nullptr);
    ASSERT_EQ(LocalFree(largeFreed), nullptr);

    const HLOCAL refused[] = {notABlock + 32,
                              notABlock,
                              freed,
                              static_cast<char *>(live) + 16,
                              reinterpret_cast<HLOCAL>(8),
                              largeFreed,
                              static_cast<char *>(largeLive) + 16,
                              static_cast<char *>(largeLive) - 16};
    for (HLOCAL pointer : refused) {
        SCOPED_TRACE(pointer);
        SetLastError(kSentinel);
        EXPECT_EQ(LocalSize(pointer), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(kSentinel);
        EXPECT_EQ(LocalFree(pointer), pointer);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(LocalSize(live), 32u);
    EXPECT_EQ(LocalFree(live), nullptr);
    EXPECT_EQ(LocalSize(largeLive), kLargeBlock);
    EXPECT_EQ(LocalFree(largeLive), nullptr);
}

bool AllZero(const unsigned char *bytes, SIZE_T size)
{
    return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

// A large block's pages are used again by the thread's next large block:
// whatever the last one wrote, where and how much, the next reads as zero.
// The sizes grow and shrink, odd and past what a thread keeps resident; the
// steps run three times over, so that pages are kept, cleared in full and dropped.
TEST(LocalMemory, LargeZeroInitBlocksReadAsZeroAfterAnyUse)
{
    enum Use { kAll, kFirstByte, kLastByte, kEveryThirdPage, kNothing };
    const struct {
        SIZE_T size;
        Use use;
    } steps[] = {
        {kLargeBlock, kAll},
        {kLargeBlock, kAll},
        {kLargeBlock, kAll},
        {kLargeBlock, kAll},
        {kLargeBlock, kFirstByte},
        {kLargeBlock, kEveryThirdPage},
        {5 * kLargeBlock + 7, kAll},
        {kLargeBlock, kLastByte},
        {300 * 1024, kAll},
        {SIZE_T{40} << 20, kAll},
        {SIZE_T{40} << 20, kEveryThirdPage},
        {kLargeBlock, kNothing},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto &step : steps) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << step.size << " bytes");
            auto *block = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, step.size));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(LocalSize(block), step.size);
            ASSERT_TRUE(AllZero(block, step.size));
            switch (step.use) {
            case kAll:
                std::memset(block, 0xA5, step.size);
                break;
            case kFirstByte:
                block[0] = 1;
                break;
            case kLastByte:
                block[step.size - 1] = 1;
                break;
            case kEveryThirdPage:
                for (SIZE_T at = 100; at < step.size; at += 3 * 4096) {
                    block[at] = 1;
                }
                break;
            case kNothing:
                break;
            }
            ASSERT_EQ(LocalFree(block), nullptr);
        }
    }
}

// Blocks made and freed by the destructor of a thread-local object that
// outlives the layer's own per-thread state, as the thread ends.
std::atomic<int> blocksAtThreadEnd{0};

struct UsesBlocksAtThreadEnd {
    ~UsesBlocksAtThreadEnd()
    {
        for (SIZE_T size : {SIZE_T{16}, kLargeBlock}) {
            auto *block = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, size));
            if (block != nullptr && AllZero(block, size) && LocalFree(block) == nullptr) {
                ++blocksAtThreadEnd;
            }
        }
    }
};

TEST(LocalMemory, BlocksStillWorkWhileTheThreadEnds)
{
    blocksAtThreadEnd = 0;
    std::thread ending([] {
        thread_local UsesBlocksAtThreadEnd late;  // made first, so destroyed last
        (void)&late;
        for (SIZE_T size : {SIZE_T{16}, kLargeBlock}) {
            void *block = LocalAlloc(LMEM_ZEROINIT, size);
            std::memset(block, 0x5A, size);
            LocalFree(block);
        }
    });
    ending.join();
    EXPECT_EQ(blocksAtThreadEnd, 2);
}

// A block freed by a thread other than the one that made it is that thread's
// to use again, and reads as zero there.
TEST(LocalMemory, ALargeBlockFreedOnAnotherThreadIsZeroWhenUsedThere)
{
    auto *block = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, kLargeBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, kLargeBlock);
    bool freed = false, zero = false;
    std::thread other([&] {
        freed = LocalFree(block) == nullptr;
        auto *again = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, kLargeBlock));
        zero = again != nullptr && AllZero(again, kLargeBlock);
        LocalFree(again);
    });
    other.join();
    EXPECT_TRUE(freed);
    EXPECT_TRUE(zero);
}

// The bytes of this process's resident pages.
size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Threads that take turns at a shared counter and then wait for the end.
class Turns {
public:
    void Await(int turn)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == turn; });
    }

    void Set(int turn)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            turn_ = turn;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int turn_ = -1;
};

// Threads that each once wrote all of a large block, then idle, keep between
// them no more resident than the process's budget, however many they are:
// the pages beyond it are dropped as the blocks come back. Once the threads
// have ended, what they kept is given back to the budget.
TEST(LocalMemory, IdleThreadsKeepABoundedResidentSizeWhateverTheirNumber)
{
    constexpr SIZE_T kBlock = SIZE_T{32} << 20;
    constexpr size_t kBudget = size_t{64} << 20;
    constexpr size_t kSlack = size_t{16} << 20;  // the threads' stacks, the heap
    size_t keptBefore = ostrel::KeptZeroedBytes();
    for (int threads : {32, 64}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Turns turns;
        std::atomic<int> zero{0};
        std::vector<std::thread> idle;
        for (int i = 0; i < threads; ++i) {
            idle.emplace_back([&, i] {
                turns.Await(i);
                auto *block = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, kBlock));
                if (block != nullptr && AllZero(block, kBlock)) {
                    ++zero;
                    std::memset(block, 0x5A, kBlock);
                }
                LocalFree(block);
                turns.Set(i + 1);
                turns.Await(threads + 1);
            });
        }
        size_t before = ResidentBytes();
        turns.Set(0);
        turns.Await(threads);
        size_t kept = ResidentBytes() - std::min(before, ResidentBytes());
        size_t accounted = ostrel::KeptZeroedBytes();
        turns.Set(threads + 1);
        for (std::thread &thread : idle) {
            thread.join();
        }
        std::printf("%d idle threads keep %zu MiB resident (%zu MiB by the layer's count)\n",
                    threads, kept >> 20, accounted >> 20);
        EXPECT_EQ(zero, threads);
        EXPECT_LE(kept, kBudget + kSlack);
        EXPECT_LE(accounted, kBudget);
        EXPECT_EQ(ostrel::KeptZeroedBytes(), keptBefore);
    }
}

TEST(Text, LstrlenA)
{
    EXPECT_EQ(lstrlenA(""), 0);
    EXPECT_EQ(lstrlenA("Failed\r\n"), 8);
    EXPECT_EQ(lstrlenA(NULL), 0);
}

// Every capacity from 1 to past the text's length: nothing written at or
// beyond the capacity, a NUL always within it, the fitting prefix, and the
// status that says whether it all fitted.
TEST(Text, StringCchPrintfAStaysWithinItsCapacity)
{
    const std::string whole = "Failed with error -2147483648: The text %s\r\n";
    for (size_t capacity = 1; capacity <= whole.size() + 3; ++capacity) {
        SCOPED_TRACE(capacity);
        std::vector<char> buffer(capacity + 8, '#');
        HRESULT status = StringCchPrintfA(buffer.data(), capacity, "Failed with error %d: %s",
                                          INT_MIN, "The text %s\r\n");
        size_t length = std::min(capacity - 1, whole.size());
        EXPECT_EQ(std::string(buffer.data()), whole.substr(0, length));
        EXPECT_EQ(status, whole.size() < capacity ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(std::string(buffer.begin() + static_cast<long>(capacity), buffer.end()),
                  std::string(8, '#'));
    }
}

TEST(Text, StringCchPrintfARefusesImpossibleCapacities)
{
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(StringCchPrintfA(buffer, 0, "%d", 7), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], '#');  // nothing written
    EXPECT_EQ(StringCchPrintfA(buffer, size_t{STRSAFE_MAX_CCH} + 1, "%d", 7),
              STRSAFE_E_INVALID_PARAMETER);
}

// Every code the layer reports, with Windows' values: those of
// win32_constants.h and windows.h, and 1815, which FormatMessageA reports.
const DWORD kReportedCodes[] = {
    ERROR_SUCCESS,
    ERROR_INVALID_FUNCTION,
    ERROR_FILE_NOT_FOUND,
    ERROR_PATH_NOT_FOUND,
    ERROR_TOO_MANY_OPEN_FILES,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_OUTOFMEMORY,
    ERROR_WRITE_FAULT,
    ERROR_READ_FAULT,
    ERROR_GEN_FAILURE,
    ERROR_SHARING_VIOLATION,
    ERROR_HANDLE_EOF,
    ERROR_NOT_SUPPORTED,
    ERROR_FILE_EXISTS,
    ERROR_INVALID_PARAMETER,
    ERROR_BROKEN_PIPE,
    ERROR_DISK_FULL,
    ERROR_CALL_NOT_IMPLEMENTED,
    ERROR_SEM_TIMEOUT,
    ERROR_INSUFFICIENT_BUFFER,
    ERROR_INVALID_NAME,
    ERROR_NEGATIVE_SEEK,
    ERROR_BUSY,
    ERROR_ALREADY_EXISTS,
    ERROR_FILENAME_EXCED_RANGE,
    ERROR_BAD_PIPE,
    ERROR_PIPE_BUSY,
    ERROR_NO_DATA,
    ERROR_PIPE_NOT_CONNECTED,
    ERROR_MORE_DATA,
    ERROR_DIRECTORY,
    ERROR_MR_MID_NOT_FOUND,
    ERROR_PIPE_CONNECTED,
    ERROR_PIPE_LISTENING,
    ERROR_OPERATION_ABORTED,
    ERROR_IO_PENDING,
    ERROR_NOACCESS,
    ERROR_IO_DEVICE,
    1815u,
    ERROR_CANT_RESOLVE_FILENAME,
};

TEST(FormatMessage, EveryReportedCodeHasOneLineOfItsOwnText)
{
    std::set<std::string> texts;
    for (DWORD code : kReportedCodes) {
        SCOPED_TRACE(code);
        LPSTR text = NULL;
        SetLastError(kSentinel);
        DWORD length = FormatMessageA(kSystemText, NULL, code, kDefaultLanguage,
                                      reinterpret_cast<LPSTR>(&text), 0, NULL);
        ASSERT_NE(text, nullptr);
        std::string message(text);
        EXPECT_EQ(length, message.size());
        ASSERT_GT(message.size(), 2u);
        EXPECT_EQ(message.substr(message.size() - 2), "\r\n");
        EXPECT_EQ(message.find_first_of("\r\n"), message.size() - 2) << "one line only";
        EXPECT_EQ(message.find('%'), std::string::npos) << "no inserts";
        EXPECT_GE(LocalSize(text), message.size() + 1);
        EXPECT_TRUE(texts.insert(message).second) << "text shared with another code: " << message;
        EXPECT_EQ(LocalFree(text), nullptr);
        EXPECT_EQ(GetLastError(), kSentinel);
    }
}

TEST(FormatMessage, CodesWithoutTextFailWithMessageNotFound)
{
    for (DWORD code : {74565u, 0xFFFFFFFFu, 0x80000000u, 318u}) {
        SCOPED_TRACE(code);
        LPSTR text = reinterpret_cast<LPSTR>(&text);  // not yet null: the call must clear it
        SetLastError(kSentinel);
        EXPECT_EQ(FormatMessageA(kSystemText, NULL, code, kDefaultLanguage,
                                 reinterpret_cast<LPSTR>(&text), 0, NULL),
                  0u);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(FormatMessage, IntoTheCallersBuffer)
{
    const std::string expected = ostrel::MessageText(ERROR_ACCESS_DENIED);
    std::vector<char> buffer(expected.size() + 1, '#');
    constexpr DWORD kIntoBuffer = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    EXPECT_EQ(FormatMessageA(kIntoBuffer, NULL, ERROR_ACCESS_DENIED, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), NULL),
              expected.size());
    EXPECT_EQ(std::string(buffer.data()), expected);
    SetLastError(kSentinel);
    EXPECT_EQ(FormatMessageA(kIntoBuffer, NULL, ERROR_ACCESS_DENIED, 0, buffer.data(),
                             static_cast<DWORD>(expected.size()), NULL),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

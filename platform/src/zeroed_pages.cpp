// Large zero-filled blocks from pages the kernel clears.
//
// A heap clears a block in full, whatever its user then touches: a read of 16
// bytes into a 16 MiB block paid for 16 MiB. Fresh anonymous pages cost only
// when touched, but a page fault costs far more than clearing the page by
// hand, and every unmapping or MADV_DONTNEED stops the threads on every other
// core for a TLB shootdown. So each thread keeps one mapping between blocks:
// when a block comes back, mincore() shows which of its pages were touched,
// and those are cleared by hand and stay resident, while the rest stay
// untouched. Pages kept that later users no longer touch would be cleared
// in vain on every return, so now and then all of them are dropped
// (MADV_DONTNEED): if the next user touches as much again, drops become rarer.
// A block whose pages are all kept resident is cleared by hand in full, as a
// heap would, without asking the kernel which were touched. What the threads
// keep in all has one budget: a thread that finds it spent drops its pages
// as it returns them, so that idle threads hold no more than the budget
// however many of them once used a large block.
#include "zeroed_pages.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ostrel {

namespace {

// Below this a heap's clearing of the whole block is the cheaper for a block
// of which one page is touched: measured against mincore() and a page cleared
// with 1 and with 64 threads at once (even at 256 KiB with one thread; the
// heap's clearing ahead by half at 256 KiB with 64, behind at 512 KiB).
constexpr size_t kZeroedPagesFrom = size_t{512} * 1024;
// A return that finds no more pages touched than this clears them and never drops.
constexpr size_t kSmallKeep = 4;
constexpr uint32_t kMostReturnsBetweenDrops = 1024;
// A thread keeps at most this much resident between blocks; pages beyond it
// are dropped. glibc's heap keeps freed blocks up to the same size.
constexpr size_t kMostKept = size_t{32} * 1024 * 1024;
// All threads together keep at most this much: two threads' worth.
constexpr size_t kMostKeptInAll = 2 * kMostKept;
constexpr size_t kScanPages = 4096;  // 16 MiB of 4 KiB pages per mincore() call

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t RoundToPages(size_t bytes)
{
    size_t page = PageSize();
    return (bytes + page - 1) / page * page;
}

// The bytes of the pages kept between blocks by every thread's mapping.
std::atomic<size_t> keptInAll{0};

// Takes up to `bytes` from what is left of the budget, in whole pages; returns what it took.
size_t ReserveKept(size_t bytes)
{
    size_t page = PageSize();
    size_t now = keptInAll.load(std::memory_order_relaxed);
    while (true) {
        size_t left = now < kMostKeptInAll ? kMostKeptInAll - now : 0;
        size_t taken = std::min(bytes, left) / page * page;
        if (taken == 0 ||
            keptInAll.compare_exchange_weak(now, now + taken, std::memory_order_relaxed)) {
            return taken;
        }
    }
}

void ReleaseKept(size_t bytes)
{
    if (bytes != 0) {
        keptInAll.fetch_sub(bytes, std::memory_order_relaxed);
    }
}

// mincore() does not show a page the system has swapped out: with swap, a
// touched page could be missed. Whether swap is configured is looked up
// after each scan, so that pages already out when the scan ran show here.
std::atomic<int> swapConfigured{-1};  // -1: not looked up yet

bool SwapConfigured()
{
    struct sysinfo info;
    bool configured = sysinfo(&info) != 0 || info.totalswap != 0;
    swapConfigured.store(configured ? 1 : 0, std::memory_order_relaxed);
    return configured;
}

// Keeps at most `mostKept` bytes of the resident pages of [base, base +
// scanEnd), clearing by hand those below `end`, which its user may have
// written (the rest read as zero since the return that kept them), and drops
// the resident pages beyond. Sets how many pages it kept and the end of the
// last. False when the pages could not be made to read as zero.
bool ClearTouched(char *base, size_t end, size_t scanEnd, size_t mostKept, size_t *kept,
                  size_t *keptEnd)
{
    size_t page = PageSize();
    size_t pages = scanEnd / page;
    size_t mostPages = mostKept / page;
    unsigned char resident[kScanPages];
    *kept = 0;
    *keptEnd = 0;
    size_t dropFrom = scanEnd;  // where the pages past mostKept begin, all of which are dropped
    for (size_t first = 0; first < pages && dropFrom == scanEnd; first += kScanPages) {
        size_t count = std::min(kScanPages, pages - first);
        if (mincore(base + first * page, count * page, resident) != 0) {
            *kept = 0;
            return false;
        }
        for (size_t i = 0; i < count;) {
            if ((resident[i] & 1) == 0) {
                ++i;
                continue;
            }
            size_t run = i;
            while (i < count && (resident[i] & 1) != 0) {
                ++i;
            }
            size_t from = (first + run) * page;
            size_t taken = std::min(i - run, mostPages - *kept);
            size_t to = from + taken * page;
            if (from < end) {
                std::memset(base + from, 0, std::min(to, end) - from);
            }
            *kept += taken;
            if (taken != 0) {
                *keptEnd = to;
            }
            if (taken < i - run) {
                dropFrom = to;
                break;
            }
        }
    }
    if (dropFrom != scanEnd && madvise(base + dropFrom, scanEnd - dropFrom, MADV_DONTNEED) != 0) {
        *kept = 0;
        return false;
    }
    if (SwapConfigured()) {
        *kept = 0;
        *keptEnd = 0;
        return madvise(base, scanEnd, MADV_DONTNEED) == 0;
    }
    return true;
}

// The mapping a thread keeps between blocks. Plain data, so that stores to it
// at thread end are not dropped as stores to an object whose life is over;
// MappingReaper unmaps the mapping then.
struct KeptMapping {
    ZeroedPages pages;
    bool armed;  // the reaper is set for this thread
    bool ended;  // the thread is ending: pages returned from now on are unmapped
};

thread_local KeptMapping keptMapping;

// Unmaps pages no thread keeps any longer, giving back what they held of the budget.
void Unmap(const ZeroedPages &pages)
{
    munmap(pages.base, pages.length);
    ReleaseKept(pages.keptPages * PageSize());
}

struct MappingReaper {
    ~MappingReaper()
    {
        if (keptMapping.pages.base != nullptr) {
            Unmap(keptMapping.pages);
        }
        keptMapping.pages = ZeroedPages{};
        keptMapping.ended = true;
    }
};

thread_local MappingReaper mappingReaper;

}  // namespace

bool PrefersZeroedPages(size_t bytes)
{
    if (bytes < kZeroedPagesFrom) {
        return false;
    }
    int configured = swapConfigured.load(std::memory_order_relaxed);
    return configured < 0 ? !SwapConfigured() : configured == 0;
}

bool TakeZeroedPages(size_t bytes, ZeroedPages *pages)
{
    size_t length = RoundToPages(bytes);
    ZeroedPages &kept = keptMapping.pages;
    if (kept.base != nullptr && kept.length >= length) {
        ReleaseKept(kept.keptPages * PageSize());  // in use now, no longer kept between blocks
        *pages = kept;
        kept = ZeroedPages{};
        return true;
    }
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    *pages = ZeroedPages{};
    pages->base = base;
    pages->length = length;
    return true;
}

void ReturnZeroedPages(ZeroedPages pages, size_t used)
{
    char *base = static_cast<char *>(pages.base);
    size_t page = PageSize();
    size_t end = std::min(RoundToPages(used), pages.length);
    // Pages past `end` that an earlier user touched may still be resident.
    size_t scanEnd = std::max(end, pages.residentEnd);
    size_t allowed = ReserveKept(std::min(scanEnd, kMostKept));
    bool cleared;
    if (pages.keptAtDrop == 0 && pages.keptPages > kSmallKeep && --pages.dropIn == 0) {
        cleared = madvise(base, pages.length, MADV_DONTNEED) == 0;
        pages.keptAtDrop = pages.keptPages;
        pages.keptPages = 0;
        pages.residentEnd = 0;
        pages.wholeUpTo = 0;
    } else if (end <= pages.wholeUpTo && pages.wholeUpTo == pages.residentEnd &&
               pages.keptPages * page <= allowed) {
        std::memset(base, 0, end);  // every page resident: the kernel's answer would change nothing
        cleared = true;
    } else {
        size_t kept = 0;
        size_t keptEnd = 0;
        cleared = ClearTouched(base, end, scanEnd, allowed, &kept, &keptEnd);
        pages.wholeUpTo = kept * page == scanEnd ? scanEnd : 0;
        if (pages.keptAtDrop != 0) {
            // The first return since a drop: its pages are the ones this user touched.
            bool asMuchAgain = kept * 2 >= pages.keptAtDrop;
            pages.dropEvery = asMuchAgain ? std::min(pages.dropEvery * 2, kMostReturnsBetweenDrops)
                                          : 1;
            pages.dropIn = pages.dropEvery;
            pages.keptAtDrop = 0;
        }
        pages.keptPages = kept;
        pages.residentEnd = keptEnd;
    }
    if (!cleared) {
        pages.keptPages = 0;
    }
    ReleaseKept(allowed - pages.keptPages * page);
    ZeroedPages &keptPages = keptMapping.pages;
    if (!cleared || keptMapping.ended) {
        Unmap(pages);  // not known to read as zero, or no one left to keep it
    } else if (keptPages.base == nullptr) {
        if (!keptMapping.armed) {
            (void)&mappingReaper;  // made here, destroyed as the thread ends
            keptMapping.armed = true;
        }
        keptPages = pages;
    } else if (keptPages.length < pages.length) {
        Unmap(keptPages);
        keptPages = pages;
    } else {
        Unmap(pages);
    }
}

size_t KeptZeroedBytes()
{
    return keptInAll.load(std::memory_order_relaxed);
}

}  // namespace ostrel

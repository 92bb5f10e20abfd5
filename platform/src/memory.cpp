// Local memory and strings: LocalAlloc, LocalSize, LocalFree, lstrlenA and
// StringCchPrintfA.
#include <windows.h>
#include <strsafe.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "errors.h"
#include "spin_lock.h"
#include "win32_constants.h"
#include "zeroed_pages.h"

using namespace ostrel;

namespace {

// Every block starts with a header holding its size. The addresses of live
// blocks are also kept in a set, so that LocalSize and LocalFree can tell a
// pointer that LocalAlloc never gave, or gave and took back, without reading
// memory that is not a block (ERROR_INVALID_HANDLE, as on Windows).
struct alignas(16) BlockHeader {
    uint32_t magic;
    uint32_t room;  // for a small block of the heap: what it can hold, the header included
    SIZE_T size;
};

// A large zero-filled block is made of zeroed pages, which its header follows.
struct alignas(16) PagesPrefix {
    ZeroedPages pages;
};

constexpr uint32_t kLiveBlock = 0x6b6c626fu;       // "obLk", from the heap
constexpr uint32_t kLivePagesBlock = 0x6770626fu;  // "obpg", of zeroed pages
constexpr SIZE_T kPagesOverhead = sizeof(PagesPrefix) + sizeof(BlockHeader);
constexpr SIZE_T kLargestBlock = (SIZE_T{1} << 47);

// The set is split by address into shards with a lock each: a reader and a
// writer thread allocate and free a scratch block per call, and one lock for
// all of them made each thread wait on the other's allocations.
// Each shard is an open-addressing table of addresses: no allocation of its
// own per block, where a node-based set made one malloc and free per
// LocalAlloc and LocalFree on top of the block's.
class AddressSet {
public:
    bool Contains(const void *address) const
    {
        return address != Retired() && Find(address) != kNone;
    }

    // False when the table could not grow.
    bool Insert(const void *address)
    {
        if ((filled_ + 1) * 4 > slots_.size() * 3 && !Grow()) {
            return false;
        }
        size_t i = Home(address);
        while (slots_[i] != nullptr && slots_[i] != Retired()) {
            i = (i + 1) & (slots_.size() - 1);
        }
        filled_ += slots_[i] == nullptr ? 1 : 0;
        slots_[i] = address;
        ++live_;
        return true;
    }

    bool Erase(const void *address)
    {
        size_t i = address == Retired() ? kNone : Find(address);
        if (i == kNone) {
            return false;
        }
        slots_[i] = Retired();
        --live_;
        return true;
    }

private:
    static constexpr size_t kNone = ~size_t{0};
    // What a freed slot holds: never the address of a block, which is 16-aligned.
    static const void *Retired() { return reinterpret_cast<const void *>(uintptr_t{1}); }

    size_t Home(const void *address) const
    {
        uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address) >> 4);
        return static_cast<size_t>((key * 0xC2B2AE3D27D4EB4FULL) >> (64 - bits_));
    }

    size_t Find(const void *address) const
    {
        if (slots_.empty()) {
            return kNone;
        }
        for (size_t i = Home(address);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == address) {
                return i;
            }
            if (slots_[i] == nullptr) {
                return kNone;
            }
        }
    }

    // Rebuilds the table without retired slots, at least twice the live count.
    bool Grow()
    {
        unsigned bits = 4;
        while ((size_t{1} << bits) < (live_ + 1) * 4) {
            ++bits;
        }
        std::vector<const void *> old;
        try {
            old.assign(size_t{1} << bits, nullptr);
        } catch (const std::bad_alloc &) {
            return false;
        }
        old.swap(slots_);
        bits_ = bits;
        filled_ = live_;
        for (const void *address : old) {
            if (address != nullptr && address != Retired()) {
                size_t i = Home(address);
                while (slots_[i] != nullptr) {
                    i = (i + 1) & (slots_.size() - 1);
                }
                slots_[i] = address;
            }
        }
        return true;
    }

    std::vector<const void *> slots_;  // a power of two long; null is empty
    unsigned bits_ = 0;
    size_t live_ = 0, filled_ = 0;  // filled_ counts retired slots too
};

struct alignas(64) LiveBlocks {
    SpinLock lock;  // held for a lookup in a table: a mutex cost more than the lookup
    AddressSet addresses;
};

constexpr size_t kShards = 64;

LiveBlocks &Blocks(const void *address)
{
    static LiveBlocks *shards =
        new LiveBlocks[kShards];  // never destroyed: blocks outlive static destructors
    // Blocks are 16-byte aligned; a multiplicative hash spreads the rest.
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address) >> 4);
    return shards[(key * 0x9E3779B97F4A7C15ULL) >> 58];
}

bool IsLiveBlock(HLOCAL hMem)
{
    LiveBlocks &blocks = Blocks(hMem);
    std::lock_guard<SpinLock> guard(blocks.lock);
    return blocks.addresses.Contains(hMem);
}

BlockHeader *HeaderOf(HLOCAL hMem)
{
    if (hMem == NULL || !IsLiveBlock(hMem)) {
        return nullptr;
    }
    BlockHeader *header = static_cast<BlockHeader *>(hMem) - 1;
    return header->magic == kLiveBlock || header->magic == kLivePagesBlock ? header : nullptr;
}

// Takes a live block out of the set; false when it was not live.
bool RetireBlock(HLOCAL hMem)
{
    LiveBlocks &blocks = Blocks(hMem);
    std::lock_guard<SpinLock> guard(blocks.lock);
    return blocks.addresses.Erase(hMem);
}

// The small heap block this thread freed last, kept for its next LocalAlloc:
// every ReadFile and WriteFile makes and frees one, and the C heap's free
// path alone cost more than the rest of LocalAlloc and LocalFree.
// Plain data, so that stores to it at thread end are not dropped as stores to
// an object whose life is over; SpareReaper frees the block then.
struct SpareBlock {
    BlockHeader *header;
    bool armed;  // the reaper is set for this thread
    bool ended;  // the thread is ending: blocks freed from now on are not kept
};

constexpr SIZE_T kLargestSpare = 4096;
thread_local SpareBlock spare;

struct SpareReaper {
    ~SpareReaper()
    {
        std::free(spare.header);
        spare.header = nullptr;
        spare.ended = true;
    }
};

thread_local SpareReaper spareReaper;

// A small heap block of at least `total` bytes, its room set: this thread's
// spare when it is large enough.
BlockHeader *TakeSmallBlock(size_t total)
{
    SpareBlock &mine = spare;
    BlockHeader *header = mine.header;
    if (header != nullptr && header->room >= total) {
        mine.header = nullptr;
        return header;
    }
    header = static_cast<BlockHeader *>(std::malloc(total));
    if (header != nullptr) {
        header->room = static_cast<uint32_t>(total);
    }
    return header;
}

// Frees a heap block, or keeps a small one as this thread's spare.
void GiveBackHeapBlock(BlockHeader *header)
{
    SpareBlock &mine = spare;
    if (header->room == 0 || mine.ended ||
        (mine.header != nullptr && mine.header->room >= header->room)) {
        std::free(header);
        return;
    }
    if (!mine.armed) {
        (void)&spareReaper;  // made here, destroyed as the thread ends
        mine.armed = true;
    }
    std::free(mine.header);
    mine.header = header;
}

// Enters a new block in the set; false when the set could not grow.
bool AdmitBlock(BlockHeader *header)
{
    LiveBlocks &blocks = Blocks(header + 1);
    std::lock_guard<SpinLock> guard(blocks.lock);
    return blocks.addresses.Insert(header + 1);
}

// A zero-filled block of zeroed pages: what it costs follows the pages touched.
Result<HLOCAL> AllocateZeroedPages(SIZE_T uBytes)
{
    ZeroedPages pages;
    if (!TakeZeroedPages(kPagesOverhead + uBytes, &pages)) {
        return Failure{ERROR_NOT_ENOUGH_MEMORY};
    }
    PagesPrefix *prefix = new (pages.base) PagesPrefix{pages};
    BlockHeader *header = reinterpret_cast<BlockHeader *>(prefix + 1);
    header->magic = kLivePagesBlock;
    header->room = 0;
    header->size = uBytes;
    if (!AdmitBlock(header)) {
        ReturnZeroedPages(pages, kPagesOverhead);
        return Failure{ERROR_NOT_ENOUGH_MEMORY};
    }
    return static_cast<HLOCAL>(header + 1);
}

}  // namespace

// LocalAlloc: a fixed block of at least uBytes, zero-filled with LMEM_ZEROINIT.
// Returns its address, or NULL with ERROR_NOT_ENOUGH_MEMORY. Movable blocks
// (LMEM_MOVEABLE) are not carried out: NULL with ERROR_NOT_SUPPORTED.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    constexpr UINT kMoveable = 0x0002u;
    if ((uFlags & kMoveable) != 0) {
        Finish(ERROR_NOT_SUPPORTED);
        return NULL;
    }
    if ((uFlags & ~LMEM_ZEROINIT) != 0) {
        Finish(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (uBytes > kLargestBlock) {
        Finish(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    bool zero = (uFlags & LMEM_ZEROINIT) != 0;
    if (zero && PrefersZeroedPages(uBytes)) {
        Result<HLOCAL> block = AllocateZeroedPages(uBytes);
        Finish(block.Error());
        return block.ValueOr(NULL);
    }
    size_t total = sizeof(BlockHeader) + uBytes;
    // glibc's calloc bypasses its per-thread cache, so a block made and freed
    // on every ReadFile and WriteFile took the slow path twice: small blocks
    // are cleared here instead. Large ones keep calloc, which can skip
    // clearing pages that come fresh from the system.
    constexpr SIZE_T kClearedHere = SIZE_T{128} * 1024;
    BlockHeader *header;
    if (total <= kLargestSpare) {
        header = TakeSmallBlock(total);
    } else {
        void *raw = zero && uBytes >= kClearedHere ? std::calloc(1, total) : std::malloc(total);
        header = static_cast<BlockHeader *>(raw);
        if (header != nullptr) {
            header->room = 0;
        }
    }
    if (header == nullptr) {
        Finish(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    header->magic = kLiveBlock;
    header->size = uBytes;
    if (zero && uBytes < kClearedHere) {
        std::memset(header + 1, 0,
                    uBytes);  // after the header, or the compiler makes it calloc again
    }
    if (!AdmitBlock(header)) {
        GiveBackHeapBlock(header);
        Finish(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    return header + 1;
}

// LocalSize: the size of a block from LocalAlloc, in bytes; 0 with
// ERROR_INVALID_HANDLE for anything else.
SIZE_T WINAPI LocalSize(HLOCAL hMem)
{
    BlockHeader *header = HeaderOf(hMem);
    if (header == nullptr) {
        Finish(ERROR_INVALID_HANDLE);
        return 0;
    }
    return header->size;
}

// LocalFree: frees a block from LocalAlloc and returns NULL, leaving the
// last-error code as it was. NULL is freed as nothing. Anything else is
// returned as it was, with ERROR_INVALID_HANDLE.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    if (hMem == NULL) {
        return NULL;
    }
    if (!RetireBlock(hMem)) {
        Finish(ERROR_INVALID_HANDLE);
        return hMem;
    }
    BlockHeader *header = static_cast<BlockHeader *>(hMem) - 1;
    if (header->magic == kLivePagesBlock) {
        ZeroedPages pages = reinterpret_cast<PagesPrefix *>(header)[-1].pages;
        ReturnZeroedPages(pages, kPagesOverhead + header->size);
        return NULL;
    }
    header->magic = 0;
    GiveBackHeapBlock(header);
    return NULL;
}

// lstrlenA: the length in bytes of a NUL-terminated string, 0 for NULL.
int WINAPI lstrlenA(LPCSTR lpString)
{
    if (lpString == NULL) {
        return 0;
    }
    return static_cast<int>(std::strlen(lpString));
}

// StringCchPrintfA: printf into pszDest, writing at most cchDest characters,
// the terminating NUL included, and always ending with a NUL. S_OK when all of
// it fitted, STRSAFE_E_INSUFFICIENT_BUFFER when cut, STRSAFE_E_INVALID_PARAMETER
// (nothing written) for cchDest 0 or above STRSAFE_MAX_CCH.
HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...)
{
    if (pszDest == NULL || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    va_list arguments;
    va_start(arguments, pszFormat);
    int needed = std::vsnprintf(pszDest, cchDest, pszFormat, arguments);
    va_end(arguments);
    if (needed < 0) {
        pszDest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return static_cast<size_t>(needed) < cchDest ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

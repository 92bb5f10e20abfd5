// Large zero-filled blocks from pages the kernel clears: what such a block
// costs follows the pages its user touches, not its size.
#ifndef OSTREL_PLATFORM_ZEROED_PAGES_H
#define OSTREL_PLATFORM_ZEROED_PAGES_H

#include <cstddef>
#include <cstdint>

namespace ostrel {

// A private anonymous mapping that reads as zero throughout, and what its
// last returns learnt about how much of it its users touch.
struct ZeroedPages {
    void *base = nullptr;
    size_t length = 0;
    size_t keptPages = 0;    // resident pages the last return kept, all reading as zero
    size_t residentEnd = 0;  // bytes at the start past which the last return left no page resident
    size_t wholeUpTo = 0;    // bytes at the start known resident throughout, from the last return
    size_t keptAtDrop = 0;   // pages kept before the last return dropped them all; 0 otherwise
    uint32_t dropEvery = 1;  // returns between two drops
    uint32_t dropIn = 1;     // returns until the next drop
};

// Whether a block of this many bytes is best made of zeroed pages. False for
// smaller blocks, which a heap clears faster, and while the system has swap
// configured, since a page it swaps out no longer shows as touched.
bool PrefersZeroedPages(size_t bytes);

// At least `bytes` zero-filled bytes, page-aligned: the calling thread's
// kept mapping when it is large enough, else a new one. False, with errno
// set, when there is no memory.
bool TakeZeroedPages(size_t bytes, ZeroedPages *pages);

// Takes back pages from TakeZeroedPages whose first `used` bytes may have been
// written, makes all of them read as zero again and keeps them for the next
// block of the calling thread (or unmaps them). What all threads keep
// resident between blocks stays within one budget for the process.
void ReturnZeroedPages(ZeroedPages pages, size_t used);

// The bytes of resident pages that all threads keep between blocks.
size_t KeptZeroedBytes();

}  // namespace ostrel

#endif

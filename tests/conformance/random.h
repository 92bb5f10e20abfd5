// Random call sequences over the library's twelve exports, one thread each,
// made from a seed: the same seed makes the same calls on every system for as
// long as the system answers the same. A model of every pipe instance and
// handle keeps each call one that returns at once; a call that waits all the
// same is released by closing its handle, and its line says "blocked".
#ifndef OSTREL_CONFORMANCE_RANDOM_H
#define OSTREL_CONFORMANCE_RANDOM_H

#include <cstdint>
#include <ostream>

#include "library.h"

namespace conformance {

// Runs the sequences of the seeds first, first + 1, ... (count of them) and
// writes each one's section, "[random SEED]" and a line a call, to `out` as
// soon as it ends.
void RunRandomSequences(const Exports &exports, const OverlappedExports &overlapped,
                        std::uint64_t first, std::uint64_t count, std::ostream &out);

}  // namespace conformance

#endif

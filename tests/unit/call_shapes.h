// How pipe.cpp calls kernel32 where the shape of a call is its own choice and
// not its Java caller's: the flags, sizes and fixed arguments that the unit
// tests check, in one table, so that a deliberate change of one is one edit.
#ifndef OSTREL_TESTS_UNIT_CALL_SHAPES_H
#define OSTREL_TESTS_UNIT_CALL_SHAPES_H

#include <cstdint>
#include <vector>

namespace ostrel::unit::shape {

// LocalAlloc, for every block: LMEM_ZEROINIT, so that no earlier bytes of the
// heap can reach Java or the system.
constexpr std::uint64_t kBlockFlags = 0x40;

// ReadFile's and WriteFile's scratch block: the count asked for, no more.
inline std::vector<std::uint64_t> ScratchBlock(std::uint64_t count)
{
    return {kBlockFlags, count};
}

// FormatMessage's display block: the system's text and room for the longest
// "Failed with error %d: ", the most negative code's, with its NUL.
constexpr std::uint64_t kDisplayRoom = 40;
constexpr const char *kDisplayFormat = "Failed with error %d: %s";

inline std::vector<std::uint64_t> DisplayBlock(std::uint64_t textLength)
{
    return {kBlockFlags, textLength + kDisplayRoom};
}

// FormatMessageA: ALLOCATE_BUFFER | IGNORE_INSERTS | FROM_SYSTEM, no source,
// the user's default language, no minimum size, no inserts.
constexpr std::uint64_t kMessageFlags = 0x1300;
constexpr std::uint64_t kMessageSource = 0;
constexpr std::uint64_t kMessageLanguage = 0x400;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
constexpr std::uint64_t kMessageMinimumSize = 0;
constexpr std::uint64_t kMessageInserts = 0;

// What an out parameter holds when the system call begins: a count of bytes
// moved, and FormatMessageA's text pointer, start at 0.
constexpr std::uint64_t kOutAtEntry = 0;

// ReadFile, WriteFile and ConnectNamedPipe: synchronous calls, no OVERLAPPED.
constexpr std::uint64_t kNoOverlapped = 0;

}  // namespace ostrel::unit::shape

#endif

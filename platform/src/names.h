// Win32 names, parsed once for every call that takes one: what a name
// denotes (a file's path, a pipe, a device, another machine's name), before
// each call answers it with its own codes.
#ifndef OSTREL_PLATFORM_NAMES_H
#define OSTREL_PLATFORM_NAMES_H

#include <cstddef>
#include <string>

namespace ostrel {

// The ANSI calls convert names into a MAX_PATH buffer: 259 characters and the NUL.
constexpr size_t kMaxAnsiNameLength = 259;

enum class NameKind {
    Path,         // a path, relative or on a drive: `text` is its POSIX form
    LiteralPath,  // \\?\ before a path: `text` is the POSIX form of what follows
    Remote,       // \\SERVER\...: `text` is its POSIX form, a path here
    RemotePipe,   // \\SERVER\pipe\NAME, a pipe on another machine
    Device,       // \\.\NAME, a device this system lacks
    UnderDevice,  // \\.\NAME\..., a name under such a device
    PipeDevice,   // \\.\pipe, the pipe device's own name
    PipeSystem,   // \\.\pipe\ alone: the pipe file system, which holds no data
    Pipe,         // \\.\pipe\NAME: `text` is the pipe's key
};

struct ParsedName {
    NameKind kind;
    std::string text;
};

// Parses a name that is not empty. Both \\.\ (each separator '\' or '/')
// and \\?\ reach the device namespace; \\?\ also prefixes an ordinary path.
// A pipe's key is NAME in \\.\pipe\NAME (or \\?\pipe\NAME) with ASCII letters
// in lower case, names that differ only in case being one pipe, and under
// \\.\ each '/' turned into '\', as Windows' name parsing does there; a
// path's POSIX form has every '\' turned into '/'.
ParsedName ParseName(const char *name);

}  // namespace ostrel

#endif

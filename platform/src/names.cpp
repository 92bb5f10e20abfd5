// Win32 names sorted by what they denote (see names.h), for CreateFileA,
// CreateNamedPipeA and WaitNamedPipeA alike.
#include "names.h"

#include <cstring>

namespace ostrel {

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Only A to Z change, whatever the locale; other bytes pass through, so pipe keys differing in a
// non-ASCII letter's case stay distinct.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Does `text` begin with the lower-case `prefix`, in any ASCII case?
bool StartsWithIgnoringCase(const char *text, const char *prefix)
{
    // A text shorter than the prefix fails at its own NUL, so nothing past its end is read.
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (LowerAscii(*text) != *prefix) {
            return false;
        }
    }
    return true;
}

std::string PosixPathOf(const char *name)
{
    std::string path(name);
    for (char &c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

// Is `name`, which begins with two separators, \\SERVER\pipe\...?
bool IsRemotePipeName(const char *name)
{
    if (name[2] == '\0' || IsSeparator(name[2])) {
        return false;
    }
    const char *share = name + 2;
    while (*share != '\0' && !IsSeparator(*share)) {
        ++share;
    }
    // The match on "pipe" proves share[5] is within the string. In \\SRV\pipe\a it is the
    // separator before a; \\SRV\pipe and \\SRV\pipeline fail here.
    return *share != '\0' && StartsWithIgnoringCase(share + 1, "pipe") && IsSeparator(share[5]);
}

}  // namespace

ParsedName ParseName(const char *name)
{
    // The tests run left to right and stop at the first mismatch, which keeps short names from
    // being read past their NUL.
    bool dotted = IsSeparator(name[0]) && IsSeparator(name[1]) && name[2] == '.' &&
                  IsSeparator(name[3]);
    bool literal = std::strncmp(name, "\\\\?\\", 4) == 0;
    if (!dotted && !literal) {
        if (!IsSeparator(name[0]) || !IsSeparator(name[1])) {
            return {NameKind::Path, PosixPathOf(name)};
        }
        return {IsRemotePipeName(name) ? NameKind::RemotePipe : NameKind::Remote,
                PosixPathOf(name)};
    }
    const char *rest = name + 4;
    bool pipeDevice = StartsWithIgnoringCase(rest, "pipe");
    if (pipeDevice && rest[4] == '\0') {
        return {NameKind::PipeDevice, std::string()};
    }
    if (pipeDevice && (dotted ? IsSeparator(rest[4]) : rest[4] == '\\')) {
        const char *pipeName = rest + 5;
        if (*pipeName == '\0') {
            return {NameKind::PipeSystem, std::string()};
        }
        std::string key;
        for (const char *c = pipeName; *c != '\0'; ++c) {
            // //./pipe/A/b gives the key a\b, while \\?\pipe\A/b keeps its slash: a/b.
            key.push_back(dotted && *c == '/' ? '\\' : LowerAscii(*c));
        }
        return {NameKind::Pipe, key};
    }
    if (literal) {
        return {NameKind::LiteralPath, PosixPathOf(rest)};
    }
    return {std::strpbrk(rest, "\\/") != nullptr ? NameKind::UnderDevice : NameKind::Device,
            std::string()};
}

}  // namespace ostrel

// What the rest of the platform layer, and its tests, need of the named pipes.
#ifndef OSTREL_PLATFORM_PIPES_H
#define OSTREL_PLATFORM_PIPES_H

#include <windows.h>

#include <string>

// Opens the client end of the named pipe whose key is `key` (see names.h) for
// CreateFileA, with CreateFileA's result and last-error code. CreateFileA has
// already refused security attributes and overlapped I/O. dwShareMode does
// not matter to a pipe, nor does dwCreationDisposition beyond the code it
// leaves, as on Windows.
HANDLE OpenPipeClient(const std::string &key, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, DWORD flagsAndAttributes);

namespace ostrel {

// The directory that holds this user's pipe sockets (see OpenPipeDirectory in
// pipe_directory.h). SetPipeDirectory points it elsewhere, as a test does for
// a directory of its own, and an empty string restores the rule.
std::string PipeDirectory();
void SetPipeDirectory(const std::string &directory);

// The socket file that the pipe name `name` maps to (in PipeDirectory()), or
// an empty string when `name` is not a local pipe name.
std::string PipeSocketPath(const char *name);

}  // namespace ostrel

#endif

// What the rest of the platform layer, and its tests, need of the named pipes.
#ifndef OSTREL_PLATFORM_PIPES_H
#define OSTREL_PLATFORM_PIPES_H

#include <windows.h>

#include <string>

#include "errors.h"

namespace ostrel {

// Opens the client end of the named pipe whose key is `key` (see names.h) for
// CreateFileA, which has already refused security attributes and overlapped
// I/O; the share mode does not matter to a pipe, nor the creation disposition
// beyond the code that CreateFileA leaves, as on Windows. Gets a listening
// instance at once, or fails with ERROR_PIPE_BUSY when none listens,
// ERROR_FILE_NOT_FOUND when the pipe does not exist, ERROR_ACCESS_DENIED when
// a listening instance's direction refuses the access asked (GENERIC_READ on
// an inbound pipe, GENERIC_WRITE on an outbound one); with ERROR_PIPE_BUSY too
// when the server does not answer within 5 s, and with ERROR_BAD_PIPE when it
// passes a shared page that could shrink under the mapping. The end reads with
// FILE_READ_DATA, GENERIC_READ or GENERIC_ALL, writes with FILE_WRITE_DATA,
// GENERIC_WRITE or GENERIC_ALL (FILE_APPEND_DATA alone is no right to write),
// and reads in byte mode. FILE_FLAG_OVERLAPPED in flagsAndAttributes gives an
// end whose reads and writes may be overlapped (io_engine.h).
Result<HANDLE> OpenPipeClient(const std::string &key, DWORD desiredAccess,
                              DWORD flagsAndAttributes);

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

// What the file calls need from the named-pipe calls.
#ifndef OSTREL_PLATFORM_PIPES_H
#define OSTREL_PLATFORM_PIPES_H

#include <windows.h>

// Opens the client end of a named pipe for CreateFileA, with CreateFileA's
// result and last-error code. `name` is the pipe's full name with its prefix
// written as \\.\pipe\ whichever form the caller used (\\?\pipe\, //./pipe/,
// any ASCII case); what follows the prefix is as the caller wrote it, except
// that under \\.\ a '/' has become '\', as Windows' name parsing does.
// CreateFileA has already refused security attributes and overlapped I/O.
HANDLE OpenPipeClient(const char *name, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, DWORD flagsAndAttributes);

#endif

// The socket that a served pipe listens on: its binding in the user's pipe
// directory, replacing the socket of a server that died, and its removal.
#ifndef OSTREL_PLATFORM_PIPE_BINDING_H
#define OSTREL_PLATFORM_PIPE_BINDING_H

#include <windows.h>

namespace ostrel {

struct ServedPipe;

// Binds and listens at the pipe's socket file, replacing a socket whose
// server has died. Binding makes the file or fails, in one step, so only a
// replacement takes the directory's lock: against two processes that both
// find the dead socket, and the second removing the first one's new one.
// Returns ERROR_SUCCESS or the code.
DWORD BindPipeSocket(ServedPipe &pipe, DWORD openMode);

// Removes the socket file if it is still the one this pipe bound. The
// listening socket is still open, so no other process takes the file for a
// dead server's meanwhile.
void RemoveSocketFile(const ServedPipe &pipe);

}  // namespace ostrel

#endif

// The acceptor: the thread of each pipe that this process serves, which
// answers its clients' requests (see pipe_protocol.h) at once, as the Windows
// pipe file system does, whether or not the server is inside ConnectNamedPipe.
#ifndef OSTREL_PLATFORM_PIPE_ACCEPTOR_H
#define OSTREL_PLATFORM_PIPE_ACCEPTOR_H

#include <windows.h>

#include <memory>

namespace ostrel {

struct ServedPipe;

// Starts the pipe's acceptor, which holds the pipe until it is removed and
// then closes its listening socket. Returns ERROR_SUCCESS, or the code when no
// thread starts.
DWORD StartAcceptor(const std::shared_ptr<ServedPipe> &pipe);

}  // namespace ostrel

#endif

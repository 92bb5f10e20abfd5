// The pipes that this process serves: each name's entry, ServedPipe, with its
// instances and listening socket, in one registry by key. CreatePipeInstance,
// for CreateNamedPipeA, enters an instance; ReleaseInstance takes it out.
#ifndef OSTREL_PLATFORM_PIPE_REGISTRY_H
#define OSTREL_PLATFORM_PIPE_REGISTRY_H

#include <sys/types.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"

namespace ostrel {

class ServerInstance;

// A pipe name that this process serves, with its listening socket.
struct ServedPipe {
    std::string key;
    std::string path;   // the socket file, removed when the last instance closes
    int listenFd = -1;  // the pipe's thread's once it runs, which closes it
    int wakeFd = -1;    // an eventfd: an instance began to listen, or the pipe is removed
    pid_t creator = getpid();
    dev_t device = 0;
    ino_t inode = 0;
    DWORD direction = 0;  // PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX
    DWORD maxInstances = 0;
    DWORD defaultTimeOut = 0;
    bool starting = true;  // guarded by the registry's mutex: its socket is being bound

    // Counts the instances that begin to listen, at their creation and at a
    // ConnectNamedPipe after a disconnect: the one that has listened longest
    // gets the next client, as on Windows.
    std::atomic<uint64_t> listenings{0};

    std::mutex mutex;                         // guards what follows
    std::vector<ServerInstance *> instances;  // in creation order
    bool removed = false;

    ~ServedPipe()
    {
        if (listenFd >= 0) {
            close(listenFd);
        }
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
};

// Creates an instance of the pipe whose key is `key`, listening from now on,
// for CreateNamedPipeA, which has checked its arguments: a new name is bound
// and served, another instance of a name this process serves only entered.
// Gives the instance's handle.
Result<HANDLE> CreatePipeInstance(const std::string &key, DWORD openMode, DWORD pipeMode,
                                  DWORD maxInstances, DWORD defaultTimeOut);

// Takes the instance out of its pipe, the one way an instance leaves, whether
// it closes or its creation fails; once the last has gone, the pipe leaves
// the registry and stops serving. Takes the registry's mutex.
void ReleaseInstance(const std::shared_ptr<ServedPipe> &pipe, ServerInstance *instance);

// The instance that has listened longest, or null; under the pipe's mutex.
ServerInstance *LongestListening(ServedPipe &pipe);

// Whether any instance listens; under the pipe's mutex.
bool AnyListening(ServedPipe &pipe);

// Wakes the pipe's acceptor: an instance began to listen, or the pipe is removed.
void Wake(ServedPipe &pipe);

// An instance has begun to listen: the pipe's thread lets every waiting
// WaitNamedPipeA return.
void NotifyWaiters(ServedPipe &pipe);

// Whether the pipe has left the registry; takes the pipe's mutex.
bool IsRemoved(ServedPipe &pipe);

}  // namespace ostrel

#endif

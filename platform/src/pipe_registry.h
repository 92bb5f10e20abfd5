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
    // The instances whose server handle has closed while their client still
    // holds them: the read ends of their life lines, closed under the mutex
    // once each client has let go. Each counts as an instance, toward the
    // limit and for the pipe's life, until then, as on Windows, where an
    // instance lasts until the last handle to it closes. The pipe's thread
    // polls them, and takes what it sees only as a sign to look again.
    std::vector<int> closing;
    bool removed = false;

    ~ServedPipe()
    {
        for (int lifeLine : closing) {
            close(lifeLine);
        }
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
// it closes or its creation fails; `lifeLine`, the read end of its life line
// when its client still held it (-1 otherwise), keeps it among the pipe's
// closing instances until the client lets go. Once no instance is left, the
// pipe leaves the registry and stops serving. Takes the registry's mutex.
void ReleaseInstance(const std::shared_ptr<ServedPipe> &pipe, ServerInstance *instance,
                     int lifeLine = -1);

// Ends the closing instances whose clients have let go, closing their life
// lines, and stops serving the pipe if no instance is left: for the pipe's
// thread, which sees a client of any process let go. Takes the registry's
// mutex.
void EndLetGoInstances(const std::shared_ptr<ServedPipe> &pipe);

// A client end of the pipe `key` has let go of its instance: if this process
// serves the pipe, its closing instances are ended at once, as Windows ends
// an instance within the close of its last handle.
void ClientLetGo(const std::string &key);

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

// The registry of the pipes that this process serves (see pipe_registry.h).
#include "pipe_registry.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>

#include "errors.h"
#include "pipe_acceptor.h"
#include "pipe_binding.h"
#include "pipe_instance.h"
#include "pipe_protocol.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// The pipes this process serves, by key. A new name is entered before its
// socket is bound, without the mutex held, so that a slow bind delays only
// other creators of that name.
struct Registry {
    std::mutex mutex;
    std::condition_variable started;  // a pipe is no longer starting
    std::map<std::string, std::shared_ptr<ServedPipe>> pipes;
};

Registry &Pipes()
{
    static Registry *registry =
        new Registry;  // never destroyed: handles outlive static destructors
    return *registry;
}

}  // namespace

ServerInstance *LongestListening(ServedPipe &pipe)
{
    ServerInstance *longest = nullptr;
    uint64_t longestSince = 0;
    for (ServerInstance *instance : pipe.instances) {
        uint64_t since;
        if (instance->IsListening(&since) && (longest == nullptr || since < longestSince)) {
            longest = instance;
            longestSince = since;
        }
    }
    return longest;
}

bool AnyListening(ServedPipe &pipe)
{
    for (ServerInstance *instance : pipe.instances) {
        if (instance->IsListening()) {
            return true;
        }
    }
    return false;
}

void Wake(ServedPipe &pipe)
{
    uint64_t one = 1;
    ssize_t written = write(pipe.wakeFd, &one, sizeof one);
    (void)written;  // a full counter has woken the thread already
}

void NotifyWaiters(ServedPipe &pipe)
{
    Wake(pipe);
}

namespace {

// The last instance has closed: the name goes, and the pipe's thread closes
// its sockets, clients in WaitNamedPipeA failing, and ends. In a child forked
// without exec the name and the thread are the parent's: the child only
// closes its own descriptors.
void StopServing(ServedPipe &pipe)
{
    if (getpid() != pipe.creator) {
        close(pipe.listenFd);
        pipe.listenFd = -1;
        return;
    }
    RemoveSocketFile(pipe);
    Wake(pipe);
}

// The closing instances whose clients still hold them; under the pipe's mutex.
size_t HeldClosing(const ServedPipe &pipe)
{
    return static_cast<size_t>(
        std::count_if(pipe.closing.begin(), pipe.closing.end(),
                      [](int lifeLine) { return !LifeLineEnded(lifeLine); }));
}

// Marks the pipe removed once no instance of it is left, open or held by a
// client; under the pipe's mutex. Whether it was removed now.
bool RemoveIfNoInstance(ServedPipe &pipe)
{
    if (pipe.removed || !pipe.instances.empty() || HeldClosing(pipe) != 0) {
        return false;
    }
    pipe.removed = true;
    return true;
}

// The pipe, removed now, leaves the registry and stops serving; under the
// registry's mutex.
void Unregister(Registry &registry, const std::shared_ptr<ServedPipe> &pipe)
{
    auto found = registry.pipes.find(pipe->key);
    if (found != registry.pipes.end() && found->second == pipe) {
        registry.pipes.erase(found);
    }
    StopServing(*pipe);
}

}  // namespace

void ReleaseInstance(const std::shared_ptr<ServedPipe> &pipe, ServerInstance *instance,
                     int lifeLine)
{
    Registry &registry = Pipes();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        auto &instances = pipe->instances;
        instances.erase(std::remove(instances.begin(), instances.end(), instance), instances.end());
        if (lifeLine >= 0) {
            // In a child forked without exec the pipe is its parent's, and no
            // thread of the child's watches it: the child only lets go.
            if (getpid() == pipe->creator && !pipe->removed && !LifeLineEnded(lifeLine)) {
                pipe->closing.push_back(lifeLine);
                Wake(*pipe);  // its thread watches the life line from now on
            } else {
                close(lifeLine);
            }
        }
        if (!RemoveIfNoInstance(*pipe)) {
            return;
        }
    }
    Unregister(registry, pipe);
}

namespace {

// EndLetGoInstances under the registry's mutex.
void EndLetGo(Registry &registry, const std::shared_ptr<ServedPipe> &pipe)
{
    {
        std::lock_guard<std::mutex> lock(pipe->mutex);
        auto &closing = pipe->closing;
        auto letGo = std::stable_partition(closing.begin(), closing.end(),
                                           [](int lifeLine) { return !LifeLineEnded(lifeLine); });
        for (auto it = letGo; it != closing.end(); ++it) {
            close(*it);
        }
        closing.erase(letGo, closing.end());
        if (!RemoveIfNoInstance(*pipe)) {
            return;
        }
    }
    Unregister(registry, pipe);
}

}  // namespace

void EndLetGoInstances(const std::shared_ptr<ServedPipe> &pipe)
{
    Registry &registry = Pipes();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    EndLetGo(registry, pipe);
}

void ClientLetGo(const std::string &key)
{
    Registry &registry = Pipes();
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    auto found = registry.pipes.find(key);
    if (found == registry.pipes.end() || found->second->starting ||
        found->second->creator != getpid()) {
        return;  // served by another process, whose thread sees the life line end
    }
    std::shared_ptr<ServedPipe> pipe = found->second;
    EndLetGo(registry, pipe);
}

bool IsRemoved(ServedPipe &pipe)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    return pipe.removed;
}

namespace {

// Sets up a new pipe and binds its socket; its thread starts once it has an
// instance. Returns ERROR_SUCCESS or the code.
DWORD BindNewPipe(ServedPipe &pipe, DWORD openMode, DWORD maxInstances, DWORD defaultTimeOut)
{
    pipe.direction = openMode & PIPE_ACCESS_DUPLEX;
    pipe.maxInstances = maxInstances;
    pipe.defaultTimeOut = defaultTimeOut != 0 ? defaultTimeOut : 50;
    pipe.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pipe.wakeFd < 0) {
        return ErrorFromErrno(errno);
    }
    return BindPipeSocket(pipe, openMode);
}

// Enters a new instance of an existing pipe, as Windows allows one: within
// the first instance's maxInstances (ERROR_PIPE_BUSY), not as a first
// instance and with the pipe's direction (ERROR_ACCESS_DENIED). Its type,
// buffer sizes and time-out may differ from the first's: Windows creates
// such an instance, of a type of its own, though its documentation asks for
// the same type mode for every instance.
DWORD AddInstance(ServedPipe &pipe, ServerInstance *instance, DWORD openMode, bool isNew)
{
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (!isNew) {
        if (pipe.maxInstances != PIPE_UNLIMITED_INSTANCES &&
            pipe.instances.size() + HeldClosing(pipe) >= pipe.maxInstances) {
            return ERROR_PIPE_BUSY;
        }
        if ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ||
            (openMode & PIPE_ACCESS_DUPLEX) != pipe.direction) {
            return ERROR_ACCESS_DENIED;
        }
    }
    pipe.instances.push_back(instance);
    return ERROR_SUCCESS;
}

}  // namespace

Result<HANDLE> CreatePipeInstance(const std::string &key, DWORD openMode, DWORD pipeMode,
                                  DWORD maxInstances, DWORD defaultTimeOut)
{
    Registry &registry = Pipes();
    std::shared_ptr<ServedPipe> pipe;
    std::shared_ptr<ServerInstance> instance;
    DWORD error = ERROR_SUCCESS;
    bool isNew;
    {
        // Another instance of a pipe that this process serves is entered at
        // once, so that the pipe cannot leave the registry meanwhile; a new
        // name is entered as starting, and bound without the registry held.
        std::unique_lock<std::mutex> registryLock(registry.mutex);
        registry.started.wait(registryLock, [&] {
            auto found = registry.pipes.find(key);
            return found == registry.pipes.end() || !found->second->starting;
        });
        auto found = registry.pipes.find(key);
        if (found != registry.pipes.end()) {
            // A pipe whose last instance has just been let go of, which its
            // thread has not seen yet, is gone already: a new one takes the name.
            std::shared_ptr<ServedPipe> former = found->second;
            bool gone;
            {
                std::lock_guard<std::mutex> lock(former->mutex);
                gone = RemoveIfNoInstance(*former);
            }
            if (gone) {
                Unregister(registry, former);
                found = registry.pipes.end();
            }
        }
        isNew = found == registry.pipes.end();
        if (isNew) {
            pipe = std::make_shared<ServedPipe>();
            pipe->key = key;
            registry.pipes.emplace(key, pipe);
        } else {
            pipe = found->second;
        }
        instance = std::make_shared<ServerInstance>(pipe, openMode, pipeMode);
        if (!isNew) {
            error = AddInstance(*pipe, instance.get(), openMode, false);
        }
    }
    if (isNew) {
        error = BindNewPipe(*pipe, openMode, maxInstances, defaultTimeOut);
        if (error == ERROR_SUCCESS) {
            error = AddInstance(*pipe, instance.get(), openMode, true);
        }
        if (error == ERROR_SUCCESS) {
            error = StartAcceptor(pipe);
        }
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (error == ERROR_SUCCESS) {
        Result<HANDLE> inserted = InsertHandle(instance);
        error = inserted.Error();
        handle = inserted.ValueOr(INVALID_HANDLE_VALUE);
    }
    if (error != ERROR_SUCCESS) {
        ReleaseInstance(pipe, instance.get());
    }
    if (isNew) {
        std::lock_guard<std::mutex> registryLock(registry.mutex);
        pipe->starting = false;
        registry.started.notify_all();
    } else if (error == ERROR_SUCCESS) {
        NotifyWaiters(*pipe);
    }
    if (error != ERROR_SUCCESS) {
        return Failure{error};
    }
    return handle;
}

}  // namespace ostrel

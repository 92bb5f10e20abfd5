// The binding of a served pipe's socket (see pipe_binding.h).
#include "pipe_binding.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "errors.h"
#include "pipe_directory.h"
#include "pipe_protocol.h"
#include "pipe_registry.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

constexpr int64_t kDirectoryLockTimeoutMs = 2000;

// Is a live server, in another process, listening at the address? A full
// queue (ERROR_PIPE_BUSY) means a live one.
bool IsServedElsewhere(const sockaddr_un &address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return false;
    }
    DWORD error = ConnectAtOnce(probe, address);
    close(probe);  // its server's thread sees the close at once
    return error == ERROR_SUCCESS || error == ERROR_PIPE_BUSY;
}

// A listening socket bound to the address; ERROR_ALREADY_EXISTS when a file
// has its name.
Result<int> BindAndListen(const sockaddr_un &address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Failure{ErrorFromSocketBindErrno(errno)};
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        DWORD error = ErrorFromSocketBindErrno(errno);
        close(fd);
        return Failure{error};
    }
    if (listen(fd, SOMAXCONN) != 0) {
        DWORD error = ErrorFromSocketBindErrno(errno);
        unlink(address.sun_path);
        close(fd);
        return Failure{error};
    }
    return fd;
}

// Takes the directory's lock, which only the replacing of a dead server's
// socket needs, waiting for it a bounded time.
bool LockDirectory(int directoryFd)
{
    int64_t deadline = NowMs() + kDirectoryLockTimeoutMs;
    useconds_t pause = 500;
    while (flock(directoryFd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || NowMs() >= deadline) {
            return false;
        }
        usleep(pause);
        pause = std::min<useconds_t>(pause * 2, 20000);
    }
    return true;
}

}  // namespace

DWORD BindPipeSocket(ServedPipe &pipe, DWORD openMode)
{
    std::string directory;
    Result<int> openedDirectory = OpenPipeDirectory(&directory, DirectoryUse::Serve);
    if (!openedDirectory) {
        return openedDirectory.Error();
    }
    int directoryFd = *openedDirectory;
    std::string file = SocketFileOf(pipe.key);
    pipe.path = directory + "/" + file;
    sockaddr_un address;
    if (!SocketAddressIn(directoryFd, directory, file, &address)) {
        close(directoryFd);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    // Another process may serve the name from a directory chosen before.
    for (const std::string &former : FormerPipeDirectories(directory)) {
        sockaddr_un formerAddress;
        Result<int> formerFd = OpenPrivateDirectory(former, DirectoryUse::Reach);
        bool served = formerFd && SocketAddressIn(*formerFd, former, file, &formerAddress) &&
                      IsServedElsewhere(formerAddress);
        if (formerFd) {
            close(*formerFd);
        }
        if (served) {
            close(directoryFd);
            return (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                   : ERROR_NOT_SUPPORTED;
        }
    }
    Result<int> bound = BindAndListen(address);
    bool locked = false;
    DWORD error = ERROR_SUCCESS;
    while (!bound && error == ERROR_SUCCESS) {
        if (bound.Error() != ERROR_ALREADY_EXISTS) {
            error = bound.Error();
        } else if (IsServedElsewhere(address)) {
            // Another process serves the name: a first instance cannot be
            // made, and instances in two processes are not carried out here.
            error = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                    : ERROR_NOT_SUPPORTED;
        } else if (locked) {
            unlinkat(directoryFd, file.c_str(), 0);  // left behind by a server that died
            bound = BindAndListen(address);
            if (!bound && bound.Error() == ERROR_ALREADY_EXISTS) {
                error = ERROR_PIPE_BUSY;  // taken again at once, by a process without the lock
            }
        } else if (LockDirectory(directoryFd)) {
            locked = true;
        } else {
            error = ERROR_PIPE_BUSY;  // another process holds the directory
        }
    }
    int fd = bound.ValueOr(-1);
    struct stat status;
    if (fd >= 0 && fstatat(directoryFd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        pipe.device = status.st_dev;
        pipe.inode = status.st_ino;
    }
    close(directoryFd);  // and with it the lock
    pipe.listenFd = fd;
    return error;
}

void RemoveSocketFile(const ServedPipe &pipe)
{
    struct stat status;
    if (pipe.inode != 0 && lstat(pipe.path.c_str(), &status) == 0 && status.st_dev == pipe.device &&
        status.st_ino == pipe.inode) {
        unlink(pipe.path.c_str());
    }
}

}  // namespace ostrel

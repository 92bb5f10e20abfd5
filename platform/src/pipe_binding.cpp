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
// queue (EAGAIN) means a live one.
bool IsServedElsewhere(const sockaddr_un &address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return false;
    }
    int error = ConnectAtOnce(probe, address);
    close(probe);  // its server's thread sees the close at once
    return error == 0 || error == EAGAIN;
}

// A listening socket bound to the address, or -1 with the errno in *bindError.
int BindAndListen(const sockaddr_un &address, int *bindError)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        if (listen(fd, SOMAXCONN) == 0) {
            return fd;
        }
        *bindError = errno;
        unlink(address.sun_path);
        close(fd);
        return -1;
    }
    *bindError = errno;
    if (fd >= 0) {
        close(fd);
    }
    return -1;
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
    DWORD error;
    int directoryFd = OpenPipeDirectory(&directory, DirectoryUse::Serve, &error);
    if (directoryFd < 0) {
        return error;
    }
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
        int formerFd = OpenPrivateDirectory(former, DirectoryUse::Reach, &error);
        bool served = formerFd >= 0 && SocketAddressIn(formerFd, former, file, &formerAddress) &&
                      IsServedElsewhere(formerAddress);
        if (formerFd >= 0) {
            close(formerFd);
        }
        if (served) {
            close(directoryFd);
            return (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                   : ERROR_NOT_SUPPORTED;
        }
    }
    int bindError = 0;
    int fd = BindAndListen(address, &bindError);
    bool locked = false;
    error = ERROR_SUCCESS;
    while (fd < 0 && error == ERROR_SUCCESS) {
        if (bindError != EADDRINUSE) {
            error = ErrorFromErrno(bindError);
        } else if (IsServedElsewhere(address)) {
            // Another process serves the name: a first instance cannot be
            // made, and instances in two processes are not carried out here.
            error = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED
                                                                    : ERROR_NOT_SUPPORTED;
        } else if (locked) {
            unlinkat(directoryFd, file.c_str(), 0);  // left behind by a server that died
            fd = BindAndListen(address, &bindError);
            if (fd < 0 && bindError == EADDRINUSE) {
                error = ERROR_PIPE_BUSY;  // taken again at once, by a process without the lock
            }
        } else if (LockDirectory(directoryFd)) {
            locked = true;
        } else {
            error = ERROR_PIPE_BUSY;  // another process holds the directory
        }
    }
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

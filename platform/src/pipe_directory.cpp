// The socket directory of a user's pipes. /tmp is shared and sticky: another
// user who takes /tmp/ostrel-UID first (a directory of theirs, a link, a file)
// can never be removed by this one, so such a name is passed over for a
// directory that only the user can make, by a rule that depends on nothing
// but the file system and the password database, never on the environment of
// either end.
#include "pipe_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "pipes.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

std::mutex directoryMutex;
std::string *directoryOverride = nullptr;  // guarded by directoryMutex; never freed

// Makes the directory `path`, mode 0700 whatever the umask, under its name in
// one step, so that the other end never sees it half made. Nothing when the
// name is taken.
void CreatePrivateDirectory(const std::string &path)
{
    std::string made = path + ".XXXXXX";
    if (mkdtemp(&made[0]) == nullptr) {
        return;
    }
    chmod(made.c_str(), 0700);
    if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    bool unsupported = errno == EINVAL;  // a file system without RENAME_NOREPLACE
    rmdir(made.c_str());
    if (unsupported && mkdir(path.c_str(), 0700) == 0) {
        chmod(path.c_str(), 0700);
    }
}

// Opens `path` if it is a directory, not a link to one, of this user's that
// nobody else may enter, making it first for a server when nothing has the
// name. Returns its descriptor, or -1 with the code.
}  // namespace

int OpenPrivateDirectory(const std::string &path, DirectoryUse use, DWORD *error)
{
    struct stat status;
    if (use == DirectoryUse::Serve && lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
        CreatePrivateDirectory(path);
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = use == DirectoryUse::Reach ? ErrorFromClientDirectoryErrno(errno)
                                            : ErrorFromServerDirectoryErrno(errno, path.c_str());
        return -1;
    }
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 0777) != 0700) {
        close(fd);
        *error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

namespace {

// Is `path` a directory of this user's, not a link, and (when `privately`)
// closed to everyone else? Missing (when `orMissing`) counts as yes.
bool IsOwnDirectory(const std::string &path, bool privately, bool orMissing = false)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        return orMissing && errno == ENOENT;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (!privately || (status.st_mode & 0777) == 0700);
}

// The user's home from the password database, or "" when there is none.
std::string HomeDirectory()
{
    std::vector<char> buffer(16384);
    passwd entry;
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::string();
    }
    return found->pw_dir;
}

// The directories that the rule may pick when /tmp/ostrel-UID is held, in
// its order.
std::vector<std::string> FallbackDirectories()
{
    std::vector<std::string> fallbacks;
    std::string home = HomeDirectory();
    if (!home.empty() && IsOwnDirectory(home, false)) {
        fallbacks.push_back((home == "/" ? "" : home) + "/.ostrel");
    }
    std::string run = "/run/user/" + std::to_string(geteuid());
    if (IsOwnDirectory(run, true)) {
        fallbacks.push_back(run + "/ostrel");
    }
    return fallbacks;
}

// The directory that the rule picks. Which one depends only on what holds
// the names, never on whether a directory could be made, so that a client
// that makes none picks the one its server made.
std::string DefaultDirectory()
{
    std::string first = "/tmp/ostrel-" + std::to_string(geteuid());
    if (IsOwnDirectory(first, true, true)) {
        return first;
    }
    std::vector<std::string> fallbacks = FallbackDirectories();
    return fallbacks.empty() ? first : fallbacks.front();  // no way round the holder: refused
}

bool IsOverridden()
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    return directoryOverride != nullptr && !directoryOverride->empty();
}

std::string ChosenDirectory()
{
    {
        std::lock_guard<std::mutex> lock(directoryMutex);
        if (directoryOverride != nullptr && !directoryOverride->empty()) {
            return *directoryOverride;
        }
    }
    return DefaultDirectory();
}

}  // namespace

int OpenPipeDirectory(std::string *path, DirectoryUse use, DWORD *error)
{
    *path = ChosenDirectory();
    return OpenPrivateDirectory(*path, use, error);
}

std::vector<std::string> FormerPipeDirectories(const std::string &chosen)
{
    std::vector<std::string> former;
    if (IsOverridden()) {
        return former;
    }
    for (const std::string &fallback : FallbackDirectories()) {
        if (fallback != chosen && IsOwnDirectory(fallback, true)) {
            former.push_back(fallback);
        }
    }
    return former;
}

bool SocketAddressIn(int directoryFd, const std::string &path, const std::string &file,
                     sockaddr_un *address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::string full = path + "/" + file;
    if (full.size() >= sizeof address->sun_path) {
        // The kernel resolves the descriptor's link to the directory itself.
        full = "/proc/self/fd/" + std::to_string(directoryFd) + "/" + file;
        if (full.size() >= sizeof address->sun_path) {
            return false;
        }
    }
    std::memcpy(address->sun_path, full.c_str(), full.size() + 1);
    return true;
}

std::string PipeDirectory()
{
    return ChosenDirectory();
}

void SetPipeDirectory(const std::string &directory)
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    if (directoryOverride == nullptr) {
        directoryOverride = new std::string;
    }
    *directoryOverride = directory;
}

}  // namespace ostrel

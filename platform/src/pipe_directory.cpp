// The socket directory of a user's pipes. /tmp is shared and sticky: another
// user who takes /tmp/ostrel-UID first (a directory of theirs, a link, a file)
// can never be removed by this one, so such a name is passed over for a
// directory that only the user can make, by a rule that depends on nothing
// but the file system and the password database, never on the environment of
// either end. Each place is decided on the directory itself: opened once,
// without following a link, and checked on that descriptor, so that another
// user who creates, removes or renames their own directories between two
// looks moves a call on to the next place, never to a refusal.
#include "pipe_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The directory set by SetPipeDirectory, or "" for the rule.
std::string Override()
{
    std::lock_guard<std::mutex> lock(directoryMutex);
    return directoryOverride != nullptr ? *directoryOverride : std::string();
}

bool IsPrivate(const struct stat &status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 0777) == 0700;
}

// Opens `path` if it is a directory of this user's, mode 0700, itself and not
// a link to one, and gives its descriptor. An open's errno fails as errors.cpp
// translates it for the use; something that is not the user's own is
// ERROR_ACCESS_DENIED.
Result<int> OpenIfPrivate(const std::string &path, DirectoryUse use)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Failure{use == DirectoryUse::Reach
                           ? ErrorFromClientDirectoryErrno(errno)
                           : ErrorFromServerDirectoryErrno(errno, path.c_str())};
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !IsPrivate(status)) {
        close(fd);
        return Failure{ERROR_ACCESS_DENIED};
    }
    return fd;
}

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

// Opens `path` as OpenIfPrivate does, making it first (for a server) when
// nothing has the name.
Result<int> OpenOrMake(const std::string &path, DirectoryUse use)
{
    Result<int> fd = OpenIfPrivate(path, use);
    if (!fd && fd.Error() == ERROR_FILE_NOT_FOUND && use == DirectoryUse::Serve) {
        CreatePrivateDirectory(path);
        fd = OpenIfPrivate(path, use);
    }
    return fd;
}

// Is `directory` a directory, not a link, that holds only what root or the
// user put there: root's or the user's and writable by neither group nor
// others, or a sticky directory of root's, where no one may rename or remove
// another's entries?
bool IsTrustedDirectory(const std::string &directory)
{
    struct stat status;
    if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    bool rootsSticky = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    return (status.st_uid == 0 || status.st_uid == geteuid()) &&
           ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || rootsSticky);
}

// Is every directory of the absolute `path`, from / down, trusted? Then no
// other user can change what `path` leads to, nor, once the user has made a
// directory below it, what that name leads to.
bool IsTrustedPath(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    for (size_t end = 0; end != std::string::npos; end = path.find('/', end + 1)) {
        if (!IsTrustedDirectory(end == 0 ? std::string("/") : path.substr(0, end))) {
            return false;
        }
    }
    return IsTrustedDirectory(path);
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

std::string UserId()
{
    return std::to_string(geteuid());
}

// The places with fixed names that the rule may pick, in its order, each
// under a directory that no other user can change: /tmp/ostrel-UID, then
// HOME/.ostrel, then /run/user/UID/ostrel when /run/user/UID is the user's
// own and private. FixedDirectory(i) is the i-th of kFixedPlaces, or "" when
// that place does not count now: each is looked at only when asked for, so
// that the usual call, which the first place serves, reads no password
// database.
constexpr int kFixedPlaces = 3;

std::string FixedDirectory(int index)
{
    switch (index) {
    case 0:
        return IsTrustedPath("/tmp") ? "/tmp/ostrel-" + UserId() : std::string();
    case 1: {
        std::string home = HomeDirectory();
        while (home.size() > 1 && home.back() == '/') {
            home.pop_back();
        }
        if (!home.empty() && IsTrustedPath(home)) {
            return (home == "/" ? "" : home) + "/.ostrel";
        }
        return std::string();
    }
    default: {
        std::string run = "/run/user/" + UserId();
        struct stat status;
        if (lstat(run.c_str(), &status) == 0 && IsPrivate(status) && IsTrustedPath(run)) {
            return run + "/ostrel";
        }
        return std::string();
    }
    }
}

std::vector<std::string> FixedDirectories()
{
    std::vector<std::string> places;
    for (int i = 0; i < kFixedPlaces; ++i) {
        std::string place = FixedDirectory(i);
        if (!place.empty()) {
            places.push_back(place);
        }
    }
    return places;
}

// The prefix of the user's fresh directories, /tmp/ostrel-UID-XXXXXX: the
// last place, for a user whose other places another user took or who has
// none (no home, no runtime directory). Their names are random, so no one can
// take one first, and in the sticky /tmp no one else can remove one.
std::string FreshPrefix()
{
    return "ostrel-" + UserId() + "-";
}

// The user's own private fresh directories that exist, in the order of their
// names; another user's directories of such names are passed over.
std::vector<std::string> FreshDirectories()
{
    std::vector<std::string> fresh;
    if (!IsTrustedPath("/tmp")) {
        return fresh;
    }
    DIR *tmp = opendir("/tmp");
    if (tmp == nullptr) {
        return fresh;
    }
    std::string prefix = FreshPrefix();
    while (dirent *entry = readdir(tmp)) {
        struct stat status;
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            std::strlen(entry->d_name) == prefix.size() + 6 &&
            fstatat(dirfd(tmp), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            IsPrivate(status)) {
            fresh.push_back(std::string("/tmp/") + entry->d_name);
        }
    }
    closedir(tmp);
    std::sort(fresh.begin(), fresh.end());
    return fresh;
}

// Makes a new fresh directory for a server and opens it. Returns its
// descriptor and sets *path, or -1.
int MakeFreshDirectory(std::string *path)
{
    if (!IsTrustedPath("/tmp")) {
        return -1;
    }
    std::string made = "/tmp/" + FreshPrefix() + "XXXXXX";
    if (mkdtemp(&made[0]) == nullptr) {
        return -1;
    }
    int fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fchmod(fd, 0700) != 0 || fstat(fd, &status) != 0 || !IsPrivate(status)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *path = made;
    return fd;
}

// Every place the rule may pick, in its order: the fixed ones, then the
// user's fresh directories that exist.
std::vector<std::string> RuleDirectories()
{
    std::vector<std::string> places = FixedDirectories();
    std::vector<std::string> fresh = FreshDirectories();
    places.insert(places.end(), fresh.begin(), fresh.end());
    return places;
}

}  // namespace

Result<int> OpenPrivateDirectory(const std::string &path, DirectoryUse use)
{
    Result<int> fd = OpenOrMake(path, use);
    if (!fd && Override().empty() && use == DirectoryUse::Reach) {
        // A place of the rule that something else holds now holds no pipe of ours.
        return Failure{ERROR_FILE_NOT_FOUND};
    }
    return fd;
}

Result<int> OpenPipeDirectory(std::string *path, DirectoryUse use)
{
    std::string chosen = Override();
    if (!chosen.empty()) {
        *path = chosen;
        return OpenPrivateDirectory(chosen, use);
    }
    DWORD firstError = ERROR_SUCCESS;  // the first place's, which *path names on failure
    std::string first;
    for (int i = 0; i < kFixedPlaces; ++i) {
        std::string place = FixedDirectory(i);
        if (place.empty()) {
            continue;
        }
        Result<int> fd = OpenOrMake(place, use);
        if (fd) {
            *path = place;
            return fd;
        }
        if (firstError == ERROR_SUCCESS) {
            firstError = fd.Error();
            first = place;
        }
    }
    // Only now the listing of /tmp, which the usual call never needs.
    for (const std::string &place : FreshDirectories()) {
        Result<int> fd = OpenIfPrivate(place, use);
        if (fd) {
            *path = place;
            return fd;
        }
    }
    *path = first.empty() ? "/tmp/ostrel-" + UserId() : first;
    if (use == DirectoryUse::Serve) {
        int fd = MakeFreshDirectory(path);
        if (fd >= 0) {
            return fd;
        }
        return Failure{firstError != ERROR_SUCCESS ? firstError : ERROR_ACCESS_DENIED};
    }
    return Failure{ERROR_FILE_NOT_FOUND};
}

std::vector<std::string> FormerPipeDirectories(const std::string &chosen)
{
    std::vector<std::string> others;
    if (!Override().empty()) {
        return others;
    }
    for (const std::string &place : RuleDirectories()) {
        if (place == chosen) {
            continue;
        }
        Result<int> fd = OpenIfPrivate(place, DirectoryUse::Reach);
        if (fd) {
            close(*fd);
            others.push_back(place);
        }
    }
    return others;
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
    std::string chosen = Override();
    if (!chosen.empty()) {
        return chosen;
    }
    std::string path;
    Result<int> fd = OpenPipeDirectory(&path, DirectoryUse::Reach);
    if (fd) {
        close(*fd);
    }
    return path;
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

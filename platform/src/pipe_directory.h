// The directory that holds this user's pipe sockets, and the addresses of the
// sockets in it.
#ifndef OSTREL_PLATFORM_PIPE_DIRECTORY_H
#define OSTREL_PLATFORM_PIPE_DIRECTORY_H

#include <sys/un.h>
#include <windows.h>

#include <string>
#include <vector>

#include "errors.h"

namespace ostrel {

// What a call wants of the directory: a server makes it when missing; a
// client makes nothing, and where there is no directory there is no pipe.
enum class DirectoryUse { Serve, Reach };

// Opens this user's socket directory. The places, in order:
// /tmp/ostrel-UID, HOME/.ostrel (HOME from the password database, never the
// environment), /run/user/UID/ostrel when /run/user/UID is the user's own and
// private, then the user's fresh directories /tmp/ostrel-UID-XXXXXX that
// exist; each counts only under directories that no other user can change.
// Each place is opened once and decided on its descriptor: a directory of the
// user's, mode 0700, not a link. Whatever else holds a place is passed over,
// so another user's squat moves a call to the next place and never fails it.
// A server takes the first place that is, or that it can make, the user's
// own, and else makes a fresh directory; a client takes the first that is,
// and tries the rest through FormerPipeDirectories. A directory set by
// SetPipeDirectory is used alone. Sets *path to the directory opened (or, on
// failure, the first place), and gives its descriptor; fails with
// ERROR_ACCESS_DENIED when a set directory is not the user's own and private
// (or is a link), ERROR_FILE_NOT_FOUND when a client finds none.
Result<int> OpenPipeDirectory(std::string *path, DirectoryUse use);

// Opens `path` if it is a directory, not a link to one, of this user's, mode
// 0700, making it first (for DirectoryUse::Serve) when nothing has the name.
// Gives its descriptor; for a client, under the rule, something else at
// `path` is ERROR_FILE_NOT_FOUND, a place without a pipe.
Result<int> OpenPrivateDirectory(const std::string &path, DirectoryUse use);

// The other places of the rule, in its order, than `chosen`, that are the
// user's own private directories now: where a client looks for a pipe missing
// from the first, and where a server looks for a live server of its name,
// which may have begun while another user held a name that is free again.
// None while SetPipeDirectory is in force.
std::vector<std::string> FormerPipeDirectories(const std::string &chosen);

// The address of the socket `file` in the directory open as `directoryFd` at
// `path`: the path when it fits in sun_path, else the same file reached
// through /proc/self/fd. False when neither fits.
bool SocketAddressIn(int directoryFd, const std::string &path, const std::string &file,
                     sockaddr_un *address);

}  // namespace ostrel

#endif

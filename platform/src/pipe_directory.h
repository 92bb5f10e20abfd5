// The directory that holds this user's pipe sockets, and the addresses of the
// sockets in it.
#ifndef OSTREL_PLATFORM_PIPE_DIRECTORY_H
#define OSTREL_PLATFORM_PIPE_DIRECTORY_H

#include <sys/un.h>
#include <windows.h>

#include <string>
#include <vector>

namespace ostrel {

// What a call wants of the directory: a server makes it when missing; a
// client makes nothing, and where there is no directory there is no pipe.
enum class DirectoryUse { Serve, Reach };

// Opens this user's socket directory: /tmp/ostrel-UID, unless something
// other than the user's own private directory holds that name; then
// HOME/.ostrel when HOME, from the password database, is the user's own
// directory, else /run/user/UID/ostrel when /run/user/UID is the user's own
// and private. Both ends of a pipe follow this rule, which depends on no
// environment, so they meet. A directory set by SetPipeDirectory is used
// alone. Sets *path to the directory chosen, and returns its descriptor, or
// -1 with the code: ERROR_ACCESS_DENIED when the directory is not the user's
// own and private (or is a link), ERROR_FILE_NOT_FOUND when a client finds
// none.
int OpenPipeDirectory(std::string *path, DirectoryUse use, DWORD *error);

// Opens `path` if it is a directory, not a link to one, of this user's, mode
// 0700, making it first (for DirectoryUse::Serve) when nothing has the name.
// Returns its descriptor, or -1 with the code.
int OpenPrivateDirectory(const std::string &path, DirectoryUse use, DWORD *error);

// The directories that the rule picks while another user holds
// /tmp/ostrel-UID, other than `chosen`, that exist as the user's own private
// directories: a server that began while that name was held listens there
// still once it has gone. None while SetPipeDirectory is in force.
std::vector<std::string> FormerPipeDirectories(const std::string &chosen);

// The address of the socket `file` in the directory open as `directoryFd` at
// `path`: the path when it fits in sun_path, else the same file reached
// through /proc/self/fd. False when neither fits.
bool SocketAddressIn(int directoryFd, const std::string &path, const std::string &file,
                     sockaddr_un *address);

}  // namespace ostrel

#endif

// The share table of the files this process has open, for CreateFileA's share
// check and for FILE_FLAG_DELETE_ON_CLOSE. Share modes bind the handles of
// this process only: POSIX has no mandatory sharing between processes.
#ifndef OSTREL_PLATFORM_SHARES_H
#define OSTREL_PLATFORM_SHARES_H

#include <windows.h>

#include <sys/types.h>

#include <string>
#include <utility>

#include "access.h"

namespace ostrel {

// A file as the share table knows it: its device and inode, whatever its name.
using FileId = std::pair<dev_t, ino_t>;

// Enters a new handle in its file's record: ERROR_SUCCESS, or ERROR_SHARING_VIOLATION
// when the share modes forbid it, and with ERROR_ACCESS_DENIED once the file
// waits for deletion, as Windows does for a delete-pending file. A
// delete-on-close handle records the name to delete by; the first one also
// sets the deletion at exit of the files such handles still hold.
DWORD AcquireShare(FileId id, const Access &access, DWORD shareMode, bool deleteOnClose,
                   const std::string &path);

// Takes a closed handle out of its file's record, with the arguments it was
// entered with. A closed delete-on-close handle marks the file for deletion,
// which happens, by `path`, once its last handle is closed.
void ReleaseShare(FileId id, const Access &access, DWORD shareMode, bool deleteOnClose,
                  const std::string &path);

}  // namespace ostrel

#endif

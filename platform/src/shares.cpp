// The share table: this process's open handles to each file, counted for
// Windows' share check, and the deletion of a file once its last
// delete-on-close handle closes, or at exit while one is still open.
#include "shares.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "errors.h"
#include "win32_constants.h"

namespace ostrel {

namespace {

// One file's open handles in this process, counted as Windows' share check
// counts them: handles that read, write or delete take part; others do not.
struct FileUse {
    unsigned handles = 0;       // every handle, for delete-on-close
    unsigned participants = 0;  // handles that read, write or delete
    unsigned readers = 0, writers = 0, deleters = 0;
    unsigned sharingRead = 0, sharingWrite = 0, sharingDelete = 0;
    unsigned deleteOnCloseHandles = 0;  // open handles with FILE_FLAG_DELETE_ON_CLOSE
    bool deletePending = false;         // a delete-on-close handle has been closed
    std::string deletePath;             // the name the last of those was opened by
    pid_t deleteOwner = 0;              // the process whose handles those are
};

struct ShareTable {
    std::mutex mutex;
    std::map<FileId, FileUse> files;
};

ShareTable &Shares()
{
    static ShareTable *table =
        new ShareTable;  // never destroyed: handles outlive static destructors
    return *table;
}

bool ShareConflicts(const FileUse &use, const Access &access, DWORD shareMode)
{
    if (!access.SharesAnything()) {
        return false;
    }
    bool theyRefuse = (access.shareRead && use.sharingRead < use.participants) ||
                      (access.writeData && use.sharingWrite < use.participants) ||
                      (access.deleteRight && use.sharingDelete < use.participants);
    bool weRefuse = (use.readers > 0 && (shareMode & FILE_SHARE_READ) == 0) ||
                    (use.writers > 0 && (shareMode & FILE_SHARE_WRITE) == 0) ||
                    (use.deleters > 0 && (shareMode & FILE_SHARE_DELETE) == 0);
    return theyRefuse || weRefuse;
}

void CountHandle(FileUse *use, const Access &access, DWORD shareMode, int sign)
{
    unsigned step = static_cast<unsigned>(sign);  // +1 or -1, in modular arithmetic
    use->handles += step;
    if (!access.SharesAnything()) {
        return;
    }
    use->participants += step;
    use->readers += access.shareRead ? step : 0;
    use->writers += access.writeData ? step : 0;
    use->deleters += access.deleteRight ? step : 0;
    use->sharingRead += (shareMode & FILE_SHARE_READ) != 0 ? step : 0;
    use->sharingWrite += (shareMode & FILE_SHARE_WRITE) != 0 ? step : 0;
    use->sharingDelete += (shareMode & FILE_SHARE_DELETE) != 0 ? step : 0;
}

// Removes the name of a file whose deletion was pending, if the name still
// designates that file.
void DeleteFileNamed(const std::string &path, FileId id)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || FileId(status.st_dev, status.st_ino) != id) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Windows closes a process's handles when it ends, and so deletes the files
// that its delete-on-close handles still held. At a normal exit (exit(3),
// the end of main, System.exit) this does the same; a process killed by a
// signal leaves them behind. A child made by fork() inherits the table but
// not the files: it deletes only those of its own handles.
void DeleteOnExit()
{
    ShareTable &table = Shares();
    std::vector<std::pair<std::string, FileId>> doomed;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        for (const auto &entry : table.files) {
            const FileUse &use = entry.second;
            if ((use.deletePending || use.deleteOnCloseHandles > 0) &&
                use.deleteOwner == getpid()) {
                doomed.emplace_back(use.deletePath, entry.first);
            }
        }
    }
    for (const auto &file : doomed) {
        DeleteFileNamed(file.first, file.second);
    }
}

}  // namespace

DWORD AcquireShare(FileId id, const Access &access, DWORD shareMode, bool deleteOnClose,
                   const std::string &path)
{
    static std::once_flag exitHook;
    if (deleteOnClose) {
        std::call_once(exitHook, [] { std::atexit(DeleteOnExit); });
    }
    ShareTable &table = Shares();
    std::lock_guard<std::mutex> lock(table.mutex);
    FileUse &use = table.files[id];
    if (use.deletePending) {
        return ERROR_ACCESS_DENIED;
    }
    if (ShareConflicts(use, access, shareMode)) {
        if (use.handles == 0) {
            table.files.erase(id);
        }
        return ERROR_SHARING_VIOLATION;
    }
    CountHandle(&use, access, shareMode, +1);
    if (deleteOnClose) {
        ++use.deleteOnCloseHandles;
        use.deletePath = path;
        use.deleteOwner = getpid();
    }
    return ERROR_SUCCESS;
}

void ReleaseShare(FileId id, const Access &access, DWORD shareMode, bool deleteOnClose,
                  const std::string &path)
{
    ShareTable &table = Shares();
    std::string deletePath;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto found = table.files.find(id);
        if (found == table.files.end()) {
            return;
        }
        FileUse &use = found->second;
        CountHandle(&use, access, shareMode, -1);
        if (deleteOnClose) {
            --use.deleteOnCloseHandles;
            use.deletePending = true;
            use.deletePath = path;
        }
        if (use.handles != 0) {
            return;
        }
        if (use.deletePending) {
            deletePath = std::move(use.deletePath);
        }
        table.files.erase(found);
    }
    if (!deletePath.empty()) {
        DeleteFileNamed(deletePath, id);
    }
}

}  // namespace ostrel

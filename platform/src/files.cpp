// Files and devices: CreateFileA, and the objects behind the handles it opens
// on them. All I/O is synchronous. The share check is the share table's
// (shares.h), between the handles of this process only.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "access.h"
#include "errors.h"
#include "handles.h"
#include "names.h"
#include "pipes.h"
#include "shares.h"
#include "win32_constants.h"

using namespace ostrel;

namespace {

// An open file, directory or device. The descriptor is closed only when the
// last user lets go, so a thread still inside read(2) never sees it reused.
class FileObject : public KernelObject {
public:
    FileObject(int fd, Access access, bool isDirectory)
        : fd_(fd), access_(access), isDirectory_(isDirectory)
    {
    }

    ~FileObject() override
    {
        ReleaseShareOnce();
        close(fd_);
    }

    // Takes part in the process's share check for the file `id`, as AcquireShare.
    DWORD JoinShares(FileId id, DWORD shareMode, bool deleteOnClose, std::string path)
    {
        if (DWORD error = AcquireShare(id, access_, shareMode, deleteOnClose, path)) {
            return error;
        }
        id_ = id;
        shareMode_ = shareMode;
        deleteOnClose_ = deleteOnClose;
        path_ = std::move(path);
        sharing_ = true;
        return ERROR_SUCCESS;
    }

    DWORD Read(void *buffer, DWORD count, DWORD *transferred) override;
    DWORD Write(const void *buffer, DWORD count, DWORD *transferred) override;
    DWORD Flush() override;

    // A closed handle gives its share and, last of all, its file's pending deletion.
    void Close() override { ReleaseShareOnce(); }

private:
    void ReleaseShareOnce()
    {
        std::lock_guard<std::mutex> lock(closing_);
        if (sharing_) {
            sharing_ = false;
            ReleaseShare(id_, access_, shareMode_, deleteOnClose_, path_);
        }
    }

    const int fd_;
    const Access access_;
    const bool isDirectory_;
    std::mutex closing_;
    bool sharing_ = false;
    FileId id_{};
    DWORD shareMode_ = 0;
    bool deleteOnClose_ = false;
    std::string path_;
};

DWORD FileObject::Read(void *buffer, DWORD count, DWORD *transferred)
{
    if (!access_.readData) {
        return ERROR_ACCESS_DENIED;
    }
    if (isDirectory_) {
        return ERROR_INVALID_FUNCTION;
    }
    // read(2) moves at most SSIZE_MAX bytes; a DWORD count never exceeds it here.
    ssize_t got;
    do {
        got = read(fd_, buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return ErrorFromErrno(errno);
    }
    *transferred = static_cast<DWORD>(got);
    return ERROR_SUCCESS;
}

DWORD FileObject::Write(const void *buffer, DWORD count, DWORD *transferred)
{
    if (!access_.writeData) {
        return ERROR_ACCESS_DENIED;
    }
    if (isDirectory_) {
        return ERROR_INVALID_FUNCTION;
    }
    const char *next = static_cast<const char *>(buffer);
    DWORD done = 0;
    while (done < count) {
        ssize_t put = write(fd_, next + done, count - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            *transferred = done;
            return ErrorFromErrno(errno);
        }
        done += static_cast<DWORD>(put);
    }
    *transferred = done;
    return ERROR_SUCCESS;
}

DWORD FileObject::Flush()
{
    if (!access_.writeData) {
        return ERROR_ACCESS_DENIED;
    }
    return fsync(fd_) == 0 ? ERROR_SUCCESS : ErrorFromFlushErrno(errno);
}

// Characters that no Windows file name holds.
bool HasForbiddenCharacter(const std::string &path)
{
    for (char c : path) {
        if ((c > 0 && c < 32) || std::strchr("<>\"|?*", c) != nullptr) {
            return true;
        }
    }
    return false;
}

std::string AbsolutePath(const std::string &path)
{
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof directory) == nullptr) {
        return path;
    }
    return std::string(directory) + "/" + path;
}

int OpenFlagsOf(const Access &access, DWORD flagsAndAttributes)
{
    int flags = O_CLOEXEC | O_NOCTTY;
    if (access.readData && access.writeData) {
        flags |= O_RDWR;
    } else if (access.writeData) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (access.appendOnly) {
        flags |= O_APPEND;
    }
    if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) {
        flags |= O_DSYNC;
    }
    return flags;
}

// Opens an existing file, directory or device. A handle with neither read nor
// write access needs no permission on the file, as on Windows: O_PATH.
// Directories open read-only whatever the access asked: POSIX never opens
// them for writing.
int OpenExisting(const char *path, const Access &access, int flags)
{
    int fd = access.readData || access.writeData ? open(path, flags)
                                                 : open(path, O_PATH | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR) {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    return fd;
}

// Creates the file, failing with EEXIST when the name is taken. The creating
// open may read even a read-only new file, so access 0 gets O_RDONLY here.
int CreateNew(const char *path, int flags, bool readOnly)
{
    mode_t mode = readOnly ? 0444 : 0666;
    return open(path, flags | O_CREAT | O_EXCL, mode);
}

bool IsReadOnly(const struct stat &status)
{
    return S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0;
}

// Sets a file's length to 0 through a descriptor that may lack write access
// (CREATE_ALWAYS with GENERIC_READ, for one, truncates on Windows).
// Returns ERROR_SUCCESS or the code.
DWORD TruncateOpenFile(int fd, bool writable)
{
    if (writable) {
        return ftruncate(fd, 0) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int writer = open(self.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) {
        return ErrorFromErrno(errno);
    }
    DWORD error = ftruncate(writer, 0) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    close(writer);
    return error;
}

// Opens or creates `path` as the disposition says. Creates first where the
// disposition allows it, so that whether the file existed (ERROR_ALREADY_EXISTS)
// is known for certain, and falls back on opening what is there. Gives the descriptor.
Result<int> OpenByDisposition(const std::string &path, DWORD disposition, const Access &access,
                              int flags, bool readOnly, bool *created)
{
    *created = false;
    bool mayCreate = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                     disposition == OPEN_ALWAYS;
    int fd = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (mayCreate) {
            fd = CreateNew(path.c_str(), flags, readOnly);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            if (errno != EEXIST || disposition == CREATE_NEW) {
                return Failure{ErrorFromPathErrno(errno, path.c_str())};
            }
        }
        fd = OpenExisting(path.c_str(), access, flags);
        if (fd >= 0) {
            return fd;
        }
        if (errno != ENOENT || !mayCreate) {
            return Failure{ErrorFromPathErrno(errno, path.c_str())};
        }
        // Removed between the two calls: create again.
    }
    return Failure{ErrorFromPathErrno(errno, path.c_str())};
}

// The code with which an opened object is refused, or ERROR_SUCCESS.
DWORD RefusalOf(const struct stat &status, const Access &access, bool truncate, bool created,
                DWORD flagsAndAttributes)
{
    bool backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (S_ISDIR(status.st_mode) && (!backupSemantics || truncate)) {
        return ERROR_ACCESS_DENIED;
    }
    if (!created && IsReadOnly(status) && (access.writeData || truncate || deleteOnClose)) {
        return ERROR_ACCESS_DENIED;  // the read-only attribute binds even root
    }
    return ERROR_SUCCESS;
}

// The name as a path, or the code with which the name is refused.
DWORD RefusalOfPath(const std::string &path)
{
    if (path.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (HasForbiddenCharacter(path)) {
        return ERROR_INVALID_NAME;
    }
    struct stat status;
    if (path.back() == '/' && (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
        return ERROR_INVALID_NAME;  // only a directory's name may end in a separator
    }
    return ERROR_SUCCESS;
}

// What CreateFileA opened: the handle, and whether the file or pipe was
// there before, which OPEN_ALWAYS and CREATE_ALWAYS leave as ERROR_ALREADY_EXISTS.
struct Opened {
    HANDLE handle;
    bool existed;
};

// Opens or creates the file, directory or device at `path`, a name that
// RefusalOfPath has passed, for CreateFileA.
Result<Opened> OpenPath(const std::string &path, DWORD desiredAccess, DWORD shareMode,
                        DWORD disposition, DWORD flagsAndAttributes)
{
    Access access = AccessOf(desiredAccess, flagsAndAttributes);
    bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    bool readOnly = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    bool created = false;
    Result<int> opened = OpenByDisposition(path, disposition, access,
                                           OpenFlagsOf(access, flagsAndAttributes), readOnly,
                                           &created);
    if (!opened) {
        return Failure{opened.Error()};
    }
    int fd = *opened;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error = errno;
        close(fd);
        return Failure{ErrorFromErrno(error)};
    }
    bool isDirectory = S_ISDIR(status.st_mode);
    auto file = std::make_shared<FileObject>(fd, access, isDirectory);  // closes fd from here on
    bool truncate = !created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (DWORD refusal = RefusalOf(status, access, truncate, created, flagsAndAttributes)) {
        return Failure{refusal};
    }
    // Devices, as on Windows where their drivers do not check sharing, take any share mode.
    if (S_ISREG(status.st_mode) || isDirectory) {
        DWORD error = file->JoinShares(FileId(status.st_dev, status.st_ino), shareMode,
                                       deleteOnClose,
                                       deleteOnClose ? AbsolutePath(path) : std::string());
        if (error != ERROR_SUCCESS) {
            if (created) {
                unlink(path.c_str());
            }
            return Failure{error};
        }
    }
    if (truncate && S_ISREG(status.st_mode)) {
        if (DWORD error = TruncateOpenFile(fd, access.writeData)) {
            return Failure{error};
        }
        if (readOnly && disposition == CREATE_ALWAYS) {
            (void)fchmod(fd,
                         status.st_mode & 0555);  // CREATE_ALWAYS sets the attributes it is given
        }
    }
    Result<HANDLE> handle = InsertHandle(file);
    if (!handle) {
        if (created) {
            unlink(path.c_str());  // a failed call leaves no file behind
        }
        return Failure{handle.Error()};
    }
    bool existed = !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    return Opened{*handle, existed};
}

// CreateFileA's work, in the order of its checks (its contract is below).
Result<Opened> Open(LPCSTR name, DWORD desiredAccess, DWORD shareMode,
                    LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                    DWORD flagsAndAttributes)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        return Failure{ERROR_INVALID_PARAMETER};
    }
    if (securityAttributes != NULL) {
        return Failure{ERROR_NOT_SUPPORTED};
    }
    if (disposition == TRUNCATE_EXISTING && (desiredAccess & GENERIC_WRITE) == 0) {
        return Failure{ERROR_INVALID_PARAMETER};
    }
    if (name == NULL || name[0] == '\0') {
        return Failure{ERROR_PATH_NOT_FOUND};
    }
    ParsedName parsed = ParseName(name);
    switch (parsed.kind) {
    case NameKind::Pipe: {
        if (std::strlen(name) > kMaxAnsiNameLength) {
            return Failure{ERROR_FILENAME_EXCED_RANGE};
        }
        Result<HANDLE> end = OpenPipeClient(parsed.text, desiredAccess, flagsAndAttributes);
        if (!end) {
            return Failure{end.Error()};
        }
        // The pipe was there: OPEN_ALWAYS says so, as for a file. CREATE_ALWAYS
        // does not, since a pipe is opened, never overwritten.
        return Opened{*end, disposition == OPEN_ALWAYS};
    }
    case NameKind::PipeDevice:
    case NameKind::PipeSystem:
        return Failure{ERROR_NOT_SUPPORTED};  // the pipe file system holds no data
    case NameKind::Device:
        return Failure{ERROR_FILE_NOT_FOUND};
    case NameKind::UnderDevice:
    case NameKind::RemotePipe:  // no network here: as Wine answers
        return Failure{ERROR_PATH_NOT_FOUND};
    case NameKind::Path:
    case NameKind::LiteralPath:
    case NameKind::Remote:
        break;
    }
    if ((flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        return Failure{ERROR_NOT_SUPPORTED};  // overlapped I/O is for pipes only
    }
    if (DWORD refusal = RefusalOfPath(parsed.text)) {
        return Failure{refusal};
    }
    return OpenPath(parsed.text, desiredAccess, shareMode, disposition, flagsAndAttributes);
}

}  // namespace

// CreateFileA: opens or creates the file, directory or device named
// lpFileName, or the client end of a named pipe (\\.\pipe\name), and returns
// its handle; INVALID_HANDLE_VALUE with the last-error code on failure. A
// device this system lacks, \\.\NAME, gives ERROR_FILE_NOT_FOUND; a name under
// one, \\.\NAME\x, and a remote pipe, \\SERVER\pipe\x, give
// ERROR_PATH_NOT_FOUND, as under Wine.
// dwCreationDisposition: CREATE_NEW fails on an existing file
// (ERROR_FILE_EXISTS); CREATE_ALWAYS truncates an existing file (leaving
// ERROR_ALREADY_EXISTS) or creates one; OPEN_EXISTING fails on a missing file
// (ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when a directory on the way
// is missing); OPEN_ALWAYS opens (leaving ERROR_ALREADY_EXISTS) or creates;
// TRUNCATE_EXISTING truncates an existing file and needs GENERIC_WRITE
// (ERROR_INVALID_PARAMETER without it); any other value ERROR_INVALID_PARAMETER.
// Every other success leaves ERROR_SUCCESS. dwShareMode is checked against
// this process's other handles to the file (ERROR_SHARING_VIOLATION). A
// directory needs FILE_FLAG_BACKUP_SEMANTICS (ERROR_ACCESS_DENIED without it).
// FILE_FLAG_DELETE_ON_CLOSE deletes the file when its last handle closes, or
// when the process exits normally with the handle still open;
// FILE_ATTRIBUTE_READONLY makes a new file read-only, and a read-only file
// refuses write access (ERROR_ACCESS_DENIED). Not carried out here: security
// attributes, and FILE_FLAG_OVERLAPPED on anything but a pipe
// (ERROR_NOT_SUPPORTED).
// hTemplateFile is ignored: for an existing file as on Windows, and for a new
// one because it has no attributes here worth copying.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)hTemplateFile;
    Result<Opened> opened = Open(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                 dwCreationDisposition, dwFlagsAndAttributes);
    if (!opened) {
        Finish(opened.Error());
        return INVALID_HANDLE_VALUE;
    }
    Finish(ERROR_SUCCESS, opened->existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return opened->handle;
}

// errno translation, the message table and FormatMessageA. Every errno the
// layer sees becomes a Windows code here, so that a code means the same
// whichever call left it.
#include "errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "win32_constants.h"

namespace ostrel {

namespace {

constexpr DWORD kResourceLangNotFound = 1815u;

struct Message {
    DWORD code;
    const char *text;
};

// Our own wording, one line each, ending in "\r\n" as the system's texts do.
// Sorted by code: MessageText searches it by halves.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed without error.\r\n"},
    {ERROR_INVALID_FUNCTION, "The object does not support this function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "No file exists under the given name.\r\n"},
    {ERROR_PATH_NOT_FOUND, "A directory on the given path does not exist.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "No more files can be opened: too many are open.\r\n"},
    {ERROR_ACCESS_DENIED, "Access to the object was refused.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not open.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to carry out the call.\r\n"},
    {ERROR_OUTOFMEMORY, "The system ran out of storage while carrying out the call.\r\n"},
    {ERROR_WRITE_FAULT, "The device failed to write the data.\r\n"},
    {ERROR_READ_FAULT, "The device failed to read the data.\r\n"},
    {ERROR_GEN_FAILURE, "The device or the system failed to carry out the call.\r\n"},
    {ERROR_SHARING_VIOLATION, "Another open handle to the file does not share this access.\r\n"},
    {ERROR_HANDLE_EOF, "The read went past the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "This kind of call is not available here.\r\n"},
    {ERROR_FILE_EXISTS, "A file of that name is already there.\r\n"},
    {ERROR_INVALID_PARAMETER, "An argument of the call is not valid.\r\n"},
    {ERROR_BROKEN_PIPE, "The other end of the pipe has closed it.\r\n"},
    {ERROR_DISK_FULL, "The disk has no room left for the data.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This call is not implemented on this system.\r\n"},
    {ERROR_SEM_TIMEOUT, "The time allowed for the call ran out.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer given is too small for the result.\r\n"},
    {ERROR_INVALID_NAME, "The name holds characters or a form that names cannot have.\r\n"},
    {ERROR_NEGATIVE_SEEK, "The position would lie before the start of the file.\r\n"},
    {ERROR_BUSY, "The resource is busy.\r\n"},
    {ERROR_ALREADY_EXISTS, "An object of that name is already there.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The name is longer than the system allows.\r\n"},
    {ERROR_BAD_PIPE, "The pipe's state does not allow this call.\r\n"},
    {ERROR_PIPE_BUSY, "Every instance of the pipe is in use.\r\n"},
    {ERROR_NO_DATA, "The pipe is closing down.\r\n"},
    {ERROR_PIPE_NOT_CONNECTED, "Nothing is connected at the other end of the pipe.\r\n"},
    {ERROR_MORE_DATA, "The message goes on beyond the bytes returned.\r\n"},
    {ERROR_DIRECTORY, "The name does not designate a valid directory.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "The message table holds no text for this code.\r\n"},
    {ERROR_PIPE_CONNECTED, "A client opened the pipe before the wait for it began.\r\n"},
    {ERROR_PIPE_LISTENING, "The pipe is listening for a client to open it.\r\n"},
    {ERROR_HANDLES_CLOSED, "The object waited for was closed, and no handle to it remains.\r\n"},
    {ERROR_OPERATION_ABORTED, "The call was abandoned before it completed.\r\n"},
    {ERROR_IO_PENDING, "The input or output goes on in the background.\r\n"},
    {ERROR_NOACCESS, "Memory given to the call cannot be reached.\r\n"},
    {ERROR_IO_DEVICE, "The device reported an input/output error.\r\n"},
    {kResourceLangNotFound, "No text exists in the language asked for.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, "The name's symbolic links go round or run too deep.\r\n"},
};

constexpr bool IsSortedByCode(const Message *messages, size_t count)
{
    for (size_t i = 1; i < count; ++i) {
        if (messages[i - 1].code >= messages[i].code) {
            return false;
        }
    }
    return true;
}
static_assert(IsSortedByCode(kMessages, sizeof kMessages / sizeof kMessages[0]),
              "kMessages must be sorted by code, each code once");

// True when the directory that would hold `path` is missing (or is not a
// directory), which Windows reports as ERROR_PATH_NOT_FOUND.
bool ParentIsMissing(const char *path)
{
    std::string parent(path);
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
        return false;  // the current directory
    }
    parent.resize(slash == 0 ? 1 : slash);
    struct stat status;
    return stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode);
}

constexpr DWORD kMaxWidthMask = 0x000000FFu;
constexpr DWORD kFromString = 0x00000400u;
constexpr DWORD kFromHmodule = 0x00000800u;
constexpr DWORD kArgumentArray = 0x00002000u;
constexpr DWORD kKnownFormatFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    kFromString | kFromHmodule | FORMAT_MESSAGE_FROM_SYSTEM |
                                    kArgumentArray | kMaxWidthMask;

// The layer's texts are English; it answers for the neutral and default
// languages and for any English one.
bool HasLanguage(DWORD dwLanguageId)
{
    DWORD primary = dwLanguageId & 0x3FFu;
    return dwLanguageId == 0 || primary == LANG_NEUTRAL || primary == 0x09u;
}

// Codes in the HRESULT form of a Win32 error (0x8007xxxx) share its text.
const char *SystemText(DWORD dwMessageId)
{
    const char *text = MessageText(dwMessageId);
    if (text == nullptr && (dwMessageId & 0xFFFF0000u) == 0x80070000u) {
        text = MessageText(dwMessageId & 0xFFFFu);
    }
    return text;
}

}  // namespace

DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENXIO:  // no such device: Windows' answer for a device name it lacks
    case ENODEV:
    case ECONNREFUSED:  // nothing listens at the name, as with a pipe without instances
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
    case ESTALE:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOBUFS:
        return ERROR_OUTOFMEMORY;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
        return ERROR_NOT_SUPPORTED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
    case EOVERFLOW:
        return ERROR_INVALID_PARAMETER;
    case ECONNRESET:
    case ECONNABORTED:
        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // Windows says "disk full" when a file cannot grow
        return ERROR_DISK_FULL;
    case ENOSYS:
        return ERROR_CALL_NOT_IMPLEMENTED;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return ERROR_BUSY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EPIPE:
    case ESHUTDOWN:
        return ERROR_NO_DATA;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    case ENOTTY:
    case ENOTSOCK:
        return ERROR_INVALID_FUNCTION;
    case EINTR:
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EFAULT:
        return ERROR_NOACCESS;
    case EIO:
        return ERROR_IO_DEVICE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    default:
        // errno 0 included: a call that failed without saying why still failed.
        return ERROR_GEN_FAILURE;
    }
}

DWORD ErrorFromPathErrno(int error, const char *path)
{
    if (error == ENOENT && path != nullptr && ParentIsMissing(path)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ErrorFromErrno(error);
}

DWORD ErrorFromSocketWriteErrno(int error)
{
    return error == ECONNRESET ? ERROR_NO_DATA : ErrorFromErrno(error);
}

namespace {

bool NotReady(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

DWORD ErrorFromReceiveNowErrno(int error)
{
    return NotReady(error) ? ERROR_IO_PENDING : ErrorFromErrno(error);
}

DWORD ErrorFromSendNowErrno(int error)
{
    return NotReady(error) ? ERROR_IO_PENDING : ErrorFromSocketWriteErrno(error);
}

DWORD ErrorFromFlushErrno(int error)
{
    return error == EINVAL ? ERROR_SUCCESS : ErrorFromErrno(error);
}

DWORD ErrorFromPipeConnectErrno(int error)
{
    return error == EAGAIN ? ERROR_PIPE_BUSY : ErrorFromErrno(error);
}

DWORD ErrorFromSocketBindErrno(int error)
{
    return error == EADDRINUSE ? ERROR_ALREADY_EXISTS : ErrorFromErrno(error);
}

DWORD ErrorFromServerDirectoryErrno(int error, const char *path)
{
    return error == ELOOP || error == ENOTDIR ? ERROR_ACCESS_DENIED
                                              : ErrorFromPathErrno(error, path);
}

DWORD ErrorFromClientDirectoryErrno(int error)
{
    return error == ELOOP || error == ENOTDIR ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

BOOL Finish(DWORD code)
{
    if (code == ERROR_SUCCESS) {
        return TRUE;
    }
    SetLastError(code);
    return FALSE;
}

BOOL Finish(DWORD code, DWORD successCode)
{
    SetLastError(code == ERROR_SUCCESS ? successCode : code);
    return code == ERROR_SUCCESS;
}

const char *MessageText(DWORD code)
{
    const Message *end = std::end(kMessages);
    const Message *found = std::lower_bound(std::begin(kMessages), end, code,
                                            [](const Message &message, DWORD wanted) {
                                                return message.code < wanted;
                                            });
    return found != end && found->code == code ? found->text : nullptr;
}

}  // namespace ostrel

using namespace ostrel;

// FormatMessageA: the system's text for dwMessageId, from the layer's own
// message table. Needs FORMAT_MESSAGE_FROM_SYSTEM; with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer receives a LocalAlloc block that
// the caller frees with LocalFree, else the text goes into lpBuffer's nSize
// bytes. Returns the text's length without the NUL, or 0 with
// ERROR_MR_MID_NOT_FOUND for a code without text, ERROR_RESOURCE_LANG_NOT_FOUND
// for a language other than neutral, default or English,
// ERROR_INSUFFICIENT_BUFFER when nSize is too small. Message sources other
// than the system, and line widths other than 0, fail with ERROR_NOT_SUPPORTED.
// The texts hold no inserts, so FORMAT_MESSAGE_IGNORE_INSERTS changes nothing.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list *)
{
    bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (lpBuffer == NULL || (dwFlags & ~kKnownFormatFlags) != 0) {
        Finish(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (allocate) {
        *reinterpret_cast<LPSTR *>(lpBuffer) = NULL;
    }
    if ((dwFlags & (kFromString | kFromHmodule | kMaxWidthMask)) != 0 ||
        (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
        Finish(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (!HasLanguage(dwLanguageId)) {
        Finish(kResourceLangNotFound);
        return 0;
    }
    const char *text = SystemText(dwMessageId);
    if (text == nullptr) {
        Finish(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    size_t length = std::strlen(text);
    if (allocate) {
        size_t capacity = length + 1 > nSize ? length + 1 : nSize;
        LPSTR block = static_cast<LPSTR>(LocalAlloc(LMEM_FIXED, capacity));
        if (block == NULL) {
            return 0;
        }
        std::memcpy(block, text, length + 1);
        *reinterpret_cast<LPSTR *>(lpBuffer) = block;
    } else {
        if (length + 1 > nSize) {
            Finish(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpBuffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

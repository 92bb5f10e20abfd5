// errno translation: the Windows code each errno becomes, and that every code
// it can give has a message text.
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "errors.h"
#include "handle.h"
#include "temp_dir.h"
#include "win32_constants.h"

namespace {

using ostrel::ErrorFromErrno;
using ostrel::ErrorFromPathErrno;
using ostrel::MessageText;

// Calls the errno translations directly with chosen numbers, so no real failure has to be
// provoked. The general translation comes first, then those for a single context, which replace
// some meanings and otherwise agree with the general one, and last the one that takes a path and
// consults the file system to tell a missing file from a missing directory. MessageText is checked
// against them: whatever the general translation gives for errno 0 to 255 must have a text.
TEST(ErrorFromErrno, GivesWindowsMeaning)
{
    struct Case {
        int error;
        DWORD code;
    };
    const Case cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ETXTBSY, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_FILE_EXISTS},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ECONNRESET, ERROR_BROKEN_PIPE},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EPIPE, ERROR_NO_DATA},
        {EFAULT, ERROR_NOACCESS},
        {EIO, ERROR_IO_DEVICE},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {EXDEV, ERROR_GEN_FAILURE},  // no nearer Windows meaning among the layer's codes
        {0, ERROR_GEN_FAILURE},      // a failure that left no errno is still a failure
    };
    for (const Case &c : cases) {
        // Several rows expect the same code, so the errno is what identifies a failing row.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ErrorFromErrno(c.error), c.code);
    }
}

TEST(ErrorFromErrno, EveryCodeItGivesHasAText)
{
    // The range goes past the errno values Linux defines, so numbers without a meaning are tried
    // too.
    for (int error = 0; error < 256; ++error) {
        DWORD code = ErrorFromErrno(error);
        EXPECT_NE(MessageText(code), nullptr) << "errno " << error << " gives " << code;
        // A failure translated to success would be lost on whoever reads the last error.
        EXPECT_NE(code, ERROR_SUCCESS) << "errno " << error;
    }
}

// Each context's own meaning of an errno, and the general one for the rest.
TEST(ErrorFromContextErrno, GivesTheContextsMeaningElseTheGeneralOne)
{
    using Translation = DWORD (*)(int);
    // Plain function pointers of one type let a single table mix the contexts.
    const Translation socketWrite = ostrel::ErrorFromSocketWriteErrno;
    const Translation pipeConnect = ostrel::ErrorFromPipeConnectErrno;
    const Translation receiveNow = ostrel::ErrorFromReceiveNowErrno;
    const Translation sendNow = ostrel::ErrorFromSendNowErrno;
    const Translation flush = ostrel::ErrorFromFlushErrno;
    // This translation takes a second argument. The lambda captures nothing, so it still converts
    // to the one-argument pointer type.
    const Translation serverDirectory = [](int error) {
        return ostrel::ErrorFromServerDirectoryErrno(error, nullptr);
    };
    const Translation clientDirectory = ostrel::ErrorFromClientDirectoryErrno;
    struct Case {
        const char *context;
        Translation translate;
        int error;
        DWORD code;
    };
    // The same errno differs by context: EAGAIN is a busy pipe when connecting but pending when
    // sending or receiving, and ECONNRESET is no data for a writer but a broken pipe for a reader.
    // EINVAL from a flush counts as success, since fsync reports it for descriptors that cannot be
    // synchronized. Rows such as EIO for a flush or ENOSPC for the server directory expect the
    // general meaning.
    const Case cases[] = {
        {"socket write", socketWrite, ECONNRESET, ERROR_NO_DATA},
        {"socket write", socketWrite, EPIPE, ERROR_NO_DATA},
        {"socket write", socketWrite, ENOBUFS, ERROR_OUTOFMEMORY},
        {"pipe connect", pipeConnect, EAGAIN, ERROR_PIPE_BUSY},
        {"receive now", receiveNow, EAGAIN, ERROR_IO_PENDING},
        {"receive now", receiveNow, EWOULDBLOCK, ERROR_IO_PENDING},
        {"receive now", receiveNow, ECONNRESET, ERROR_BROKEN_PIPE},
        {"send now", sendNow, EAGAIN, ERROR_IO_PENDING},
        {"send now", sendNow, ECONNRESET, ERROR_NO_DATA},
        {"send now", sendNow, EPIPE, ERROR_NO_DATA},
        {"flush", flush, EINVAL, ERROR_SUCCESS},
        {"flush", flush, EIO, ERROR_IO_DEVICE},
        {"pipe connect", pipeConnect, ECONNREFUSED, ERROR_FILE_NOT_FOUND},
        {"pipe connect", pipeConnect, ENOENT, ERROR_FILE_NOT_FOUND},
        {"server directory", serverDirectory, ELOOP, ERROR_ACCESS_DENIED},
        {"server directory", serverDirectory, ENOTDIR, ERROR_ACCESS_DENIED},
        {"server directory", serverDirectory, ENOSPC, ERROR_DISK_FULL},
        {"client directory", clientDirectory, ELOOP, ERROR_ACCESS_DENIED},
        {"client directory", clientDirectory, ENOTDIR, ERROR_ACCESS_DENIED},
        {"client directory", clientDirectory, ENOENT, ERROR_FILE_NOT_FOUND},
        {"client directory", clientDirectory, EACCES, ERROR_FILE_NOT_FOUND},
    };
    for (const Case &c : cases) {
        // The errno alone would not identify the row, as many appear under more than one context.
        SCOPED_TRACE(std::string(c.context) + ", errno " + std::to_string(c.error));
        EXPECT_EQ(c.translate(c.error), c.code);
    }
}

TEST(MessageText, IsNullForCodesWithoutText)
{
    // A code without text must give null, not an empty or made-up text, because the sweep over
    // errno values finds gaps by that null.
    for (DWORD code : {7u, 74565u, 0x80070005u, 0xFFFFFFFFu}) {
        EXPECT_EQ(MessageText(code), nullptr) << code;
    }
}

// Supplies a real directory, since the answer depends on what exists on disk.
class PathErrnoTest : public TempDirTest {};

TEST_F(PathErrnoTest, MissingFileIsFileNotFoundAndMissingDirectoryPathNotFound)
{
    // A file and a directory, so that a path can have either as its parent.
    MakeFile("file", "x");
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0777), 0);
    EXPECT_EQ(ErrorFromPathErrno(ENOENT, Path("missing").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ErrorFromPathErrno(ENOENT, Path("dir/missing").c_str()), ERROR_FILE_NOT_FOUND);
    // The trailing slash does not make "missing" the parent: the directory that counts is still
    // "dir", which exists.
    EXPECT_EQ(ErrorFromPathErrno(ENOENT, Path("dir/missing/").c_str()), ERROR_FILE_NOT_FOUND);
    // A path without a slash has the current directory as its parent.
    EXPECT_EQ(ErrorFromPathErrno(ENOENT, "missing-in-current-directory"), ERROR_FILE_NOT_FOUND);
    // Here the parent itself is missing; in the next case it exists but is a file. Both mean that
    // the path, not the file, was not found.
    EXPECT_EQ(ErrorFromPathErrno(ENOENT, Path("nodir/missing").c_str()), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(ErrorFromPathErrno(ENOENT, Path("file/missing").c_str()), ERROR_PATH_NOT_FOUND);
    // Only ENOENT depends on the parent. Another errno keeps its general meaning, even though this
    // directory is missing as well.
    EXPECT_EQ(ErrorFromPathErrno(EACCES, Path("nodir/missing").c_str()), ERROR_ACCESS_DENIED);
}

}  // namespace

// CreateFileA, ReadFile, WriteFile and FlushFileBuffers on files,
// directories and devices.
#include <windows.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handle.h"
#include "temp_dir.h"
#include "win32_constants.h"

namespace {

// Runs the Windows file calls on real files and checks three results together: the return value,
// the last-error code and what is on disk afterwards. Open() plants a sentinel code before the
// call, so the code read afterwards tells whether the call set one. Files are prepared and
// inspected through TempDirTest, which does not use the calls under test. Tables of cases drive
// the broader tests, and SCOPED_TRACE names the row that failed. The moment a Handle closes
// matters in several tests, as closing ends a share or carries out a deletion.
constexpr DWORD kSentinel = 0xDEADu;  // a last-error code no call leaves
constexpr DWORD kDelete = 0x00010000u;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FilesTest : public TempDirTest {
protected:
    // Opens a name inside the test's directory. Callers read GetLastError() after wrapping the
    // result and asking Valid(), so nothing between the call and that check may change the code.
    // Names that must reach CreateFileA unprefixed cannot go through here.
    HANDLE Open(const std::string &name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = 0)
    {
        SetLastError(kSentinel);
        return CreateFileA(Path(name).c_str(), access, share, NULL, disposition, flags, NULL);
    }

    // Everything a handle reads until the end of the file.
    static std::string ReadAll(HANDLE handle)
    {
        std::string all;
        // The odd, small size makes one file take many reads, so the handle's position has to
        // advance correctly: 100000 bytes need 14285 full reads, one of 5 bytes and a last one of
        // 0. A failed read ends the loop too, and the caller then sees it as missing contents.
        char buffer[7];
        DWORD got = 0;
        while (ReadFile(handle, buffer, sizeof buffer, &got, NULL) && got > 0) {
            all.append(buffer, got);
        }
        return all;
    }

    // The length comes from the string's size and not from a terminator, so data with zero bytes
    // in it is written whole.
    static BOOL Write(HANDLE handle, const std::string &data, DWORD *written)
    {
        return WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), written, NULL);
    }
};

TEST_F(FilesTest, EachDispositionOnAnExistingAndAMissingFile)
{
    struct Case {
        const char *name;
        DWORD disposition;
        // Whether the file is made, holding "old", before the open.
        bool exists;
        bool opens;
        DWORD error;           // the last-error code left, on success too
        const char *contents;  // afterwards; null: no file
    };
    // Each of the five dispositions meets both states. CREATE_ALWAYS and OPEN_ALWAYS succeed on an
    // existing file but still leave ERROR_ALREADY_EXISTS, which is how a caller learns that the
    // file was there; TRUNCATE_EXISTING leaves ERROR_SUCCESS in the same situation.
    const Case cases[] = {
        {"CREATE_NEW, exists", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {"CREATE_NEW, missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {"CREATE_ALWAYS, exists", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {"CREATE_ALWAYS, missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {"OPEN_EXISTING, exists", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {"OPEN_EXISTING, missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"OPEN_ALWAYS, exists", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {"OPEN_ALWAYS, missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {"TRUNCATE_EXISTING, exists", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {"TRUNCATE_EXISTING, missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
         nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each row, f0 to f9, keeps a file left by one row from deciding the
        // "missing" case of another.
        std::string name = "f" + std::to_string(n++);
        if (c.exists) {
            MakeFile(name, "old");
        }
        Handle handle(Open(name, kReadWrite, 0, c.disposition));
        EXPECT_EQ(handle.Valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        handle.Reset();
        // A null pointer means that a refused open must not have created the file, which differs
        // from "", a file that exists and is empty.
        if (c.contents == nullptr) {
            EXPECT_FALSE(Exists(name));
        } else {
            EXPECT_EQ(Contents(name), c.contents);
        }
    }
}

TEST_F(FilesTest, InvalidDispositionsAndTruncationWithoutWriteAccessAreRefused)
{
    MakeFile("f", "old");
    const struct {
        DWORD access;
        // The valid dispositions run from 1 to 5, so 0 and 6 are the nearest values outside. The
        // other rows show that truncation asks for GENERIC_WRITE itself: FILE_WRITE_DATA alone
        // does not satisfy it.
        DWORD disposition;
    } refused[] = {
        {kReadWrite, 0u},
        {kReadWrite, 6u},
        {kReadWrite, 0xFFFFFFFFu},
        {0u, TRUNCATE_EXISTING},
        {GENERIC_READ, TRUNCATE_EXISTING},
        {FILE_WRITE_DATA, TRUNCATE_EXISTING},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(::testing::Message()
                     << "access " << c.access << ", disposition " << c.disposition);
        Handle handle(Open("f", c.access, 0, c.disposition));
        EXPECT_FALSE(handle.Valid());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // One check after the loop is enough, since a truncation by any row would still show here.
    EXPECT_EQ(Contents("f"), "old");
}

// The counterpart of the refusal above: GENERIC_READ is too little for TRUNCATE_EXISTING, yet
// CREATE_ALWAYS empties the file with it.
TEST_F(FilesTest, CreateAlwaysTruncatesEvenWithReadAccessOnly)
{
    MakeFile("f", "old");
    Handle handle(Open("f", GENERIC_READ, 0, CREATE_ALWAYS));
    ASSERT_TRUE(handle.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The handle is still open and shares nothing, but Contents() reads through std::ifstream and
    // not CreateFileA, so the share mode does not stop it. The truncation therefore has to be
    // visible before the close.
    EXPECT_EQ(Contents("f"), "");
}

TEST_F(FilesTest, MissingDirectoryOnTheWayIsPathNotFound)
{
    MakeFile("file", "x");
    struct Case {
        const char *name;
        DWORD disposition;
        DWORD error;
    };
    // The error tells which part of the name is missing: ERROR_FILE_NOT_FOUND if only the last
    // part is, ERROR_PATH_NOT_FOUND if a directory before it is.
    const Case cases[] = {
        {"nodir/f", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"nodir/f", CREATE_NEW, ERROR_PATH_NOT_FOUND},
        {"nodir/deeper/f", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"file/f", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},  // a file where a directory should be
        {"missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle handle(Open(c.name, GENERIC_READ, 0, c.disposition));
        EXPECT_FALSE(handle.Valid());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Dispositions that create a file do not create the directories leading to it.
    EXPECT_FALSE(Exists("nodir"));
}

TEST_F(FilesTest, NamesAreWindowsNames)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0777), 0);
    MakeFile("d/f", "abc");
    // Mixes separators on purpose: dir_ has forward slashes and the rest backslashes, and both
    // must lead to the file that MakeFile() wrote as "d/f".
    std::string windowsName = dir_ + "\\d\\f";
    // The same file is opened twice without sharing. That works because each handle closes at the
    // end of its pass.
    for (const std::string &name : {windowsName, "\\\\?\\" + windowsName}) {
        SCOPED_TRACE(name);
        SetLastError(kSentinel);
        // Called directly, because Open() would put the directory in front of a name that is
        // already complete.
        Handle handle(CreateFileA(name.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
        ASSERT_TRUE(handle.Valid());
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(ReadAll(handle.Get()), "abc");
    }

    struct Case {
        std::string name;
        DWORD error;
    };
    // These names are tried with OPEN_ALWAYS, so one that was wrongly accepted would succeed and
    // create a file instead of failing for some other reason. Characters such as ? and | are legal
    // in Linux file names, so their refusal has to come from the Windows rules.
    const Case refused[] = {
        {"", ERROR_PATH_NOT_FOUND},
        {"\\\\?\\", ERROR_PATH_NOT_FOUND},
        {Path("a?b"), ERROR_INVALID_NAME},
        {Path("a*"), ERROR_INVALID_NAME},
        {Path("a|b"), ERROR_INVALID_NAME},
        {Path("a<b>"), ERROR_INVALID_NAME},
        {Path("a\"b"), ERROR_INVALID_NAME},
        {Path("a\tb"), ERROR_INVALID_NAME},
        {Path("d/f/"), ERROR_INVALID_NAME},  // only a directory's name ends in a separator
        {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        SetLastError(kSentinel);
        Handle handle(CreateFileA(c.name.c_str(), kReadWrite, 0, NULL, OPEN_ALWAYS, 0, NULL));
        EXPECT_FALSE(handle.Valid());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A null name gives the same error as the empty name in the table.
    SetLastError(kSentinel);
    EXPECT_EQ(CreateFileA(NULL, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Pipe names in any of their forms go to the named pipes, never to a file.
TEST_F(FilesTest, PipeNamesNeverOpenFiles)
{
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // To Linux, a name with backslashes is one relative file name. Working inside the test's
    // directory means that a file made by mistake from such a name would land where Exists() finds
    // it.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The forms vary in letter case, in the direction of the slashes and in the prefix, and each
    // must be recognised as a pipe name. OPEN_ALWAYS would create a file if one were not.
    for (const char *name : {"\\\\.\\pipe\\ostrel-test-none", "\\\\.\\PIPE\\ostrel-test-none",
                             "//./Pipe/ostrel-test-none", "\\\\?\\pipe\\ostrel-test-none"}) {
        SCOPED_TRACE(name);
        SetLastError(kSentinel);
        Handle handle(CreateFileA(name, kReadWrite, 0, NULL, OPEN_ALWAYS, 0, NULL));
        EXPECT_FALSE(handle.Valid());
        // 120 until named pipes are built on Linux; 2 (no such pipe) after.
        DWORD error = GetLastError();
        EXPECT_TRUE(error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_FILE_NOT_FOUND) << error;
    }
    // The working directory belongs to the whole process, so it has to be put back for later
    // tests. The loop uses only EXPECT checks, which do not return early, so this line is reached
    // after a failure there.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_FALSE(Exists("pipe"));
    EXPECT_FALSE(Exists("ostrel-test-none"));
    EXPECT_FALSE(Exists("\\\\.\\pipe\\ostrel-test-none"));
}

TEST_F(FilesTest, UnsupportedFeaturesAreRefusedBeforeAnyFileIsMade)
{
    SetLastError(kSentinel);
    // CREATE_ALWAYS makes a late refusal visible: if the flag were checked only after the open,
    // "f" would be left behind for the last check to find.
    Handle overlapped(Open("f", kReadWrite, 0, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED));
    EXPECT_FALSE(overlapped.Valid());
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // Zeroed, aligned storage that gives the call a non-null security pointer, which is refused
    // even with nothing set in the record.
    alignas(8) char record[32] = {};
    SetLastError(kSentinel);
    Handle secured(CreateFileA(Path("f").c_str(), kReadWrite, 0,
                               reinterpret_cast<LPSECURITY_ATTRIBUTES>(record), CREATE_ALWAYS, 0,
                               NULL));
    EXPECT_FALSE(secured.Valid());
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(Exists("f"));
}

// A second open has to pass in both directions: its access must be allowed by the first handle's
// share, and the first handle's access by its own share. Each row sets up one pair on one file.
TEST_F(FilesTest, ShareModesBetweenHandlesOfThisProcess)
{
    struct Case {
        const char *name;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    };
    // In "reader not sharing the first's writing", the first handle allows reading, but the second
    // shares only reading while the first holds write access, so it is refused. Adding
    // FILE_SHARE_WRITE to the second, as the next row does, lets it in. Handles without data
    // access neither block nor are blocked.
    const Case cases[] = {
        {"readers sharing reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
         true},
        {"writer where reading only is shared", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"reader not sharing the first's writing", kReadWrite, FILE_SHARE_READ, GENERIC_READ,
         FILE_SHARE_READ, false},
        {"reader sharing the first's writing", kReadWrite, FILE_SHARE_READ, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"no sharing at all", GENERIC_READ, 0, GENERIC_READ, kShareAll, false},
        {"no data access takes no part", GENERIC_READ, 0, 0, 0, true},
        {"no data access first takes no part", 0, 0, kReadWrite, 0, true},
        {"append is writing", GENERIC_READ, FILE_SHARE_READ, FILE_APPEND_DATA, kShareAll, false},
        {"execute is reading", GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_EXECUTE, kShareAll, false},
        {"delete not shared", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ | kDelete, kShareAll,
         false},
        {"delete shared", GENERIC_READ, kShareAll, kDelete, FILE_SHARE_READ, true},
        {"GENERIC_ALL deletes", GENERIC_ALL, kShareAll, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "f" + std::to_string(n++);
        MakeFile(name, "data");
        Handle first(Open(name, c.firstAccess, c.firstShare, OPEN_EXISTING));
        ASSERT_TRUE(first.Valid());
        Handle second(Open(name, c.secondAccess, c.secondShare, OPEN_EXISTING));
        EXPECT_EQ(second.Valid(), c.secondOpens);
        // Open() has planted the sentinel again for the second call, so this code belongs to the
        // second open and not the first.
        EXPECT_EQ(GetLastError(), c.secondOpens ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION);
        if (!c.secondOpens) {
            first.Reset();  // the share goes with the handle
            // Repeats the refused request exactly. Its success shows that the first handle's share
            // was the reason, not the access or the share asked for.
            Handle third(Open(name, c.secondAccess, c.secondShare, OPEN_EXISTING));
            EXPECT_TRUE(third.Valid());
        }
    }
}

TEST_F(FilesTest, RefusedShareLeavesTheFileUntouched)
{
    MakeFile("f", "data");
    Handle reader(Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(reader.Valid());
    // Both dispositions would empty the file, so the share has to be checked before anything is
    // truncated. With GENERIC_WRITE, the refusal comes from the reader's share and not from the
    // rule on truncating without write access.
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        SCOPED_TRACE(disposition);
        Handle truncating(Open("f", GENERIC_WRITE, kShareAll, disposition));
        EXPECT_FALSE(truncating.Valid());
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(Contents("f"), "data");
    }
}

TEST_F(FilesTest, DevicesTakeAnyShareMode)
{
    Handle first(CreateFileA("/dev/null", kReadWrite, 0, NULL, OPEN_EXISTING, 0, NULL));
    // Share mode 0 on both handles would be a sharing violation on an ordinary file.
    Handle second(CreateFileA("/dev/null", kReadWrite, 0, NULL, OPEN_EXISTING, 0, NULL));
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(second.Valid());
    // Starting from 99 tells a count that the call stored, even a zero, from one it left alone.
    DWORD count = 99;
    EXPECT_TRUE(WriteFile(first.Get(), "abc", 3, &count, NULL));
    EXPECT_EQ(count, 3u);
    char buffer[4];
    count = 99;
    // Reading the null device is an immediate end of file: success with 0 bytes.
    EXPECT_TRUE(ReadFile(second.Get(), buffer, sizeof buffer, &count, NULL));
    EXPECT_EQ(count, 0u);
    SetLastError(kSentinel);
    EXPECT_TRUE(FlushFileBuffers(first.Get()));  // nothing to flush is no failure
}

TEST_F(FilesTest, ReadWriteAndFlushNeedTheirAccess)
{
    struct Case {
        const char *name;
        DWORD access;
        bool reads, writes;
    };
    // GENERIC_EXECUTE opens the file but gives no right to ReadFile, although it counts as reading
    // when share modes are compared. No access at all opens it too, and then all three calls are
    // refused.
    const Case cases[] = {
        {"GENERIC_READ", GENERIC_READ, true, false},
        {"GENERIC_WRITE", GENERIC_WRITE, false, true},
        {"GENERIC_READ | GENERIC_WRITE", kReadWrite, true, true},
        {"GENERIC_ALL", GENERIC_ALL, true, true},
        {"FILE_READ_DATA", FILE_READ_DATA, true, false},
        {"FILE_WRITE_DATA", FILE_WRITE_DATA, false, true},
        {"FILE_APPEND_DATA", FILE_APPEND_DATA, false, true},
        {"GENERIC_EXECUTE", GENERIC_EXECUTE, false, false},
        {"none", 0, false, false},
    };
    MakeFile("f", "data");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle handle(Open("f", c.access, kShareAll, OPEN_EXISTING));
        ASSERT_TRUE(handle.Valid());
        char buffer[8];
        DWORD count = 99;
        SetLastError(kSentinel);
        EXPECT_EQ(ReadFile(handle.Get(), buffer, 2, &count, NULL) != 0, c.reads);
        EXPECT_EQ(count, c.reads ? 2u : 0u);
        // Unlike CreateFileA, which leaves ERROR_SUCCESS, a successful read, write or flush must
        // leave the last-error code as it was.
        EXPECT_EQ(GetLastError(), c.reads ? kSentinel : ERROR_ACCESS_DENIED);

        count = 99;
        SetLastError(kSentinel);
        // Writing zero bytes tests the access without changing the file, so every row finds the
        // same "data". It also requires the access check to come before any shortcut for an empty
        // write.
        EXPECT_EQ(WriteFile(handle.Get(), "", 0, &count, NULL) != 0, c.writes);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(GetLastError(), c.writes ? kSentinel : ERROR_ACCESS_DENIED);

        SetLastError(kSentinel);
        // Flushing follows write access: a handle that can only read is refused.
        EXPECT_EQ(FlushFileBuffers(handle.Get()) != 0, c.writes);
        EXPECT_EQ(GetLastError(), c.writes ? kSentinel : ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(Contents("f"), "data");
}

// Both handles start at position 0 of "abc". Append access ignores the position and gives "abcde";
// FILE_WRITE_DATA writes over the first two bytes and gives "dec".
TEST_F(FilesTest, AppendOnlyWritesAtTheEndAndWriteDataAtThePosition)
{
    MakeFile("append", "abc");
    MakeFile("write", "abc");
    DWORD count = 0;
    {
        Handle append(Open("append", FILE_APPEND_DATA, 0, OPEN_EXISTING));
        Handle write(Open("write", FILE_WRITE_DATA, 0, OPEN_EXISTING));
        ASSERT_TRUE(Write(append.Get(), "de", &count));
        ASSERT_TRUE(Write(write.Get(), "de", &count));
    }
    EXPECT_EQ(Contents("append"), "abcde");
    EXPECT_EQ(Contents("write"), "dec");
}

TEST_F(FilesTest, WrittenDataReadsBackAndEndOfFileIsZeroBytes)
{
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The i / 256 term shifts the pattern by one in each block of 256 bytes, so a lost,
        // repeated or swapped block shows. Byte 0 is 0, but byte 256 is 1792 + 1, which is 1 in
        // the low eight bits.
        data[i] = static_cast<char>(i * 7 + i / 256);
    }
    Handle writer(Open("f", GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW));
    ASSERT_TRUE(writer.Valid());
    DWORD count = 0;
    ASSERT_TRUE(Write(writer.Get(), data, &count));
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(FlushFileBuffers(writer.Get()));

    // The writer is still open, so the reader must share writing and the writer must have shared
    // reading.
    Handle reader(Open("f", GENERIC_READ, kShareAll, OPEN_EXISTING));
    ASSERT_TRUE(reader.Valid());
    EXPECT_EQ(ReadAll(reader.Get()), data);
    char buffer[16];
    // The reader now stands at the end of the file. Asking for 16 bytes there and asking for none
    // look the same: success, a count of 0 and an untouched last-error code.
    for (DWORD wanted : {16u, 0u}) {
        count = 99;
        SetLastError(kSentinel);
        EXPECT_TRUE(ReadFile(reader.Get(), buffer, wanted, &count, NULL));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(GetLastError(), kSentinel);
    }
}

// A write stopped part way (here by the file-size limit) reports what it
// wrote and the reason, and a file write otherwise writes everything.
TEST_F(FilesTest, WriteCutShortReportsTheBytesWritten)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    // Passing the file-size limit raises SIGXFSZ, whose default action ends the process. Ignored,
    // it lets the write fail with an error instead.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);

    Handle handle(Open("f", GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(handle.Valid());
    struct rlimit limit = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    limit.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string data(1500, 'x');
    DWORD count = 99;
    SetLastError(kSentinel);
    BOOL written = Write(handle.Get(), data, &count);
    // The results are kept in variables and checked only after the limit and the signal action are
    // restored, because both apply to the whole process, the test's own output included. The limit
    // goes back first, so no write meets it with the default action in place.
    DWORD error = GetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    // Of the 1500 bytes, 1000 fit under the limit. The call reports failure and still gives the
    // count, so the caller knows how much reached the file.
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(error, ERROR_DISK_FULL);
}

TEST_F(FilesTest, OverlappedRecordsAndMissingCountsAreRefused)
{
    MakeFile("f", "data");
    Handle handle(Open("f", kReadWrite, 0, OPEN_EXISTING));
    ASSERT_TRUE(handle.Valid());
    alignas(8) char record[32] = {};
    // Zeroed storage passed as an overlapped record. The handle was opened without
    // FILE_FLAG_OVERLAPPED, and both calls refuse the record and set the count to 0.
    LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(record);
    char buffer[4];
    DWORD count = 99;
    SetLastError(kSentinel);
    EXPECT_FALSE(ReadFile(handle.Get(), buffer, sizeof buffer, &count, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    count = 99;
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteFile(handle.Get(), "ab", 2, &count, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    SetLastError(kSentinel);
    // With neither a count nor an overlapped record, the call has nowhere to report the number of
    // bytes, so it is refused before any data moves.
    EXPECT_FALSE(ReadFile(handle.Get(), buffer, sizeof buffer, NULL, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteFile(handle.Get(), "ab", 2, NULL, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Contents("f"), "data");
}

// A buffer that the system cannot reach fails the call, as Windows' probe of
// the caller's memory does, and never crashes the caller.
TEST_F(FilesTest, UnreachableBuffersFailWithNoAccess)
{
    MakeFile("f", "data");
    Handle handle(Open("f", kReadWrite, 0, OPEN_EXISTING));
    ASSERT_TRUE(handle.Valid());
    DWORD count = 99;
    SetLastError(kSentinel);
    // The length is not zero, so the call would have to touch the null buffer.
    EXPECT_FALSE(ReadFile(handle.Get(), NULL, 4, &count, NULL));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_EQ(count, 0u);
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteFile(handle.Get(), NULL, 4, &count, NULL));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Contents("f"), "data");
}

TEST_F(FilesTest, DirectoriesNeedBackupSemantics)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0777), 0);
    struct Case {
        const char *name;
        DWORD access, disposition, flags;
        bool opens;
        DWORD error;
    };
    // Without FILE_FLAG_BACKUP_SEMANTICS, even an open that asks for no access is refused. With
    // it, OPEN_EXISTING and OPEN_ALWAYS work, while the dispositions that would create or empty
    // something fail: CREATE_NEW because the name is taken, the other two with
    // ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {"read, no backup semantics", GENERIC_READ, OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
        {"write, no backup semantics", GENERIC_WRITE, OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
        {"no access, no backup semantics", 0, OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED},
        {"read", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true, ERROR_SUCCESS},
        {"write", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true, ERROR_SUCCESS},
        {"OPEN_ALWAYS", GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, true,
         ERROR_ALREADY_EXISTS},
        {"CREATE_NEW", GENERIC_READ, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, false,
         ERROR_FILE_EXISTS},
        {"CREATE_ALWAYS", GENERIC_READ, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, false,
         ERROR_ACCESS_DENIED},
        {"TRUNCATE_EXISTING", GENERIC_WRITE, TRUNCATE_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, false,
         ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle handle(Open("d", c.access, kShareAll, c.disposition, c.flags));
        EXPECT_EQ(handle.Valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Opened with both accesses, so the failures below come from the object being a directory. A
    // missing access would give ERROR_ACCESS_DENIED instead.
    Handle directory(Open("d", kReadWrite, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    ASSERT_TRUE(directory.Valid());
    char buffer[4];
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(directory.Get(), buffer, sizeof buffer, &count, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(WriteFile(directory.Get(), "ab", 2, &count, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(FilesTest, ReadOnlyAttributeMakesAFileThatRefusesWriting)
{
    Handle creator(Open("f", GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(creator.Valid());
    DWORD count = 0;
    EXPECT_TRUE(Write(creator.Get(), "abc", &count));  // the creating handle keeps its access
    creator.Reset();
    struct stat status;
    ASSERT_EQ(stat(Path("f").c_str(), &status), 0);
    // 0222 covers the write bits of owner, group and others; the attribute must clear all three.
    EXPECT_EQ(status.st_mode & 0222, 0u);

    struct Case {
        const char *name;
        DWORD access, disposition, flags;
    };
    // Each row asks for something that would change or remove the file. CREATE_ALWAYS is refused
    // even with GENERIC_READ, because it would truncate. File permissions do not stop root on
    // Linux, so under root these refusals cannot rest on the kernel's check.
    const Case refused[] = {
        {"write", GENERIC_WRITE, OPEN_EXISTING, 0},
        {"append", FILE_APPEND_DATA, OPEN_EXISTING, 0},
        {"CREATE_ALWAYS", GENERIC_READ, CREATE_ALWAYS, 0},
        {"TRUNCATE_EXISTING", GENERIC_WRITE, TRUNCATE_EXISTING, 0},
        {"delete on close", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        Handle handle(Open("f", c.access, kShareAll, c.disposition, c.flags));
        EXPECT_FALSE(handle.Valid());
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    Handle reader(Open("f", GENERIC_READ, kShareAll, OPEN_EXISTING));
    ASSERT_TRUE(reader.Valid());
    // Also shows that the refused truncations left the contents alone.
    EXPECT_EQ(ReadAll(reader.Get()), "abc");
}

TEST_F(FilesTest, DeleteOnCloseDeletesAtTheLastClose)
{
    Handle deleting(Open("f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                         FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(deleting.Valid());
    // This open shares reading and writing but not deletion. FILE_FLAG_DELETE_ON_CLOSE counts as
    // delete access, although the first handle asked only for GENERIC_WRITE, so the two conflict.
    Handle notSharingDelete(
        Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_FALSE(notSharingDelete.Valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    Handle other(Open("f", GENERIC_READ, kShareAll, OPEN_EXISTING));
    ASSERT_TRUE(other.Valid());

    // From here the file is waiting for deletion: its name stays while another handle is open, but
    // new opens are refused whatever they share.
    deleting.Reset();
    EXPECT_TRUE(Exists("f"));  // another handle still holds it
    Handle late(Open("f", GENERIC_READ, kShareAll, OPEN_EXISTING));
    EXPECT_FALSE(late.Valid());  // but it waits for deletion
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    other.Reset();
    EXPECT_FALSE(Exists("f"));

    Handle again(Open("f", GENERIC_WRITE, 0, CREATE_NEW));
    EXPECT_TRUE(again.Valid());  // the name is free again
}

// Windows deletes them when the process ends; here a normal exit does. A
// child made by fork() inherits the parent's handles but deletes only its own.
TEST_F(FilesTest, DeleteOnCloseFilesStillOpenGoWhenTheProcessExits)
{
    // Opened before fork(), so that the child starts with an inherited copy of a handle that
    // deletes on close.
    Handle parents(
        Open("parents", GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(parents.Valid());
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child keeps raw handles without a wrapper, so nothing closes them before the exit.
        // It reports through its exit code, since a failed check in its copy of the test would not
        // reach the parent.
        bool opened = Open("open", GENERIC_WRITE, kShareAll, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE) != INVALID_HANDLE_VALUE;
        HANDLE pending = Open("pending", GENERIC_WRITE, kShareAll, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE);
        // The order matters: the second handle on "pending" has to be open before the first
        // closes, or the file would be deleted at once. This way it is still waiting for deletion
        // when the child exits.
        opened = opened && pending != INVALID_HANDLE_VALUE &&
                 Open("pending", GENERIC_READ, kShareAll, OPEN_EXISTING) != INVALID_HANDLE_VALUE &&
                 CloseHandle(pending) &&
                 Open("kept", GENERIC_WRITE, kShareAll, CREATE_NEW) != INVALID_HANDLE_VALUE;
        // std::exit() runs the exit handlers but does not unwind the stack, so the child's copy of
        // the parents wrapper is not destroyed, and TearDown() does not remove the directory the
        // parent still needs.
        std::exit(opened ? 0 : 1);  // with every handle still open
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Exists("open"));
    EXPECT_FALSE(Exists("pending"));
    EXPECT_TRUE(Exists("kept"));
    // The child's exit must leave this file alone; only the parent's own close, next, deletes it.
    EXPECT_TRUE(Exists("parents"));
    parents.Reset();
    EXPECT_FALSE(Exists("parents"));
}

TEST_F(FilesTest, DeleteOnCloseOfADirectory)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0777), 0);
    // A directory needs both flags: backup semantics to be opened at all, and delete on close for
    // the removal. It is empty here, as a directory must be to be removed.
    Handle handle(Open("d", GENERIC_READ, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(handle.Valid());
    handle.Reset();
    EXPECT_FALSE(Exists("d"));
}

TEST_F(FilesTest, BadHandlesFailWithInvalidHandle)
{
    Handle closed(Open("f", kReadWrite, 0, CREATE_NEW));
    ASSERT_TRUE(closed.Valid());
    // Keeps the value of a handle that was once valid. No other handle is opened before the loop,
    // since a new one could be given the same value.
    HANDLE stale = closed.Get();
    ASSERT_TRUE(CloseHandle(stale));
    closed.Reset(INVALID_HANDLE_VALUE);

    // Besides null and the closed handle, these are values that no open call returned here. The
    // last has its only bit above the low 32, so cutting it to 32 bits would turn it into null.
    const HANDLE bad[] = {NULL,
                          INVALID_HANDLE_VALUE,
                          stale,
                          reinterpret_cast<HANDLE>(3),
                          reinterpret_cast<HANDLE>(0x7FFFFFFC),
                          reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)),
                          reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1) << 40)};
    for (HANDLE handle : bad) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
        char buffer[4];
        DWORD count = 99;
        SetLastError(kSentinel);
        EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &count, NULL));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The count is set to 0 even when the handle itself is refused.
        EXPECT_EQ(count, 0u);
        count = 99;
        SetLastError(kSentinel);
        EXPECT_FALSE(WriteFile(handle, "ab", 2, &count, NULL));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(count, 0u);
        SetLastError(kSentinel);
        EXPECT_FALSE(FlushFileBuffers(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        if (handle == INVALID_HANDLE_VALUE) {
            continue;  // closing it, the process pseudo-handle, succeeds: handles_test.cpp
        }
        SetLastError(kSentinel);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(FilesTest, EachHandleHasItsOwnPosition)
{
    MakeFile("f", "abcdef");
    Handle first(Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    Handle second(Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    char buffer[3];
    DWORD count = 0;
    // Moves only the first handle, to position 3. The second then still reads all six bytes from
    // the start, and the first goes on with "def", unaffected by the second's reads.
    ASSERT_TRUE(ReadFile(first.Get(), buffer, 3, &count, NULL));
    EXPECT_EQ(std::string(buffer, count), "abc");
    EXPECT_EQ(ReadAll(second.Get()), "abcdef");
    EXPECT_EQ(ReadAll(first.Get()), "def");
}

}  // namespace

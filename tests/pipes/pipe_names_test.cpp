// Pipe names: the forms Windows accepts, case, long names, and the private
// socket directory that every call checks.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "pipe_fixture.h"

namespace {

using NamesTest = PipeTest;

// Puts pipe names through CreateNamedPipeA, WaitNamedPipeA and CreateFileA, checking which
// spellings are accepted, which name the same pipe and which error code each refusal gives. A
// table of names with their expected codes drives the first test, and the others build names of
// their own. The later tests turn to the directory that holds the sockets: they change its mode or
// point SetPipeDirectory at another place, and do so before the pipe calls they judge. Each test
// starts from the private directory the fixture sets up, so a pipe made in one test is not met in
// another.
struct NameCase {
    const char *name;
    DWORD createError;  // 0: CreateNamedPipeA makes the pipe
    DWORD waitError;    // WaitNamedPipeA with no pipe of that name
    DWORD openError;    // CreateFileA with no pipe of that name
};

// Where Windows' documentation names no code, these are Wine's, but for
// \\.\pipe\ alone (see docs/differences-from-windows.md).
TEST_F(NamesTest, EachCallAnswersEachFormOfNameAsWindows)
{
    const NameCase cases[] = {
        {"\\\\.\\pipe\\plain", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PiPe\\MiXeD", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\\\?\\pipe\\literal", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"//./pipe/slashes", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\pipe\\with\\backslash", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\pipe\\ spaces and * ? <>", 0, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"not-a-pipe-name", ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"c:\\pipe\\x", ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\other\\x", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\pipx\\x", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"\\\\?\\pipx\\x", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\pipe\\", ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED},
        {"\\\\.\\pipe", ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_NOT_SUPPORTED},
        {"", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"\\\\server\\pipe\\remote", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND,
         ERROR_PATH_NOT_FOUND},
    };
    // The order within a round matters: the wait and the open expect no pipe of that name, so both
    // must run before the server is created at the end.
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts in a code that no row expects, so that a wait that fails without setting the last
        // error cannot pass on a code left by the round before.
        SetLastError(0xBAD);
        EXPECT_FALSE(WaitNamedPipeA(c.name, 1));
        EXPECT_EQ(GetLastError(), c.waitError);
        EXPECT_FALSE(Client(c.name).Valid());
        EXPECT_EQ(GetLastError(), c.openError);
        // A mode without access bits is refused before the name is looked at.
        EXPECT_FALSE(Server(c.name, PIPE_TYPE_BYTE, 0).Valid());
        // The empty name is the one exception: it is refused as a path before the mode is checked,
        // so its code differs from that of the other rows.
        EXPECT_EQ(GetLastError(),
                  c.name[0] == '\0' ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        Handle server = Server(c.name);
        EXPECT_EQ(server.Valid(), c.createError == 0);
        // For an accepted name this expects 0, although the refused call just above left an error
        // behind, so a successful create has to clear the last error.
        EXPECT_EQ(GetLastError(), c.createError);
        if (server.Valid()) {
            // The new instance counts as available without any ConnectNamedPipe call, so the wait
            // succeeds at once.
            EXPECT_TRUE(WaitNamedPipeA(c.name, 1)) << GetLastError();
        }
    }
}

TEST_F(NamesTest, NamesDifferingInAsciiCaseAreOnePipe)
{
    Handle server = Server("\\\\.\\pipe\\Case-Test", PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    ASSERT_TRUE(server.Valid());
    EXPECT_TRUE(WaitNamedPipeA("\\\\.\\PIPE\\CASE-TEST", 1));
    // The limit of 2 leaves room for this instance on the same pipe. Its success alone would not
    // prove that, since a separate pipe could be made too; the wait and the client do, as their
    // spellings match neither server's.
    Handle second = Server("\\\\.\\pipe\\case-test", PIPE_TYPE_BYTE, PIPE_ACCESS_DUPLEX, 2);
    EXPECT_TRUE(second.Valid());
    Handle client = Client("\\\\.\\pipe\\cAsE-tEsT");
    ASSERT_TRUE(client.Valid()) << GetLastError();
    ASSERT_TRUE(Write(client.Get(), "same").ok);
    EXPECT_EQ(Read(server.Get(), 16).bytes, "same");  // the first instance took the client
}

TEST_F(NamesTest, AnsiNamesEndAtMaxPath)
{
    // The prefix takes 9 characters, so the name has 259, or 260 with its terminator, which is
    // MAX_PATH. One more character goes over.
    std::string longest = "\\\\.\\pipe\\" + std::string(259 - 9, 'n');
    Handle server = Server(longest);
    EXPECT_TRUE(server.Valid()) << GetLastError();
    Handle tooLong = Server(longest + "n");
    EXPECT_FALSE(tooLong.Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(WaitNamedPipeA((longest + "n").c_str(), 1));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(NamesTest, LongNamesAreHashedToFitASocketPathAndStayApart)
{
    // The two names have 210 characters and differ only in the last, so a path made by cutting the
    // name short would be the same for both.
    std::string stem = "\\\\.\\pipe\\" + std::string(200, 'x');
    std::string first = stem + "1", second = stem + "2";
    std::string path = ostrel::PipeSocketPath(first.c_str());
    // Strictly less, which leaves a byte for the terminating null.
    EXPECT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    EXPECT_NE(path, ostrel::PipeSocketPath(second.c_str()));
    EXPECT_EQ(path, ostrel::PipeSocketPath((stem + "1").c_str()));

    // Each server allows a single instance, so if the two names shared a socket path the second
    // create would be refused.
    Handle a = Server(first), b = Server(second);
    ASSERT_TRUE(a.Valid() && b.Valid());
    Handle clientA = Client(first), clientB = Client(second);
    ASSERT_TRUE(clientA.Valid() && clientB.Valid());
    ASSERT_TRUE(Write(clientB.Get(), "to b").ok);
    EXPECT_EQ(Read(b.Get(), 16).bytes, "to b");
}

TEST_F(NamesTest, ASocketDirectoryOthersCouldEnterIsRefusedWith5)
{
    // Group and others may now list and enter the directory, which SetUp left at 0700.
    ASSERT_EQ(chmod(Directory().c_str(), 0755), 0);
    Handle server = Server(Name("shared-dir"));
    EXPECT_FALSE(server.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WaitNamedPipeA(Name("shared-dir").c_str(), 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Handle client = Client(Name("shared-dir"));
    EXPECT_FALSE(client.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The same name works again once the mode is back, so the refusal comes from a check made on
    // each call and is not remembered.
    ASSERT_EQ(chmod(Directory().c_str(), 0700), 0);
    EXPECT_TRUE(Server(Name("shared-dir")).Valid());
}

TEST_F(NamesTest, ASymlinkInPlaceOfTheDirectoryIsRefusedWith5)
{
    std::string link = Directory() + "/link";
    std::string real = Directory() + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    // The target is itself a private directory of this user, so the link is the only ground for
    // refusal; a check that followed it would find nothing wrong.
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ostrel::SetPipeDirectory(link);
    EXPECT_FALSE(Server(Name("linked")).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A client creates nothing: where the directory is missing, or cannot be
// made, no pipe can exist, whatever stopped the directory from being there.
TEST_F(NamesTest, AClientOfAMissingDirectoryFindsNoPipeAndMakesNone)
{
    // The first place could be created, as its parent exists; the second could not with a single
    // mkdir. Both must give the same answer.
    const std::string places[] = {Directory() + "/absent", Directory() + "/no/such/parent"};
    for (const std::string &place : places) {
        SCOPED_TRACE(place);
        ostrel::SetPipeDirectory(place);
        EXPECT_FALSE(Client(Name("nowhere")).Valid());
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(WaitNamedPipeA(Name("nowhere").c_str(), 1));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        struct stat status;
        EXPECT_NE(lstat(place.c_str(), &status), 0);
    }
}

TEST_F(NamesTest, AMissingDirectoryIsCreatedPrivate)
{
    std::string fresh = Directory() + "/fresh";
    ostrel::SetPipeDirectory(fresh);
    mode_t old = umask(0);  // the layer, not the umask, decides the mode
    Handle server = Server(Name("fresh"));
    // Restored before the assertion, because a failed ASSERT returns from the test and the umask
    // belongs to the whole process.
    umask(old);
    ASSERT_TRUE(server.Valid()) << GetLastError();
    struct stat status;
    ASSERT_EQ(lstat(fresh.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
}

// A socket address holds 108 bytes; a deeper directory, a long home say, is
// reached through the directory's descriptor.
TEST_F(NamesTest, ADirectoryTooLongForASocketAddressStillServes)
{
    std::string deep = Directory();
    // Each pass adds 32 characters and one level, since mkdir makes only the last component. From
    // a start of 30, say, the lengths run 62, 94, 126 and 158, well past a socket address.
    while (deep.size() < 150) {
        deep += "/a-directory-name-of-some-length";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ostrel::SetPipeDirectory(deep);
    std::string name = Name("deep");
    Handle server = Server(name);
    ASSERT_TRUE(server.Valid()) << GetLastError();
    EXPECT_TRUE(WaitNamedPipeA(name.c_str(), 1000)) << GetLastError();
    Handle client = Client(name);
    ASSERT_TRUE(client.Valid()) << GetLastError();
    ASSERT_TRUE(Write(client.Get(), "deep").ok);
    EXPECT_EQ(Read(server.Get(), 8).bytes, "deep");
    struct stat status;
    EXPECT_EQ(lstat(ostrel::PipeSocketPath(name.c_str()).c_str(), &status), 0);
    // Both ends are closed by hand because the check below needs the socket gone, and the handles
    // would otherwise stay open until the test returns.
    server.Reset();
    client.Reset();
    EXPECT_NE(lstat(ostrel::PipeSocketPath(name.c_str()).c_str(), &status),
              0);  // removed by its long path
}

}  // namespace

// The named-pipe wire protocol, version 2, as docs/wire-protocol.md gives it
// and in its order: the socket's file name, the requests, the replies and the
// shared page that tells the server's disconnect. Both ends speak it through
// these declarations alone, so that the document and the code change together.
// Version 2 let a waiting client wait on the pipe's bells rather than on a
// socket that the server keeps, so that a server holds nothing per waiter.
// The data's framing belongs to the connection (pipe_connection.h).
#ifndef OSTREL_PLATFORM_PIPE_PROTOCOL_H
#define OSTREL_PLATFORM_PIPE_PROTOCOL_H

#include <sys/un.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire protocol's integers are little-endian, as the host's");

namespace ostrel {

// ---- Where the socket is -----------------------------------------------------

// The socket's file name in the pipe directory for a pipe's key: the key itself
// when it is short and plain, else 128 bits of hash, so that every legal name
// fits in sun_path. Two keys that hash alike are told apart by the name that
// the client sends.
std::string SocketFileOf(const std::string &key);

// Is the process at the socket's other end this user's? Both ends ask, beyond
// the directory's own protection.
bool IsOwnUser(int fd);

// ---- Versions ----------------------------------------------------------------

constexpr uint32_t kMagic = 0x5054534f;  // "OSTP"
constexpr uint16_t kVersion = 2;

// ---- Requests ----------------------------------------------------------------

constexpr uint16_t kOpenRequest = 1;
constexpr uint16_t kWaitRequest = 2;
constexpr uint32_t kWantsRead = 1;   // an open's access: the client asks for GENERIC_READ
constexpr uint32_t kWantsWrite = 2;  // and for GENERIC_WRITE
constexpr uint32_t kMaxWireNameLength = 1024;
constexpr int64_t kRequestTimeoutMs =
    2000;  // from accept: a client sends its request with its connect
constexpr size_t kMaxPendingRequests = 64;  // per pipe; when full, the most silent gives way

struct Request {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t access;
    uint32_t nameLength;
};
static_assert(sizeof(Request) == 16, "requests are 16 bytes before the name");

// What the bytes of a request received so far make, for the server, which
// reads no further than a request: Incomplete, with the bytes still missing,
// at most sizeof(Request) + kMaxWireNameLength; Whole, with its header and
// name; Malformed (another magic, a name too long), to drop without a reply;
// OtherVersion, to answer with ERROR_NOT_SUPPORTED.
enum class RequestProgress { Incomplete, Whole, Malformed, OtherVersion };

struct ParsedRequest {
    RequestProgress progress;
    size_t missing;    // Incomplete
    Request header;    // Whole and OtherVersion
    std::string name;  // Whole
};

ParsedRequest ParseRequest(const std::string &bytes);

// Connects `fd` to the address without blocking: a server whose queue is full
// is busy, ERROR_PIPE_BUSY, not waited for. Returns ERROR_SUCCESS or the code;
// ENOENT and ECONNREFUSED (a dead server's socket) both read as
// ERROR_FILE_NOT_FOUND, no pipe.
DWORD ConnectAtOnce(int fd, const sockaddr_un &address);

// Sends the request of `kind` for `key` on a newly connected socket, whose
// buffer is empty and far larger than a request. False when the server went.
bool SendRequestOn(int fd, uint16_t kind, uint32_t access, const std::string &key);

// ---- Replies -----------------------------------------------------------------

constexpr uint32_t kMessageTypePipe = 1;   // an open's detail: the pipe is message-type
constexpr int64_t kReplyTimeoutMs = 5000;  // the server's own thread answers at once
constexpr int64_t kReplyGraceMs = 1000;    // for a first reply after a wait's time-out

struct Reply {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t status;  // a Windows error code; ERROR_IO_PENDING: wait for a second reply
    uint32_t detail;  // open: kMessageTypePipe or 0; pending wait: the default time-out
};
static_assert(sizeof(Reply) == 16, "replies are 16 bytes");

constexpr size_t kMaxPassedFds = 2;  // an open's page and life line, or a pending wait's bells

// Sends a reply, with the `passedCount` descriptors of passedFds. Never
// blocks: the socket is new and its buffer empty.
bool SendReply(int fd, uint16_t kind, DWORD status, uint32_t detail, const int *passedFds = nullptr,
               size_t passedCount = 0);

enum class ReplyOutcome { Received, Unanswered, Closed, Late };

// Receives a whole reply of `kind` by `deadline` (-1: without limit), however
// it trickles, and into passedFds the first `passedCount` descriptors that
// come with it (-1 for each missing; any others are closed). Unanswered when
// the server closed before a byte of its reply; Closed when it closed later
// or sent something else; Late when the deadline passed first.
// A reply of another version reads as ERROR_NOT_SUPPORTED.
ReplyOutcome ReceiveReply(int fd, uint16_t kind, int64_t deadline, Reply *reply,
                          int *passedFds = nullptr, size_t passedCount = 0);

// ---- Waiting: the bells ------------------------------------------------------

// A pending wait's reply carries the read ends of two pipes: the listen bell,
// which the server rings when an instance next begins to listen, and the pipe
// bell, which it rings when the pipe goes. Ringing is a byte written and the
// write end closed, so that a bell reads as rung to every waiter however
// many there are, even to one whose neighbour read the byte or kept a copy of
// the write end through a fork. Waiters share each bell and read nothing.
enum BellIndex { kListenBell = 0, kPipeBell = 1 };

// A new bell: its read end in fds[0], its write end in fds[1]. Returns
// ERROR_SUCCESS, or the code when none can be made.
DWORD MakeBell(int fds[2]);

// Rings a bell and closes both its ends; does nothing to one never made.
void RingBell(int fds[2]);

// Is the descriptor a pipe's end, as a bell and a life line must be?
bool IsPipeEnd(int fd);

enum class BellOutcome { Listening, Gone, Late };

// Waits until `deadline` (-1: without limit) for either bell. The pipe bell
// wins when both have rung: the pipe is gone, or its server died.
BellOutcome WaitForBells(const int bells[2], int64_t deadline);

// ---- Disconnect: the shared page ---------------------------------------------

// The page that both ends of a connection map. Only the server writes it.
struct ConnectionShare {
    std::atomic<uint32_t> serverDisconnected;
};
constexpr size_t kShareSize = 4096;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the share is used across processes");

// A new share for a connection: its page, and a descriptor to pass to the
// client, sealed before it leaves this process.
struct NewShare {
    ConnectionShare *page;
    int fd;
};
Result<NewShare> CreateShare();

// Maps the page that a server passed, read-only since only the server writes
// it; ERROR_BAD_PIPE when it is not sealed so or not of its size.
Result<ConnectionShare *> MapPassedShare(int fd);

// ---- An instance's life: the life line -----------------------------------------

// An open's reply carries, after the page, the write end of a pipe whose read
// end the server keeps: the client holds it as long as its end, so that the
// server sees when the last handle to the instance has closed (every copy of
// the write end gone), however long after the server's own close. Returns
// ERROR_SUCCESS, or the code when none can be made: the read end in fds[0],
// non-blocking, the write end in fds[1].
DWORD MakeLifeLine(int fds[2]);

// Has every holder of the life line's write end let go? For its read end.
bool LifeLineEnded(int readEnd);

// ---- Deadlines ---------------------------------------------------------------

// Milliseconds on the monotonic clock, in which the protocol's deadlines count.
int64_t NowMs();

// The poll time-out that ends at `deadline` (-1: none).
int PollTimeoutUntil(int64_t deadline);

}  // namespace ostrel

#endif

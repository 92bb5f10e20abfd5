// kernel32 and strsafe as recording doubles, for the unit tests on Linux. The
// calls are the ones platform/include/windows.h and strsafe.h declare; each
// records itself into SharedLog() (the log the fake JNIEnv writes too) and
// answers from a script, falling back to defaults that succeed plainly.
//
// Recorded calls (args in the call's order, encoded as call_log.h says):
//   CreateNamedPipeA  {lpName, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize,
//                      nInBufferSize, nDefaultTimeOut, lpSecurityAttributes}  text = the name
//   CreateFileA       {lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
//                      dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile} text = the name
//   WaitNamedPipeA    {lpNamedPipeName, nTimeOut}                  text = the name
//   ConnectNamedPipe  {hNamedPipe, lpOverlapped}
//   DisconnectNamedPipe, FlushFileBuffers, CloseHandle {handle}
//   ReadFile          {hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped}
//                      atEntry = the count before the call, bytes = the bytes stored
//   WriteFile         {hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped}
//                      atEntry = the count before the call, bytes = the bytes found in the buffer
//   GetLastError      {}                                           result = the code
//   SetLastError      {dwErrCode}
//   LocalAlloc        {uFlags, uBytes}                             result = the block
//   LocalSize         {hMem}
//   LocalFree         {hMem}
//   lstrlenA          {lpString}                                   text = the string
//   FormatMessageA    {dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments}
//                      atEntry = the text pointer before the call, text = the text stored
//   StringCchPrintfA  {pszDest, cchDest, pszFormat, then one per %d (sign-extended) or %s (address)}
//                      format, inserts = the %s strings, text = what was written, result = HRESULT
// The overlapped calls, events and ports:
//   CreateNamedPipeW, CreateFileW, WaitNamedPipeW  as their A forms, wideText = the name
//   CreateIoCompletionPort {FileHandle, ExistingCompletionPort, CompletionKey,
//                      NumberOfConcurrentThreads}
//   GetQueuedCompletionStatusEx {CompletionPort, lpCompletionPortEntries, ulCount,
//                      ulNumEntriesRemoved, dwMilliseconds, fAlertable}
//                      atEntry = the count removed before the call; stores the scripted entries
//   PostQueuedCompletionStatus {CompletionPort, dwNumberOfBytesTransferred, dwCompletionKey,
//                      lpOverlapped}
//   GetOverlappedResult {hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait}
//                      atEntry = the count before the call
//   CancelIoEx        {hFile, lpOverlapped}
//   SetFileCompletionNotificationModes {FileHandle, Flags}
//   CreateEventA      {lpEventAttributes, bManualReset, bInitialState, lpName}
//   SetEvent, ResetEvent {hEvent}
//   WaitForSingleObject {hHandle, dwMilliseconds}
//   SetNamedPipeHandleState {hNamedPipe, lpMode, lpMaxCollectionCount, lpCollectDataTimeout}
//                      atEntry = the mode lpMode points to
//   PeekNamedPipe     {hNamedPipe, lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail,
//                      lpBytesLeftThisMessage}   bytes = the bytes stored
//   GetNamedPipeClientProcessId, GetNamedPipeServerProcessId {Pipe, the id's pointer}
// The overlapped transfers record as ReadFile and WriteFile do; their buffers
// are the caller's native memory, not local blocks.
#ifndef OSTREL_TESTS_FAKE_KERNEL32_H
#define OSTREL_TESTS_FAKE_KERNEL32_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"

namespace ostrel::fake {

// How one call answers. Anything not set takes the call's default.
struct Reply {
    // The call's result: a BOOL, a DWORD, or a HANDLE's or block's 64 bits.
    Reply &Returns(std::uint64_t value)
    {
        result = value;
        return *this;
    }
    // The thread's last-error code after the call. Unset: left as it was.
    Reply &SetsLastError(DWORD code)
    {
        lastError = code;
        return *this;
    }
    // ReadFile, WriteFile: the count stored through the count pointer.
    Reply &StoresCount(DWORD value)
    {
        count = value;
        return *this;
    }
    // ReadFile: bytes stored at the buffer's start (count defaults to their number).
    Reply &StoresBytes(const std::string &data)
    {
        bytes = std::vector<std::uint8_t>(data.begin(), data.end());
        return *this;
    }
    // FormatMessageA: a system text, handed out in a new local block.
    Reply &StoresText(const std::string &systemText)
    {
        text = systemText;
        return *this;
    }
    // GetQueuedCompletionStatusEx: the entries stored (the count removed is their number).
    Reply &StoresEntries(const std::vector<OVERLAPPED_ENTRY> &stored)
    {
        entries = stored;
        return *this;
    }
    // PeekNamedPipe: the bytes available in all and left in the message.
    Reply &StoresAvailable(DWORD total, DWORD leftThisMessage)
    {
        totalAvailable = total;
        leftInMessage = leftThisMessage;
        return *this;
    }
    // LocalAlloc: the block is this large, and LocalSize reports it.
    Reply &HasSize(SIZE_T size)
    {
        actualSize = size;
        return *this;
    }

    std::optional<std::uint64_t> result;
    std::optional<DWORD> lastError;
    std::optional<DWORD> count;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> text;
    std::optional<SIZE_T> actualSize;
    std::optional<std::vector<OVERLAPPED_ENTRY>> entries;
    std::optional<DWORD> totalAvailable;
    std::optional<DWORD> leftInMessage;
};

// Defaults when a call has no script left.
constexpr std::uint64_t kDefaultHandle = 0x44;

class Kernel32 {
public:
    // Queues the answer of the next unanswered call of `name`.
    Reply &On(const std::string &name);
    // Forgets every script, frees every block and clears the calling thread's code.
    void Reset();

    // The calling thread's code, read and written without a record.
    DWORD LastError() const;
    void PrimeLastError(DWORD code);

    // Native memory the caller owns, as a direct buffer's: ReadFile and
    // WriteFile take it as well as local blocks. Forgotten by Reset().
    void LendMemory(const void *start, std::size_t size);

    // Local blocks (LocalAlloc's and FormatMessageA's) not yet freed.
    std::size_t LiveBlocks() const;

    // For the doubles themselves.
    std::optional<Reply> Next(const std::string &name);
    void *Allocate(std::size_t size, std::size_t actualSize);
    bool Release(void *block);
    std::optional<std::size_t> BlockSize(const void *block) const;
    bool LentCovers(const void *start, std::size_t size) const;

private:
    mutable SpinLock lock_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::map<const void *, std::size_t> blocks_;
    std::map<const void *, std::size_t> lent_;
};

Kernel32 &SharedKernel32();

// The byte freed blocks are overwritten with before they go back to the heap.
constexpr unsigned char kFreedPoison = 0xEE;

}  // namespace ostrel::fake

#endif

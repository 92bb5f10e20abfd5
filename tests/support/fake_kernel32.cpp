/*
 * Defines the Win32 functions themselves, under their own names and with C linkage, so code linked
 * with them calls these doubles. A test queues replies by function name through On; each scripted
 * double takes the next one, checks its arguments, fills the out-parameters and finishes by
 * recording the call and setting the last-error code. Scripts, live local blocks and lent memory
 * sit in one shared Kernel32 behind a lock, while the last-error code is kept per thread. Reset
 * brings that state back to empty between tests, but leaves the call log alone.
 */
#include "fake_kernel32.h"

#include <strsafe.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace ostrel::fake {

namespace {

// One code per thread, as Windows keeps it. The doubles use this variable directly, because
// calling GetLastError or SetLastError here would add entries to the log that the code under test
// never caused.
thread_local DWORD threadLastError = ERROR_SUCCESS;

// A null name becomes an empty text, so the two look alike in Call::text; the logged address, 0
// for null, tells them apart.
std::string CopyOf(LPCSTR text)
{
    return text != nullptr ? std::string(text) : std::string();
}

std::u16string WideCopyOf(LPCWSTR text)
{
    std::u16string copy;
    // The null test is part of the loop condition, so a null name gives an empty copy.
    for (const WCHAR *at = text; at != nullptr && *at != 0; ++at) {
        copy.push_back(static_cast<char16_t>(*at));
    }
    return copy;
}

HANDLE AsHandle(std::uint64_t bits)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(bits));
}

BOOL AsBool(std::uint64_t bits)
{
    // Drops to 32 bits before turning signed, so a script may give any BOOL: 0xFFFFFFFF comes back
    // as -1.
    return static_cast<BOOL>(static_cast<std::uint32_t>(bits));
}

// What every scripted double does around its own work: takes the next reply
// scripted for its name, and once the work is done records the call with its
// result and leaves the reply's last-error code, if any, for the caller.
class Scripted {
public:
    // The reply is taken here, at the start of the double, while the log entry is written in
    // Finish. With several threads, replies are handed out in the order calls begin and the log
    // shows the order they end.
    Scripted(const char *name, std::vector<std::uint64_t> args)
        : reply(SharedKernel32().Next(name)), call(name, std::move(args))
    {
    }

    // The scripted result, else the double's own.
    std::uint64_t ResultOr(std::uint64_t fallback) const
    {
        // A scripted 0 counts as a result. The fallback applies when there is no reply or when the
        // reply leaves its result unset.
        return reply && reply->result ? *reply->result : fallback;
    }

    std::uint64_t Finish(std::uint64_t result)
    {
        call.result = result;
        // Moves the call away, so Finish must be the double's last use of it and may run once
        // only.
        SharedLog().Record(std::move(call));
        // Comes after all other work, so the scripted code wins over one the double set itself,
        // such as 8 in LocalAlloc. With no code scripted, the thread keeps whatever it had.
        if (reply && reply->lastError) {
            threadLastError = *reply->lastError;
        }
        return result;
    }

    const std::optional<Reply> reply;
    Call call;
};

// A buffer handed to ReadFile or WriteFile must be a live block that holds
// the whole count, or, for an overlapped transfer, native memory lent by the
// test that holds it.
bool CheckTransferBuffer(const char *name, const void *buffer, DWORD count,
                         LPOVERLAPPED overlapped = nullptr)
{
    // An overlapped transfer can go on after the function returns, so buffer and record both have
    // to lie in memory the test has lent for longer than the call. The first failed check ends the
    // test, so one bad call gives one violation here.
    if (overlapped != nullptr) {
        if (!SharedKernel32().LentCovers(buffer, count)) {
            SharedLog().Violation(std::string(name) + ": buffer is not inside lent memory");
            return false;
        }
        if (!SharedKernel32().LentCovers(overlapped, sizeof(OVERLAPPED))) {
            SharedLog().Violation(std::string(name) + ": record is not inside lent memory");
            return false;
        }
        return true;
    }
    // Looks up the exact start of a block, so a pointer into the middle of one is reported as not
    // live.
    std::optional<std::size_t> size = SharedKernel32().BlockSize(buffer);
    if (!size) {
        SharedLog().Violation(std::string(name) + ": buffer is not a live local block");
        return false;
    }
    if (*size < count) {
        SharedLog().Violation(std::string(name) + ": count " + std::to_string(count) +
                              " exceeds the buffer's " + std::to_string(*size) + " bytes");
        return false;
    }
    return true;
}

}  // namespace

Reply &Kernel32::On(const std::string &name)
{
    std::lock_guard<SpinLock> guard(lock_);
    std::deque<Reply> &queue = scripts_[name];
    // The caller fills the reply through the returned reference, after the lock is gone, so
    // scripts should be complete before another thread can call the double. Queuing more replies
    // does not move this one, as a deque keeps references valid when it grows at the end. The
    // reference dies once Next takes the reply or Reset clears the scripts.
    queue.emplace_back();
    return queue.back();
}

std::optional<Reply> Kernel32::Next(const std::string &name)
{
    std::lock_guard<SpinLock> guard(lock_);
    // Uses find, so asking for a name that was never scripted adds no empty queue. Once a queue
    // runs dry the double falls back to its own default again.
    auto found = scripts_.find(name);
    if (found == scripts_.end() || found->second.empty()) {
        return std::nullopt;
    }
    // Copied out before the pop, which destroys the queued original.
    Reply reply = found->second.front();
    found->second.pop_front();
    return reply;
}

void Kernel32::Reset()
{
    std::lock_guard<SpinLock> guard(lock_);
    scripts_.clear();
    // Frees the blocks that the code under test left behind, so a leak in one test does not show
    // up in the next one's LiveBlocks. The cast is needed because the map is keyed by const
    // pointers.
    for (const auto &block : blocks_) {
        std::free(const_cast<void *>(block.first));
    }
    blocks_.clear();
    // Lent memory is merely forgotten, since it belongs to the test.
    lent_.clear();
    // Resets the calling thread's code; other threads keep theirs.
    threadLastError = ERROR_SUCCESS;
}

void Kernel32::LendMemory(const void *start, std::size_t size)
{
    std::lock_guard<SpinLock> guard(lock_);
    // Keyed by start address, so lending the same start again replaces the earlier size.
    lent_[start] = size;
}

bool Kernel32::LentCovers(const void *start, std::size_t size) const
{
    std::lock_guard<SpinLock> guard(lock_);
    auto at = reinterpret_cast<std::uintptr_t>(start);
    for (const auto &region : lent_) {
        auto first = reinterpret_cast<std::uintptr_t>(region.first);
        // Works with differences, so a huge size cannot wrap round the address space. For a region
        // at 0x1000 of 0x100 bytes, a request at 0x10F0 has an offset of 0xF0 and 0x10 bytes left:
        // 0x10 fits and 0x11 does not. The range must lie within one region; two adjacent ones are
        // not joined.
        if (at >= first && at - first <= region.second && size <= region.second - (at - first)) {
            return true;
        }
    }
    return false;
}

DWORD Kernel32::LastError() const
{
    // Unlike the GetLastError double this leaves no log entry, so a test can look without
    // disturbing what it is about to assert. It sees the code of the thread that asks.
    return threadLastError;
}

void Kernel32::PrimeLastError(DWORD code)
{
    // Gives the calling thread a known code beforehand without a SetLastError entry in the log, so
    // a test can tell whether a later call changed it.
    threadLastError = code;
}

std::size_t Kernel32::LiveBlocks() const
{
    std::lock_guard<SpinLock> guard(lock_);
    // Includes the texts that FormatMessageA allocates, so a message that is never freed shows up
    // here too.
    return blocks_.size();
}

void *Kernel32::Allocate(std::size_t size, std::size_t actualSize)
{
    // The larger of the two sizes wins: asked for 10 with an actual size of 16 the block has 16
    // bytes, and with an actual size of 4 it keeps 10. This lets a script imitate a heap that
    // rounds up.
    std::size_t blockSize = actualSize > size ? actualSize : size;
    // calloc(0) may give null; a zero-byte block is still a block.
    void *block = std::calloc(blockSize > 0 ? blockSize : 1, 1);
    if (block != nullptr) {
        std::lock_guard<SpinLock> guard(lock_);
        // Records blockSize itself, so a zero-byte block has size 0 although one byte was
        // allocated for it.
        blocks_[block] = blockSize;
    }
    return block;
}

bool Kernel32::Release(void *block)
{
    std::size_t size = 0;
    {
        std::lock_guard<SpinLock> guard(lock_);
        auto found = blocks_.find(block);
        // Null and unknown pointers end here without being touched, which makes a second free
        // detectable instead of harmful.
        if (found == blocks_.end()) {
            return false;
        }
        size = found->second;
        // The entry is removed under the lock, so of two threads freeing the same block just one
        // gets past this point. The overwrite and the free can then run outside the lock, where no
        // one has to spin for them.
        blocks_.erase(found);
    }
    std::memset(block, kFreedPoison, size);
    std::free(block);
    return true;
}

std::optional<std::size_t> Kernel32::BlockSize(const void *block) const
{
    std::lock_guard<SpinLock> guard(lock_);
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        return std::nullopt;
    }
    return found->second;
}

Kernel32 &SharedKernel32()
{
    // Built on first use, so a double called during static initialisation still finds it ready.
    static Kernel32 fake;
    return fake;
}

}  // namespace ostrel::fake

using ostrel::fake::AddressOf;
using ostrel::fake::AsBool;
using ostrel::fake::AsHandle;
using ostrel::fake::Call;
using ostrel::fake::Reply;
using ostrel::fake::Scripted;
using ostrel::fake::SharedKernel32;
using ostrel::fake::SharedLog;
using ostrel::fake::Signed32;
using ostrel::fake::Unsigned32;

extern "C" {

HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    Scripted scripted("CreateNamedPipeA",
                      {AddressOf(lpName), Unsigned32(dwOpenMode), Unsigned32(dwPipeMode),
                       Unsigned32(nMaxInstances), Unsigned32(nOutBufferSize),
                       Unsigned32(nInBufferSize), Unsigned32(nDefaultTimeOut),
                       AddressOf(lpSecurityAttributes)});
    // Copied now, because the caller may free or reuse the name as soon as the call returns.
    scripted.call.text = ostrel::fake::CopyOf(lpName);
    // To make this fail as Windows does, a script needs INVALID_HANDLE_VALUE as the result and a
    // last-error code as well; with the result alone the caller would read an older code.
    return AsHandle(scripted.Finish(scripted.ResultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("ConnectNamedPipe", {AddressOf(hNamedPipe), AddressOf(lpOverlapped)});
    // ERROR_PIPE_CONNECTED and ERROR_IO_PENDING both come with a FALSE result, so a script for
    // either sets result 0 along with the code.
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    Scripted scripted("DisconnectNamedPipe", {AddressOf(hNamedPipe)});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    Scripted scripted("WaitNamedPipeA", {AddressOf(lpNamedPipeName), Unsigned32(nTimeOut)});
    scripted.call.text = ostrel::fake::CopyOf(lpNamedPipeName);
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    Scripted scripted("CreateFileA",
                      {AddressOf(lpFileName), Unsigned32(dwDesiredAccess), Unsigned32(dwShareMode),
                       AddressOf(lpSecurityAttributes), Unsigned32(dwCreationDisposition),
                       Unsigned32(dwFlagsAndAttributes), AddressOf(hTemplateFile)});
    scripted.call.text = ostrel::fake::CopyOf(lpFileName);
    // Unscripted, this gives the same handle value as CreateNamedPipeA. A test that must tell the
    // two ends apart has to script different results.
    return AsHandle(scripted.Finish(scripted.ResultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("ReadFile",
                      {AddressOf(hFile), AddressOf(lpBuffer), Unsigned32(nNumberOfBytesToRead),
                       AddressOf(lpNumberOfBytesRead), AddressOf(lpOverlapped)});
    const std::optional<Reply> &reply = scripted.reply;
    bool bufferOk = ostrel::fake::CheckTransferBuffer("ReadFile", lpBuffer, nNumberOfBytesToRead,
                                                      lpOverlapped);
    if (lpNumberOfBytesRead != nullptr) {
        // Read before the count is stored below, so the entry shows whether the caller had cleared
        // its variable.
        scripted.call.atEntry = *lpNumberOfBytesRead;
    }
    std::vector<std::uint8_t> stored = reply && reply->bytes ? *reply->bytes
                                                             : std::vector<std::uint8_t>();
    // A script of five bytes against a request for three logs a violation and is cut to three, so
    // a mistake in the test cannot overrun the caller's buffer.
    if (stored.size() > nNumberOfBytesToRead) {
        SharedLog().Violation("ReadFile: script stores more bytes than were asked for");
        stored.resize(nNumberOfBytesToRead);
    }
    // Does not depend on the result, so a failing read can still deliver data, as a message-mode
    // read does with ERROR_MORE_DATA.
    if (bufferOk && !stored.empty()) {
        std::memcpy(lpBuffer, stored.data(), stored.size());
    }
    // The scripted count takes precedence over the number of bytes stored, so the two can be made
    // to disagree. With no reply at all the read succeeds with 0 bytes.
    DWORD count = reply && reply->count ? *reply->count : static_cast<DWORD>(stored.size());
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = count;
    }
    scripted.call.bytes = std::move(stored);
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("WriteFile",
                      {AddressOf(hFile), AddressOf(lpBuffer), Unsigned32(nNumberOfBytesToWrite),
                       AddressOf(lpNumberOfBytesWritten), AddressOf(lpOverlapped)});
    const std::optional<Reply> &reply = scripted.reply;
    // Settled early, because the default for the written count below depends on whether the call
    // succeeds.
    std::uint64_t result = scripted.ResultOr(TRUE);
    // The data is read for the log only after the buffer has passed the check, since a freed or
    // short block could not be read for the whole count.
    if (ostrel::fake::CheckTransferBuffer("WriteFile", lpBuffer, nNumberOfBytesToWrite,
                                          lpOverlapped)) {
        const auto *source = static_cast<const std::uint8_t *>(lpBuffer);
        scripted.call.bytes.assign(source, source + nNumberOfBytesToWrite);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        scripted.call.atEntry = *lpNumberOfBytesWritten;
        // A successful write reports the full count and a failed one 0. A scripted count overrides
        // both: 3 out of 10 with a TRUE result gives a partial write.
        DWORD written = result != 0 ? nNumberOfBytesToWrite : 0;
        *lpNumberOfBytesWritten = reply && reply->count ? *reply->count : written;
    }
    return AsBool(scripted.Finish(result));
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    Scripted scripted("FlushFileBuffers", {AddressOf(hFile)});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    Scripted scripted("CloseHandle", {AddressOf(hObject)});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

DWORD WINAPI GetLastError(void)
{
    // Takes no reply from a script: it answers with the code that the previous doubles, or
    // PrimeLastError, left on this thread. The call is logged so that a test can assert it comes
    // straight after the failure, before something else changes the code.
    Call call("GetLastError", {});
    call.result = Unsigned32(ostrel::fake::threadLastError);
    SharedLog().Record(std::move(call));
    return ostrel::fake::threadLastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    SharedLog().Record(Call("SetLastError", {Unsigned32(dwErrCode)}));
    ostrel::fake::threadLastError = dwErrCode;
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    Scripted scripted("LocalAlloc", {Unsigned32(uFlags), uBytes});
    const std::optional<Reply> &reply = scripted.reply;
    // LPTR, which is LMEM_FIXED with LMEM_ZEROINIT, passes, and so does plain LMEM_FIXED.
    // LMEM_MOVEABLE is reported, though a block is still handed out.
    if ((uFlags & ~LMEM_ZEROINIT) != 0) {
        SharedLog().Violation("LocalAlloc: only fixed, zero-filled blocks are served");
    }
    void *block = nullptr;
    // A scripted result replaces the allocation altogether. A result of 0 is the way to act out a
    // full heap, with the last-error code taken from the same reply. Such a pointer is not entered
    // as a live block.
    if (reply && reply->result) {
        block = AsHandle(*reply->result);
    } else {
        block = SharedKernel32().Allocate(uBytes,
                                          reply && reply->actualSize ? *reply->actualSize : 0);
        if (block == nullptr) {
            ostrel::fake::threadLastError = 8;  // ERROR_NOT_ENOUGH_MEMORY
        }
    }
    // Passes the block itself and not ResultOr, as the scripted result has already been applied
    // above.
    scripted.Finish(AddressOf(block));
    return block;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem)
{
    Scripted scripted("LocalSize", {AddressOf(hMem)});
    // The block is looked up even when the size is scripted, so asking about a freed block is
    // always reported. Without a script an unknown block has size 0, which is also how the real
    // function signals failure.
    std::optional<std::size_t> size = SharedKernel32().BlockSize(hMem);
    if (!size) {
        SharedLog().Violation("LocalSize: not a live local block");
    }
    return static_cast<SIZE_T>(scripted.Finish(scripted.ResultOr(size.value_or(0))));
}

// Leaves the last-error code alone, as the library relies on.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    Call call("LocalFree", {AddressOf(hMem)});
    HLOCAL result = nullptr;
    // Freeing null is allowed and returns null. For a pointer that is not a live block the handle
    // itself is returned, which is how the real function reports failure.
    if (hMem != nullptr && !SharedKernel32().Release(hMem)) {
        SharedLog().Violation(
            "LocalFree: not a live local block (freed twice, or never allocated)");
        result = hMem;
    }
    call.result = AddressOf(result);
    SharedLog().Record(std::move(call));
    return result;
}

int WINAPI lstrlenA(LPCSTR lpString)
{
    Call call("lstrlenA", {AddressOf(lpString)});
    call.text = ostrel::fake::CopyOf(lpString);
    // Measured on the copy, so a null string has length 0, as with the real function.
    int length = static_cast<int>(call.text.size());
    call.result = Signed32(length);
    SharedLog().Record(std::move(call));
    return length;
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    Scripted scripted("FormatMessageA",
                      {Unsigned32(dwFlags), AddressOf(lpSource), Unsigned32(dwMessageId),
                       Unsigned32(dwLanguageId), AddressOf(lpBuffer), Unsigned32(nSize),
                       AddressOf(Arguments)});
    const std::optional<Reply> &reply = scripted.reply;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really the address of
    // the caller's text pointer.
    LPSTR *textPointer = reinterpret_cast<LPSTR *>(lpBuffer);
    bool allocates = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (!allocates || textPointer == nullptr) {
        SharedLog().Violation("FormatMessageA: only FORMAT_MESSAGE_ALLOCATE_BUFFER is served");
    } else {
        // Keeps what the caller's pointer held beforehand, so a test can check that it was
        // initialised before the call.
        scripted.call.atEntry = AddressOf(*textPointer);
    }
    DWORD stored = 0;
    if (reply && reply->text && allocates && textPointer != nullptr) {
        const std::string &text = *reply->text;
        // The text becomes an ordinary live block, which the caller has to give to LocalFree.
        auto *block = static_cast<char *>(SharedKernel32().Allocate(text.size() + 1, 0));
        std::memcpy(block, text.c_str(), text.size() + 1);
        *textPointer = block;
        scripted.call.text = text;
        // The count leaves out the NUL: "Hi" takes a block of three bytes and returns 2. With no
        // text it stays 0, the real function's sign of failure.
        stored = static_cast<DWORD>(text.size());
    } else if (!reply || !reply->lastError) {
        // No text scripted: the system has no message for the code.
        ostrel::fake::threadLastError = 317;  // ERROR_MR_MID_NOT_FOUND
    }
    return static_cast<DWORD>(scripted.Finish(scripted.ResultOr(stored)));
}

// A real bounded formatter: writes at most cchDest characters, the NUL
// included, and always ends with a NUL. It also notes the %d and %s values it
// was given, which is all that the library formats.
HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...)
{
    Call call("StringCchPrintfA", {AddressOf(pszDest), cchDest, AddressOf(pszFormat)});
    call.format = ostrel::fake::CopyOf(pszFormat);

    va_list arguments;
    va_start(arguments, pszFormat);
    va_list noted;
    // The arguments are walked twice, once for the log and once by vsnprintf. A va_list cannot be
    // rewound, so the log gets a copy of its own.
    va_copy(noted, arguments);
    for (const char *at = pszFormat; at != nullptr && *at != '\0'; ++at) {
        if (*at != '%') {
            continue;
        }
        // Steps to the conversion letter. For "%s: %d" with "abc" and 5, the address of "abc" and
        // then 5 join the three fixed arguments, and inserts holds "abc". "%%" consumes no
        // argument.
        ++at;
        if (*at == 'd') {
            call.args.push_back(Signed32(va_arg(noted, int)));
        } else if (*at == 's') {
            const char *insert = va_arg(noted, const char *);
            call.args.push_back(AddressOf(insert));
            call.inserts.push_back(ostrel::fake::CopyOf(insert));
        } else if (*at != '%') {
            SharedLog().Violation("StringCchPrintfA: the double notes only %d and %s");
            // Stopping is necessary, not just tidy. The type of an unknown conversion's argument
            // is not known, so later ones could not be read correctly, and after a lone % at the
            // end the loop would step over the NUL.
            break;
        }
    }
    va_end(noted);

    HRESULT status = S_OK;
    // On these errors the destination is not written and Call::text stays empty.
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        status = STRSAFE_E_INVALID_PARAMETER;
    } else {
        std::optional<std::size_t> blockSize = SharedKernel32().BlockSize(pszDest);
        // Applies when the destination is the start of a live local block. A buffer on the stack
        // is not in the table, so its capacity is taken as given.
        if (blockSize && cchDest > *blockSize) {
            SharedLog().Violation("StringCchPrintfA: capacity beyond the block's size");
        }
        int needed = std::vsnprintf(pszDest, cchDest, pszFormat, arguments);
        if (needed < 0) {
            pszDest[0] = '\0';
            // vsnprintf returns a negative number when it cannot format; the text is then made
            // empty so that the caller still finds a NUL.
            status = STRSAFE_E_INVALID_PARAMETER;
        } else if (static_cast<std::size_t>(needed) >= cchDest) {
            status = STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        call.text = pszDest;
    }
    va_end(arguments);

    // An HRESULT is signed, so a failure such as 0x8007007A is logged as 0xFFFFFFFF8007007A. A
    // test has to compare it with Signed32.
    call.result = Signed32(status);
    SharedLog().Record(std::move(call));
    return status;
}

// The overlapped calls, events and ports. Each answers its script, else a
// plain success; none keeps state beyond the log.

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    Scripted scripted("CreateNamedPipeW",
                      {AddressOf(lpName), Unsigned32(dwOpenMode), Unsigned32(dwPipeMode),
                       Unsigned32(nMaxInstances), Unsigned32(nOutBufferSize),
                       Unsigned32(nInBufferSize), Unsigned32(nDefaultTimeOut),
                       AddressOf(lpSecurityAttributes)});
    // The wide doubles put the name in wideText and leave text empty, so a test can also tell
    // which variant was given a name.
    scripted.call.wideText = ostrel::fake::WideCopyOf(lpName);
    return AsHandle(scripted.Finish(scripted.ResultOr(ostrel::fake::kDefaultHandle)));
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    Scripted scripted("CreateFileW",
                      {AddressOf(lpFileName), Unsigned32(dwDesiredAccess), Unsigned32(dwShareMode),
                       AddressOf(lpSecurityAttributes), Unsigned32(dwCreationDisposition),
                       Unsigned32(dwFlagsAndAttributes), AddressOf(hTemplateFile)});
    scripted.call.wideText = ostrel::fake::WideCopyOf(lpFileName);
    return AsHandle(scripted.Finish(scripted.ResultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    Scripted scripted("WaitNamedPipeW", {AddressOf(lpNamedPipeName), Unsigned32(nTimeOut)});
    scripted.call.wideText = ostrel::fake::WideCopyOf(lpNamedPipeName);
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                     ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads)
{
    Scripted scripted("CreateIoCompletionPort",
                      {AddressOf(FileHandle), AddressOf(ExistingCompletionPort), CompletionKey,
                       Unsigned32(NumberOfConcurrentThreads)});
    // Returns kDefaultHandle both when a port is created and when a file is tied to an existing
    // one. A test that expects the existing port back has to script it.
    return AsHandle(scripted.Finish(scripted.ResultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE CompletionPort,
                                        LPOVERLAPPED_ENTRY lpCompletionPortEntries, ULONG ulCount,
                                        PULONG ulNumEntriesRemoved, DWORD dwMilliseconds,
                                        BOOL fAlertable)
{
    Scripted scripted("GetQueuedCompletionStatusEx",
                      {AddressOf(CompletionPort), AddressOf(lpCompletionPortEntries),
                       Unsigned32(ulCount), AddressOf(ulNumEntriesRemoved),
                       Unsigned32(dwMilliseconds), Unsigned32(static_cast<DWORD>(fAlertable))});
    const std::optional<Reply> &reply = scripted.reply;
    std::vector<OVERLAPPED_ENTRY> stored = reply && reply->entries
                                               ? *reply->entries
                                               : std::vector<OVERLAPPED_ENTRY>();
    // Cut down like the bytes in ReadFile, so the copy below stays within the caller's array.
    if (stored.size() > ulCount) {
        SharedLog().Violation("GetQueuedCompletionStatusEx: script stores more than ulCount");
        stored.resize(ulCount);
    }
    // The whole array must be lent, not just the part the script fills, because the system may use
    // all of it. Four entries of 32 bytes each, the size on 64-bit Windows, need 128 bytes.
    if (!SharedKernel32().LentCovers(lpCompletionPortEntries, ulCount * sizeof(OVERLAPPED_ENTRY))) {
        SharedLog().Violation("GetQueuedCompletionStatusEx: entries are not inside lent memory");
    } else {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            lpCompletionPortEntries[i] = stored[i];
        }
    }
    if (ulNumEntriesRemoved != nullptr) {
        scripted.call.atEntry = *ulNumEntriesRemoved;
        *ulNumEntriesRemoved = static_cast<ULONG>(stored.size());
    }
    // Without a script this returns at once with TRUE and no entries, whatever the timeout. A
    // timeout is scripted as result 0 with WAIT_TIMEOUT as the code.
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("PostQueuedCompletionStatus",
                      {AddressOf(CompletionPort), Unsigned32(dwNumberOfBytesTransferred),
                       dwCompletionKey, AddressOf(lpOverlapped)});
    // Nothing is queued, so a posted packet reaches GetQueuedCompletionStatusEx only if the test
    // scripts it there.
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    Scripted scripted("GetOverlappedResult", {AddressOf(hFile), AddressOf(lpOverlapped),
                                              AddressOf(lpNumberOfBytesTransferred),
                                              Unsigned32(static_cast<DWORD>(bWait))});
    const std::optional<Reply> &reply = scripted.reply;
    if (lpNumberOfBytesTransferred != nullptr) {
        scripted.call.atEntry = *lpNumberOfBytesTransferred;
        *lpNumberOfBytesTransferred = reply && reply->count ? *reply->count : 0;
    }
    // bWait is logged but never waited on. An operation still under way is scripted as result 0
    // with ERROR_IO_INCOMPLETE.
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("CancelIoEx", {AddressOf(hFile), AddressOf(lpOverlapped)});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags)
{
    Scripted scripted("SetFileCompletionNotificationModes", {AddressOf(FileHandle), Flags});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName)
{
    Scripted scripted("CreateEventA",
                      {AddressOf(lpEventAttributes), Unsigned32(static_cast<DWORD>(bManualReset)),
                       Unsigned32(static_cast<DWORD>(bInitialState)), AddressOf(lpName)});
    // The name is logged as an address, not copied, so a test can check whether it is null but not
    // read it from the entry.
    return AsHandle(scripted.Finish(scripted.ResultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    Scripted scripted("SetEvent", {AddressOf(hEvent)});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    Scripted scripted("ResetEvent", {AddressOf(hEvent)});
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    Scripted scripted("WaitForSingleObject", {AddressOf(hHandle), Unsigned32(dwMilliseconds)});
    // The default 0 is WAIT_OBJECT_0, so an unscripted wait succeeds at once even if no SetEvent
    // came before.
    return static_cast<DWORD>(scripted.Finish(scripted.ResultOr(0)));
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout)
{
    Scripted scripted("SetNamedPipeHandleState",
                      {AddressOf(hNamedPipe), AddressOf(lpMode), AddressOf(lpMaxCollectionCount),
                       AddressOf(lpCollectDataTimeout)});
    if (lpMode != nullptr) {
        // The mode is an input here, so atEntry holds the value the caller asked for and the log
        // keeps it after the caller's variable is gone.
        scripted.call.atEntry = *lpMode;
    }
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize,
                          LPDWORD lpBytesRead, LPDWORD lpTotalBytesAvail,
                          LPDWORD lpBytesLeftThisMessage)
{
    Scripted scripted("PeekNamedPipe",
                      {AddressOf(hNamedPipe), AddressOf(lpBuffer), Unsigned32(nBufferSize),
                       AddressOf(lpBytesRead), AddressOf(lpTotalBytesAvail),
                       AddressOf(lpBytesLeftThisMessage)});
    const std::optional<Reply> &reply = scripted.reply;
    std::vector<std::uint8_t> stored = reply && reply->bytes ? *reply->bytes
                                                             : std::vector<std::uint8_t>();
    if (stored.size() > nBufferSize) {
        SharedLog().Violation("PeekNamedPipe: script stores more bytes than the buffer holds");
        stored.resize(nBufferSize);
    }
    if (!stored.empty()) {
        // Checked only when there is something to copy, so a peek that merely asks for the counts
        // may pass a null buffer of size 0.
        if (!SharedKernel32().LentCovers(lpBuffer, nBufferSize)) {
            SharedLog().Violation("PeekNamedPipe: buffer is not inside lent memory");
        } else {
            std::memcpy(lpBuffer, stored.data(), stored.size());
        }
    }
    if (lpBytesRead != nullptr) {
        *lpBytesRead = static_cast<DWORD>(stored.size());
    }
    if (lpTotalBytesAvail != nullptr) {
        *lpTotalBytesAvail = reply && reply->totalAvailable ? *reply->totalAvailable : 0;
    }
    if (lpBytesLeftThisMessage != nullptr) {
        *lpBytesLeftThisMessage = reply && reply->leftInMessage ? *reply->leftInMessage : 0;
    }
    // Peeking takes nothing from the replies queued for ReadFile, so a test that wants the same
    // bytes read afterwards scripts them there as well.
    scripted.call.bytes = std::move(stored);
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

namespace {

// Serves both process id queries. The name picks the script queue as well as the log entry, so the
// client and server queries are scripted separately. The id comes from the reply's count field and
// is 0 when that is unset.
BOOL ProcessIdOf(const char *name, HANDLE pipe, PULONG processId)
{
    Scripted scripted(name, {AddressOf(pipe), AddressOf(processId)});
    const std::optional<Reply> &reply = scripted.reply;
    if (processId != nullptr) {
        *processId = reply && reply->count ? *reply->count : 0;
    }
    return AsBool(scripted.Finish(scripted.ResultOr(TRUE)));
}

}  // namespace

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId)
{
    return ProcessIdOf("GetNamedPipeClientProcessId", Pipe, ClientProcessId);
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId)
{
    return ProcessIdOf("GetNamedPipeServerProcessId", Pipe, ServerProcessId);
}

}  // extern "C"

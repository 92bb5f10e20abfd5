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

thread_local DWORD threadLastError = ERROR_SUCCESS;

std::string copyOf(LPCSTR text) { return text != nullptr ? std::string(text) : std::string(); }

std::u16string wideCopyOf(LPCWSTR text)
{
    std::u16string copy;
    for (const WCHAR *at = text; at != nullptr && *at != 0; ++at) {
        copy.push_back(static_cast<char16_t>(*at));
    }
    return copy;
}

HANDLE asHandle(std::uint64_t bits)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(bits));
}

BOOL asBool(std::uint64_t bits) { return static_cast<BOOL>(static_cast<std::uint32_t>(bits)); }

// What every scripted double does around its own work: takes the next reply
// scripted for its name, and once the work is done records the call with its
// result and leaves the reply's last-error code, if any, for the caller.
class Scripted {
public:
    Scripted(const char *name, std::vector<std::uint64_t> args)
        : reply(kernel32().next(name)), call(name, std::move(args))
    {
    }

    // The scripted result, else the double's own.
    std::uint64_t resultOr(std::uint64_t fallback) const
    {
        return reply && reply->result ? *reply->result : fallback;
    }

    std::uint64_t finish(std::uint64_t result)
    {
        call.result = result;
        sharedLog().record(std::move(call));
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
bool checkTransferBuffer(const char *name, const void *buffer, DWORD count,
                         LPOVERLAPPED overlapped = nullptr)
{
    if (overlapped != nullptr) {
        if (!kernel32().lentCovers(buffer, count)) {
            sharedLog().violation(std::string(name) + ": buffer is not inside lent memory");
            return false;
        }
        if (!kernel32().lentCovers(overlapped, sizeof(OVERLAPPED))) {
            sharedLog().violation(std::string(name) + ": record is not inside lent memory");
            return false;
        }
        return true;
    }
    std::optional<std::size_t> size = kernel32().blockSize(buffer);
    if (!size) {
        sharedLog().violation(std::string(name) + ": buffer is not a live local block");
        return false;
    }
    if (*size < count) {
        sharedLog().violation(std::string(name) + ": count " + std::to_string(count) +
                              " exceeds the buffer's " + std::to_string(*size) + " bytes");
        return false;
    }
    return true;
}

} // namespace

Reply &Kernel32::on(const std::string &name)
{
    std::lock_guard<SpinLock> guard(lock_);
    std::deque<Reply> &queue = scripts_[name];
    queue.emplace_back();
    return queue.back();
}

std::optional<Reply> Kernel32::next(const std::string &name)
{
    std::lock_guard<SpinLock> guard(lock_);
    auto found = scripts_.find(name);
    if (found == scripts_.end() || found->second.empty()) {
        return std::nullopt;
    }
    Reply reply = found->second.front();
    found->second.pop_front();
    return reply;
}

void Kernel32::reset()
{
    std::lock_guard<SpinLock> guard(lock_);
    scripts_.clear();
    for (const auto &block : blocks_) {
        std::free(const_cast<void *>(block.first));
    }
    blocks_.clear();
    lent_.clear();
    threadLastError = ERROR_SUCCESS;
}

void Kernel32::lendMemory(const void *start, std::size_t size)
{
    std::lock_guard<SpinLock> guard(lock_);
    lent_[start] = size;
}

bool Kernel32::lentCovers(const void *start, std::size_t size) const
{
    std::lock_guard<SpinLock> guard(lock_);
    auto at = reinterpret_cast<std::uintptr_t>(start);
    for (const auto &region : lent_) {
        auto first = reinterpret_cast<std::uintptr_t>(region.first);
        if (at >= first && at - first <= region.second && size <= region.second - (at - first)) {
            return true;
        }
    }
    return false;
}

DWORD Kernel32::lastError() const { return threadLastError; }

void Kernel32::primeLastError(DWORD code) { threadLastError = code; }

std::size_t Kernel32::liveBlocks() const
{
    std::lock_guard<SpinLock> guard(lock_);
    return blocks_.size();
}

void *Kernel32::allocate(std::size_t size, std::size_t actualSize)
{
    std::size_t blockSize = actualSize > size ? actualSize : size;
    // calloc(0) may give null; a zero-byte block is still a block.
    void *block = std::calloc(blockSize > 0 ? blockSize : 1, 1);
    if (block != nullptr) {
        std::lock_guard<SpinLock> guard(lock_);
        blocks_[block] = blockSize;
    }
    return block;
}

bool Kernel32::release(void *block)
{
    std::size_t size = 0;
    {
        std::lock_guard<SpinLock> guard(lock_);
        auto found = blocks_.find(block);
        if (found == blocks_.end()) {
            return false;
        }
        size = found->second;
        blocks_.erase(found);
    }
    std::memset(block, kFreedPoison, size);
    std::free(block);
    return true;
}

std::optional<std::size_t> Kernel32::blockSize(const void *block) const
{
    std::lock_guard<SpinLock> guard(lock_);
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        return std::nullopt;
    }
    return found->second;
}

Kernel32 &kernel32()
{
    static Kernel32 fake;
    return fake;
}

} // namespace ostrel::fake

using ostrel::fake::addressOf;
using ostrel::fake::asBool;
using ostrel::fake::asHandle;
using ostrel::fake::Call;
using ostrel::fake::kernel32;
using ostrel::fake::Reply;
using ostrel::fake::Scripted;
using ostrel::fake::sharedLog;
using ostrel::fake::signed32;
using ostrel::fake::unsigned32;

extern "C" {

HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    Scripted scripted("CreateNamedPipeA",
                      {addressOf(lpName), unsigned32(dwOpenMode), unsigned32(dwPipeMode),
                       unsigned32(nMaxInstances), unsigned32(nOutBufferSize),
                       unsigned32(nInBufferSize), unsigned32(nDefaultTimeOut),
                       addressOf(lpSecurityAttributes)});
    scripted.call.text = ostrel::fake::copyOf(lpName);
    return asHandle(scripted.finish(scripted.resultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("ConnectNamedPipe", {addressOf(hNamedPipe), addressOf(lpOverlapped)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    Scripted scripted("DisconnectNamedPipe", {addressOf(hNamedPipe)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    Scripted scripted("WaitNamedPipeA", {addressOf(lpNamedPipeName), unsigned32(nTimeOut)});
    scripted.call.text = ostrel::fake::copyOf(lpNamedPipeName);
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    Scripted scripted("CreateFileA",
                      {addressOf(lpFileName), unsigned32(dwDesiredAccess), unsigned32(dwShareMode),
                       addressOf(lpSecurityAttributes), unsigned32(dwCreationDisposition),
                       unsigned32(dwFlagsAndAttributes), addressOf(hTemplateFile)});
    scripted.call.text = ostrel::fake::copyOf(lpFileName);
    return asHandle(scripted.finish(scripted.resultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("ReadFile",
                      {addressOf(hFile), addressOf(lpBuffer), unsigned32(nNumberOfBytesToRead),
                       addressOf(lpNumberOfBytesRead), addressOf(lpOverlapped)});
    const std::optional<Reply> &reply = scripted.reply;
    bool bufferOk = ostrel::fake::checkTransferBuffer("ReadFile", lpBuffer, nNumberOfBytesToRead,
                                                      lpOverlapped);
    if (lpNumberOfBytesRead != nullptr) {
        scripted.call.atEntry = *lpNumberOfBytesRead;
    }
    std::vector<std::uint8_t> stored = reply && reply->bytes ? *reply->bytes
                                                             : std::vector<std::uint8_t>();
    if (stored.size() > nNumberOfBytesToRead) {
        sharedLog().violation("ReadFile: script stores more bytes than were asked for");
        stored.resize(nNumberOfBytesToRead);
    }
    if (bufferOk && !stored.empty()) {
        std::memcpy(lpBuffer, stored.data(), stored.size());
    }
    DWORD count = reply && reply->count ? *reply->count : static_cast<DWORD>(stored.size());
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = count;
    }
    scripted.call.bytes = std::move(stored);
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("WriteFile",
                      {addressOf(hFile), addressOf(lpBuffer), unsigned32(nNumberOfBytesToWrite),
                       addressOf(lpNumberOfBytesWritten), addressOf(lpOverlapped)});
    const std::optional<Reply> &reply = scripted.reply;
    std::uint64_t result = scripted.resultOr(TRUE);
    if (ostrel::fake::checkTransferBuffer("WriteFile", lpBuffer, nNumberOfBytesToWrite,
                                          lpOverlapped)) {
        const auto *source = static_cast<const std::uint8_t *>(lpBuffer);
        scripted.call.bytes.assign(source, source + nNumberOfBytesToWrite);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        scripted.call.atEntry = *lpNumberOfBytesWritten;
        DWORD written = result != 0 ? nNumberOfBytesToWrite : 0;
        *lpNumberOfBytesWritten = reply && reply->count ? *reply->count : written;
    }
    return asBool(scripted.finish(result));
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    Scripted scripted("FlushFileBuffers", {addressOf(hFile)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    Scripted scripted("CloseHandle", {addressOf(hObject)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

DWORD WINAPI GetLastError(void)
{
    Call call("GetLastError", {});
    call.result = unsigned32(ostrel::fake::threadLastError);
    sharedLog().record(std::move(call));
    return ostrel::fake::threadLastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    sharedLog().record(Call("SetLastError", {unsigned32(dwErrCode)}));
    ostrel::fake::threadLastError = dwErrCode;
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    Scripted scripted("LocalAlloc", {unsigned32(uFlags), uBytes});
    const std::optional<Reply> &reply = scripted.reply;
    if ((uFlags & ~LMEM_ZEROINIT) != 0) {
        sharedLog().violation("LocalAlloc: only fixed, zero-filled blocks are served");
    }
    void *block = nullptr;
    if (reply && reply->result) {
        block = asHandle(*reply->result);
    } else {
        block = kernel32().allocate(uBytes, reply && reply->actualSize ? *reply->actualSize : 0);
        if (block == nullptr) {
            ostrel::fake::threadLastError = 8; // ERROR_NOT_ENOUGH_MEMORY
        }
    }
    scripted.finish(addressOf(block));
    return block;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem)
{
    Scripted scripted("LocalSize", {addressOf(hMem)});
    std::optional<std::size_t> size = kernel32().blockSize(hMem);
    if (!size) {
        sharedLog().violation("LocalSize: not a live local block");
    }
    return static_cast<SIZE_T>(scripted.finish(scripted.resultOr(size.value_or(0))));
}

// Leaves the last-error code alone, as the library relies on.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    Call call("LocalFree", {addressOf(hMem)});
    HLOCAL result = nullptr;
    if (hMem != nullptr && !kernel32().release(hMem)) {
        sharedLog().violation("LocalFree: not a live local block (freed twice, or never allocated)");
        result = hMem;
    }
    call.result = addressOf(result);
    sharedLog().record(std::move(call));
    return result;
}

int WINAPI lstrlenA(LPCSTR lpString)
{
    Call call("lstrlenA", {addressOf(lpString)});
    call.text = ostrel::fake::copyOf(lpString);
    int length = static_cast<int>(call.text.size());
    call.result = signed32(length);
    sharedLog().record(std::move(call));
    return length;
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    Scripted scripted("FormatMessageA",
                      {unsigned32(dwFlags), addressOf(lpSource), unsigned32(dwMessageId),
                       unsigned32(dwLanguageId), addressOf(lpBuffer), unsigned32(nSize),
                       addressOf(Arguments)});
    const std::optional<Reply> &reply = scripted.reply;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really the address of
    // the caller's text pointer.
    LPSTR *textPointer = reinterpret_cast<LPSTR *>(lpBuffer);
    bool allocates = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (!allocates || textPointer == nullptr) {
        sharedLog().violation("FormatMessageA: only FORMAT_MESSAGE_ALLOCATE_BUFFER is served");
    } else {
        scripted.call.atEntry = addressOf(*textPointer);
    }
    DWORD stored = 0;
    if (reply && reply->text && allocates && textPointer != nullptr) {
        const std::string &text = *reply->text;
        auto *block = static_cast<char *>(kernel32().allocate(text.size() + 1, 0));
        std::memcpy(block, text.c_str(), text.size() + 1);
        *textPointer = block;
        scripted.call.text = text;
        stored = static_cast<DWORD>(text.size());
    } else if (!reply || !reply->lastError) {
        // No text scripted: the system has no message for the code.
        ostrel::fake::threadLastError = 317; // ERROR_MR_MID_NOT_FOUND
    }
    return static_cast<DWORD>(scripted.finish(scripted.resultOr(stored)));
}

// A real bounded formatter: writes at most cchDest characters, the NUL
// included, and always ends with a NUL. It also notes the %d and %s values it
// was given, which is all that the library formats.
HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...)
{
    Call call("StringCchPrintfA", {addressOf(pszDest), cchDest, addressOf(pszFormat)});
    call.format = ostrel::fake::copyOf(pszFormat);

    va_list arguments;
    va_start(arguments, pszFormat);
    va_list noted;
    va_copy(noted, arguments);
    for (const char *at = pszFormat; at != nullptr && *at != '\0'; ++at) {
        if (*at != '%') {
            continue;
        }
        ++at;
        if (*at == 'd') {
            call.args.push_back(signed32(va_arg(noted, int)));
        } else if (*at == 's') {
            const char *insert = va_arg(noted, const char *);
            call.args.push_back(addressOf(insert));
            call.inserts.push_back(ostrel::fake::copyOf(insert));
        } else if (*at != '%') {
            sharedLog().violation("StringCchPrintfA: the double notes only %d and %s");
            break;
        }
    }
    va_end(noted);

    HRESULT status = S_OK;
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        status = STRSAFE_E_INVALID_PARAMETER;
    } else {
        std::optional<std::size_t> blockSize = kernel32().blockSize(pszDest);
        if (blockSize && cchDest > *blockSize) {
            sharedLog().violation("StringCchPrintfA: capacity beyond the block's size");
        }
        int needed = std::vsnprintf(pszDest, cchDest, pszFormat, arguments);
        if (needed < 0) {
            pszDest[0] = '\0';
            status = STRSAFE_E_INVALID_PARAMETER;
        } else if (static_cast<std::size_t>(needed) >= cchDest) {
            status = STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        call.text = pszDest;
    }
    va_end(arguments);

    call.result = signed32(status);
    sharedLog().record(std::move(call));
    return status;
}

// The overlapped calls, events and ports. Each answers its script, else a
// plain success; none keeps state beyond the log.

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    Scripted scripted("CreateNamedPipeW",
                      {addressOf(lpName), unsigned32(dwOpenMode), unsigned32(dwPipeMode),
                       unsigned32(nMaxInstances), unsigned32(nOutBufferSize),
                       unsigned32(nInBufferSize), unsigned32(nDefaultTimeOut),
                       addressOf(lpSecurityAttributes)});
    scripted.call.wideText = ostrel::fake::wideCopyOf(lpName);
    return asHandle(scripted.finish(scripted.resultOr(ostrel::fake::kDefaultHandle)));
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    Scripted scripted("CreateFileW",
                      {addressOf(lpFileName), unsigned32(dwDesiredAccess), unsigned32(dwShareMode),
                       addressOf(lpSecurityAttributes), unsigned32(dwCreationDisposition),
                       unsigned32(dwFlagsAndAttributes), addressOf(hTemplateFile)});
    scripted.call.wideText = ostrel::fake::wideCopyOf(lpFileName);
    return asHandle(scripted.finish(scripted.resultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    Scripted scripted("WaitNamedPipeW", {addressOf(lpNamedPipeName), unsigned32(nTimeOut)});
    scripted.call.wideText = ostrel::fake::wideCopyOf(lpNamedPipeName);
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                     ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads)
{
    Scripted scripted("CreateIoCompletionPort",
                      {addressOf(FileHandle), addressOf(ExistingCompletionPort), CompletionKey,
                       unsigned32(NumberOfConcurrentThreads)});
    return asHandle(scripted.finish(scripted.resultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE CompletionPort,
                                        LPOVERLAPPED_ENTRY lpCompletionPortEntries, ULONG ulCount,
                                        PULONG ulNumEntriesRemoved, DWORD dwMilliseconds,
                                        BOOL fAlertable)
{
    Scripted scripted("GetQueuedCompletionStatusEx",
                      {addressOf(CompletionPort), addressOf(lpCompletionPortEntries),
                       unsigned32(ulCount), addressOf(ulNumEntriesRemoved),
                       unsigned32(dwMilliseconds), unsigned32(static_cast<DWORD>(fAlertable))});
    const std::optional<Reply> &reply = scripted.reply;
    std::vector<OVERLAPPED_ENTRY> stored =
        reply && reply->entries ? *reply->entries : std::vector<OVERLAPPED_ENTRY>();
    if (stored.size() > ulCount) {
        sharedLog().violation("GetQueuedCompletionStatusEx: script stores more than ulCount");
        stored.resize(ulCount);
    }
    if (!kernel32().lentCovers(lpCompletionPortEntries, ulCount * sizeof(OVERLAPPED_ENTRY))) {
        sharedLog().violation("GetQueuedCompletionStatusEx: entries are not inside lent memory");
    } else {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            lpCompletionPortEntries[i] = stored[i];
        }
    }
    if (ulNumEntriesRemoved != nullptr) {
        scripted.call.atEntry = *ulNumEntriesRemoved;
        *ulNumEntriesRemoved = static_cast<ULONG>(stored.size());
    }
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("PostQueuedCompletionStatus",
                      {addressOf(CompletionPort), unsigned32(dwNumberOfBytesTransferred),
                       dwCompletionKey, addressOf(lpOverlapped)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    Scripted scripted("GetOverlappedResult",
                      {addressOf(hFile), addressOf(lpOverlapped),
                       addressOf(lpNumberOfBytesTransferred),
                       unsigned32(static_cast<DWORD>(bWait))});
    const std::optional<Reply> &reply = scripted.reply;
    if (lpNumberOfBytesTransferred != nullptr) {
        scripted.call.atEntry = *lpNumberOfBytesTransferred;
        *lpNumberOfBytesTransferred = reply && reply->count ? *reply->count : 0;
    }
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    Scripted scripted("CancelIoEx", {addressOf(hFile), addressOf(lpOverlapped)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags)
{
    Scripted scripted("SetFileCompletionNotificationModes", {addressOf(FileHandle), Flags});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName)
{
    Scripted scripted("CreateEventA",
                      {addressOf(lpEventAttributes), unsigned32(static_cast<DWORD>(bManualReset)),
                       unsigned32(static_cast<DWORD>(bInitialState)), addressOf(lpName)});
    return asHandle(scripted.finish(scripted.resultOr(ostrel::fake::kDefaultHandle)));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    Scripted scripted("SetEvent", {addressOf(hEvent)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    Scripted scripted("ResetEvent", {addressOf(hEvent)});
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    Scripted scripted("WaitForSingleObject", {addressOf(hHandle), unsigned32(dwMilliseconds)});
    return static_cast<DWORD>(scripted.finish(scripted.resultOr(0)));
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode,
                                    LPDWORD lpMaxCollectionCount, LPDWORD lpCollectDataTimeout)
{
    Scripted scripted("SetNamedPipeHandleState",
                      {addressOf(hNamedPipe), addressOf(lpMode), addressOf(lpMaxCollectionCount),
                       addressOf(lpCollectDataTimeout)});
    if (lpMode != nullptr) {
        scripted.call.atEntry = *lpMode;
    }
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize,
                          LPDWORD lpBytesRead, LPDWORD lpTotalBytesAvail,
                          LPDWORD lpBytesLeftThisMessage)
{
    Scripted scripted("PeekNamedPipe",
                      {addressOf(hNamedPipe), addressOf(lpBuffer), unsigned32(nBufferSize),
                       addressOf(lpBytesRead), addressOf(lpTotalBytesAvail),
                       addressOf(lpBytesLeftThisMessage)});
    const std::optional<Reply> &reply = scripted.reply;
    std::vector<std::uint8_t> stored = reply && reply->bytes ? *reply->bytes
                                                             : std::vector<std::uint8_t>();
    if (stored.size() > nBufferSize) {
        sharedLog().violation("PeekNamedPipe: script stores more bytes than the buffer holds");
        stored.resize(nBufferSize);
    }
    if (!stored.empty()) {
        if (!kernel32().lentCovers(lpBuffer, nBufferSize)) {
            sharedLog().violation("PeekNamedPipe: buffer is not inside lent memory");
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
    scripted.call.bytes = std::move(stored);
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

namespace {

BOOL processIdOf(const char *name, HANDLE pipe, PULONG processId)
{
    Scripted scripted(name, {addressOf(pipe), addressOf(processId)});
    const std::optional<Reply> &reply = scripted.reply;
    if (processId != nullptr) {
        *processId = reply && reply->count ? *reply->count : 0;
    }
    return asBool(scripted.finish(scripted.resultOr(TRUE)));
}

} // namespace

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId)
{
    return processIdOf("GetNamedPipeClientProcessId", Pipe, ClientProcessId);
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId)
{
    return processIdOf("GetNamedPipeServerProcessId", Pipe, ServerProcessId);
}

} // extern "C"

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

void applyLastError(const std::optional<Reply> &reply)
{
    if (reply && reply->lastError) {
        threadLastError = *reply->lastError;
    }
}

std::uint64_t resultOr(const std::optional<Reply> &reply, std::uint64_t fallback)
{
    return reply && reply->result ? *reply->result : fallback;
}

HANDLE asHandle(std::uint64_t bits)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(bits));
}

BOOL asBool(std::uint64_t bits) { return static_cast<BOOL>(static_cast<std::uint32_t>(bits)); }

// The one-handle calls share their shape: record, answer, default success.
BOOL handleCall(const char *name, HANDLE handle)
{
    std::optional<Reply> reply = kernel32().next(name);
    Call call(name, {addressOf(handle)});
    call.result = resultOr(reply, TRUE);
    sharedLog().record(std::move(call));
    applyLastError(reply);
    return asBool(resultOr(reply, TRUE));
}

// A buffer handed to ReadFile or WriteFile must be a live block that holds
// the whole count; the library has no other buffers.
bool checkTransferBuffer(const char *name, const void *buffer, DWORD count)
{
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
    threadLastError = ERROR_SUCCESS;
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
using ostrel::fake::sharedLog;
using ostrel::fake::signed32;
using ostrel::fake::unsigned32;

extern "C" {

HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    std::optional<Reply> reply = kernel32().next("CreateNamedPipeA");
    Call call("CreateNamedPipeA",
              {addressOf(lpName), unsigned32(dwOpenMode), unsigned32(dwPipeMode),
               unsigned32(nMaxInstances), unsigned32(nOutBufferSize), unsigned32(nInBufferSize),
               unsigned32(nDefaultTimeOut), addressOf(lpSecurityAttributes)});
    call.text = ostrel::fake::copyOf(lpName);
    call.result = ostrel::fake::resultOr(reply, ostrel::fake::kDefaultHandle);
    std::uint64_t result = call.result;
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return asHandle(result);
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    std::optional<Reply> reply = kernel32().next("ConnectNamedPipe");
    Call call("ConnectNamedPipe", {addressOf(hNamedPipe), addressOf(lpOverlapped)});
    call.result = ostrel::fake::resultOr(reply, TRUE);
    std::uint64_t result = call.result;
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return asBool(result);
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    return ostrel::fake::handleCall("DisconnectNamedPipe", hNamedPipe);
}

BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::optional<Reply> reply = kernel32().next("WaitNamedPipeA");
    Call call("WaitNamedPipeA", {addressOf(lpNamedPipeName), unsigned32(nTimeOut)});
    call.text = ostrel::fake::copyOf(lpNamedPipeName);
    call.result = ostrel::fake::resultOr(reply, TRUE);
    std::uint64_t result = call.result;
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return asBool(result);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    std::optional<Reply> reply = kernel32().next("CreateFileA");
    Call call("CreateFileA",
              {addressOf(lpFileName), unsigned32(dwDesiredAccess), unsigned32(dwShareMode),
               addressOf(lpSecurityAttributes), unsigned32(dwCreationDisposition),
               unsigned32(dwFlagsAndAttributes), addressOf(hTemplateFile)});
    call.text = ostrel::fake::copyOf(lpFileName);
    call.result = ostrel::fake::resultOr(reply, ostrel::fake::kDefaultHandle);
    std::uint64_t result = call.result;
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return asHandle(result);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    std::optional<Reply> reply = kernel32().next("ReadFile");
    Call call("ReadFile", {addressOf(hFile), addressOf(lpBuffer), unsigned32(nNumberOfBytesToRead),
                           addressOf(lpNumberOfBytesRead), addressOf(lpOverlapped)});
    call.result = ostrel::fake::resultOr(reply, TRUE);
    bool bufferOk = ostrel::fake::checkTransferBuffer("ReadFile", lpBuffer, nNumberOfBytesToRead);
    if (lpNumberOfBytesRead != nullptr) {
        call.atEntry = *lpNumberOfBytesRead;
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
    call.bytes = std::move(stored);
    std::uint64_t result = call.result;
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return asBool(result);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    std::optional<Reply> reply = kernel32().next("WriteFile");
    Call call("WriteFile",
              {addressOf(hFile), addressOf(lpBuffer), unsigned32(nNumberOfBytesToWrite),
               addressOf(lpNumberOfBytesWritten), addressOf(lpOverlapped)});
    call.result = ostrel::fake::resultOr(reply, TRUE);
    if (ostrel::fake::checkTransferBuffer("WriteFile", lpBuffer, nNumberOfBytesToWrite)) {
        const auto *source = static_cast<const std::uint8_t *>(lpBuffer);
        call.bytes.assign(source, source + nNumberOfBytesToWrite);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        call.atEntry = *lpNumberOfBytesWritten;
        DWORD written = call.result != 0 ? nNumberOfBytesToWrite : 0;
        *lpNumberOfBytesWritten = reply && reply->count ? *reply->count : written;
    }
    std::uint64_t result = call.result;
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return asBool(result);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    return ostrel::fake::handleCall("FlushFileBuffers", hFile);
}

BOOL WINAPI CloseHandle(HANDLE hObject) { return ostrel::fake::handleCall("CloseHandle", hObject); }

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
    std::optional<Reply> reply = kernel32().next("LocalAlloc");
    Call call("LocalAlloc", {unsigned32(uFlags), uBytes});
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
    call.result = addressOf(block);
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return block;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem)
{
    std::optional<Reply> reply = kernel32().next("LocalSize");
    Call call("LocalSize", {addressOf(hMem)});
    std::optional<std::size_t> size = kernel32().blockSize(hMem);
    if (!size) {
        sharedLog().violation("LocalSize: not a live local block");
    }
    call.result = ostrel::fake::resultOr(reply, size.value_or(0));
    SIZE_T result = static_cast<SIZE_T>(call.result);
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return result;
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
    std::optional<Reply> reply = kernel32().next("FormatMessageA");
    Call call("FormatMessageA",
              {unsigned32(dwFlags), addressOf(lpSource), unsigned32(dwMessageId),
               unsigned32(dwLanguageId), addressOf(lpBuffer), unsigned32(nSize),
               addressOf(Arguments)});
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really the address of
    // the caller's text pointer.
    LPSTR *textPointer = reinterpret_cast<LPSTR *>(lpBuffer);
    bool allocates = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (!allocates || textPointer == nullptr) {
        sharedLog().violation("FormatMessageA: only FORMAT_MESSAGE_ALLOCATE_BUFFER is served");
    } else {
        call.atEntry = addressOf(*textPointer);
    }
    DWORD stored = 0;
    if (reply && reply->text && allocates && textPointer != nullptr) {
        const std::string &text = *reply->text;
        auto *block = static_cast<char *>(kernel32().allocate(text.size() + 1, 0));
        std::memcpy(block, text.c_str(), text.size() + 1);
        *textPointer = block;
        call.text = text;
        stored = static_cast<DWORD>(text.size());
    } else if (!reply || !reply->lastError) {
        // No text scripted: the system has no message for the code.
        ostrel::fake::threadLastError = 317; // ERROR_MR_MID_NOT_FOUND
    }
    call.result = ostrel::fake::resultOr(reply, stored);
    DWORD result = static_cast<DWORD>(call.result);
    sharedLog().record(std::move(call));
    ostrel::fake::applyLastError(reply);
    return result;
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

} // extern "C"

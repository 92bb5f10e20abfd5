/*
 * Native methods of pipe.Overlapped: overlapped I/O, completion ports and
 * events. Each function wraps one kernel32 call.
 *
 * Conversions at the boundary:
 *   handle value   jint -> HANDLE by sign extension, HANDLE -> jint keeps the low 32 bits;
 *   key, posted    jlong -> ULONG_PTR or pointer with the same 64 bits;
 *   native memory  a direct ByteBuffer, an offset (and a length) -> the address of that
 *                  region, which must lie inside the buffer's capacity; a record's
 *                  address must be aligned as the record is;
 *   name           the string's UTF-16 characters, copied and ended with a NUL;
 *   other jint     passed as a DWORD with the same 32 bits;
 *   BOOL           returned to Java unchanged.
 * Failures leave their reason in the thread's last-error code; nothing here throws.
 * Arguments that would crash the VM or hand Windows memory the caller does not
 * own are refused with ERROR_INVALID_PARAMETER before any system call.
 *
 * The system writes a record, and a read's data, when the operation completes,
 * after these functions have returned: the memory is the caller's, in direct
 * buffers it keeps alive until it has reaped the completion (pipe/Overlapped.java).
 * Nothing here holds on to a buffer or its address.
 */
#include <windows.h>

#include <cstddef>
#include <new>

#include <jni.h>

#include "pipe_Overlapped.h"

// The layouts pipe.Overlapped describes to its callers are the system's.
static_assert(sizeof(OVERLAPPED) == pipe_Overlapped_OVERLAPPED_SIZE, "OVERLAPPED's size");
static_assert(offsetof(OVERLAPPED, Internal) == pipe_Overlapped_OVERLAPPED_INTERNAL, "Internal");
static_assert(offsetof(OVERLAPPED, InternalHigh) == pipe_Overlapped_OVERLAPPED_INTERNAL_HIGH,
              "InternalHigh");
static_assert(offsetof(OVERLAPPED, Offset) == pipe_Overlapped_OVERLAPPED_OFFSET, "Offset");
static_assert(offsetof(OVERLAPPED, OffsetHigh) == pipe_Overlapped_OVERLAPPED_OFFSET_HIGH,
              "OffsetHigh");
static_assert(offsetof(OVERLAPPED, hEvent) == pipe_Overlapped_OVERLAPPED_EVENT, "hEvent");
static_assert(sizeof(OVERLAPPED_ENTRY) == pipe_Overlapped_OVERLAPPED_ENTRY_SIZE,
              "OVERLAPPED_ENTRY's size");
static_assert(offsetof(OVERLAPPED_ENTRY, lpCompletionKey) == pipe_Overlapped_ENTRY_COMPLETION_KEY,
              "lpCompletionKey");
static_assert(offsetof(OVERLAPPED_ENTRY, lpOverlapped) == pipe_Overlapped_ENTRY_OVERLAPPED,
              "lpOverlapped");
static_assert(offsetof(OVERLAPPED_ENTRY, Internal) == pipe_Overlapped_ENTRY_INTERNAL, "Internal");
static_assert(offsetof(OVERLAPPED_ENTRY, dwNumberOfBytesTransferred) ==
                  pipe_Overlapped_ENTRY_BYTES_TRANSFERRED,
              "dwNumberOfBytesTransferred");

namespace {

/*
 * The address of bytes [offset, offset + length) of a direct buffer, or NULL
 * when the buffer is null, not direct, or the region does not lie inside its
 * capacity. The sum is taken in 64 bits, so no int overflows.
 */
char *
DirectRegion(JNIEnv *env, jobject buffer, jint offset, jlong length)
{
    if (buffer == NULL || offset < 0 || length < 0) {
        return NULL;
    }
    char *base = (char *)env->GetDirectBufferAddress(buffer);
    if (base == NULL) {
        return NULL;
    }
    jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (capacity < 0 || (jlong)offset + length > capacity) {
        return NULL;
    }
    return base + offset;
}

/* A region that must hold a record of `size` bytes aligned to `alignment`. */
char *
RecordRegion(JNIEnv *env, jobject buffer, jint offset, jlong size, size_t alignment)
{
    char *record = DirectRegion(env, buffer, offset, size);
    if (record == NULL || (ULONG_PTR)record % alignment != 0) {
        return NULL;
    }
    return record;
}

LPOVERLAPPED
OverlappedRecord(JNIEnv *env, jobject buffer, jint offset)
{
    return (LPOVERLAPPED)RecordRegion(env, buffer, offset, sizeof(OVERLAPPED), alignof(OVERLAPPED));
}

/* Whether a data region shares a byte with a record: the system would write one over the other. */
bool
Overlaps(const char *data, jint length, LPOVERLAPPED record)
{
    // As numbers: the two may lie in different buffers, which pointers do not compare.
    ULONG_PTR dataStart = (ULONG_PTR)data;
    ULONG_PTR recordStart = (ULONG_PTR)record;
    return dataStart < recordStart + sizeof(OVERLAPPED) &&
           recordStart < dataStart + (ULONG_PTR)length;
}

/*
 * The UTF-16 characters of a Java string, copied and ended with a NUL, in a
 * block the caller frees with delete[]; NULL when the string is null or holds a
 * U+0000, which would end the name early, with ERROR_INVALID_PARAMETER, or when
 * no memory is left, with ERROR_NOT_ENOUGH_MEMORY.
 */
WCHAR *
WideName(JNIEnv *env, jstring name)
{
    if (name == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    jsize length = env->GetStringLength(name);
    WCHAR *wide = new (std::nothrow) WCHAR[(size_t)length + 1];
    if (wide == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    env->GetStringRegion(name, 0, length, (jchar *)wide);
    wide[length] = 0;
    for (jsize i = 0; i < length; ++i) {
        if (wide[i] == 0) {
            delete[] wide;
            SetLastError(ERROR_INVALID_PARAMETER);
            return NULL;
        }
    }
    return wide;
}

}  // namespace

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_CreateIoCompletionPort(JNIEnv *, jclass, jint fileHandle,
                                            jint existingCompletionPort, jlong completionKey,
                                            jint numberOfConcurrentThreads)
{
    HANDLE FileHandle = (HANDLE)(LONG_PTR)fileHandle;
    HANDLE ExistingCompletionPort = (HANDLE)(LONG_PTR)existingCompletionPort;
    HANDLE port = CreateIoCompletionPort(FileHandle, ExistingCompletionPort,
                                         (ULONG_PTR)completionKey,
                                         (DWORD)numberOfConcurrentThreads);
    return (jint)(LONG_PTR)port;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_GetQueuedCompletionStatusEx(JNIEnv *env, jclass, jint completionPort,
                                                 jobject entries, jint offset, jint count,
                                                 jint milliseconds)
{
    ULONG numEntriesRemoved = 0;
    HANDLE CompletionPort = (HANDLE)(LONG_PTR)completionPort;
    // A count of 0 takes nothing, yet Wine then reports an entry taken: refused.
    LPOVERLAPPED_ENTRY lpCompletionPortEntries =
        count < 1 ? NULL
                  : (LPOVERLAPPED_ENTRY)RecordRegion(env, entries, offset,
                                                     (jlong)count * (jlong)sizeof(OVERLAPPED_ENTRY),
                                                     alignof(OVERLAPPED_ENTRY));
    if (lpCompletionPortEntries == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    BOOL dequeued = GetQueuedCompletionStatusEx(CompletionPort, lpCompletionPortEntries,
                                                (ULONG)count, &numEntriesRemoved,
                                                (DWORD)milliseconds, FALSE);
    if (!dequeued) {
        return -1;
    }
    return (jint)numEntriesRemoved;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_PostQueuedCompletionStatus(JNIEnv *, jclass, jint completionPort,
                                                jint numberOfBytesTransferred, jlong completionKey,
                                                jlong overlapped)
{
    HANDLE CompletionPort = (HANDLE)(LONG_PTR)completionPort;
    // Handed on in the entry, never used as an address by the system.
    LPOVERLAPPED lpOverlapped = (LPOVERLAPPED)(ULONG_PTR)overlapped;
    return (jint)PostQueuedCompletionStatus(CompletionPort, (DWORD)numberOfBytesTransferred,
                                            (ULONG_PTR)completionKey, lpOverlapped);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_ReadFile(JNIEnv *env, jclass, jint handle, jobject buffer, jint offset,
                              jint length, jobject overlapped, jint overlappedOffset)
{
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    char *lpBuffer = DirectRegion(env, buffer, offset, length);
    LPOVERLAPPED lpOverlapped = OverlappedRecord(env, overlapped, overlappedOffset);
    if (lpBuffer == NULL || lpOverlapped == NULL || Overlaps(lpBuffer, length, lpOverlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // No count pointer: the count of an overlapped read comes with its completion.
    return (jint)ReadFile(hFile, lpBuffer, (DWORD)length, NULL, lpOverlapped);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_WriteFile(JNIEnv *env, jclass, jint handle, jobject buffer, jint offset,
                               jint length, jobject overlapped, jint overlappedOffset)
{
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    char *lpBuffer = DirectRegion(env, buffer, offset, length);
    LPOVERLAPPED lpOverlapped = OverlappedRecord(env, overlapped, overlappedOffset);
    if (lpBuffer == NULL || lpOverlapped == NULL || Overlaps(lpBuffer, length, lpOverlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (jint)WriteFile(hFile, lpBuffer, (DWORD)length, NULL, lpOverlapped);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_ConnectNamedPipe(JNIEnv *env, jclass, jint handle, jobject overlapped,
                                      jint overlappedOffset)
{
    HANDLE hNamedPipe = (HANDLE)(LONG_PTR)handle;
    LPOVERLAPPED lpOverlapped = OverlappedRecord(env, overlapped, overlappedOffset);
    if (lpOverlapped == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (jint)ConnectNamedPipe(hNamedPipe, lpOverlapped);
}

/*
 * A message read that fills its region fails with ERROR_MORE_DATA: the region
 * then holds the message's first bytes, so -1 loses no count.
 */
JNIEXPORT jint JNICALL
Java_pipe_Overlapped_GetOverlappedResult(JNIEnv *env, jclass, jint handle, jobject overlapped,
                                         jint overlappedOffset, jboolean wait)
{
    DWORD numberOfBytesTransferred = 0;
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    LPOVERLAPPED lpOverlapped = OverlappedRecord(env, overlapped, overlappedOffset);
    if (lpOverlapped == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    BOOL done = GetOverlappedResult(hFile, lpOverlapped, &numberOfBytesTransferred,
                                    wait ? TRUE : FALSE);
    if (!done) {
        return -1;
    }
    return (jint)numberOfBytesTransferred;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_CancelIoEx(JNIEnv *env, jclass, jint handle, jobject overlapped,
                                jint overlappedOffset)
{
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    LPOVERLAPPED lpOverlapped = NULL;
    if (overlapped != NULL) {
        lpOverlapped = OverlappedRecord(env, overlapped, overlappedOffset);
    }
    if ((overlapped == NULL && overlappedOffset != 0) ||
        (overlapped != NULL && lpOverlapped == NULL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (jint)CancelIoEx(hFile, lpOverlapped);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_SetFileCompletionNotificationModes(JNIEnv *, jclass, jint handle, jint flags)
{
    HANDLE FileHandle = (HANDLE)(LONG_PTR)handle;
    // The system takes a UCHAR: a wider value cannot reach it unchanged.
    if (flags < 0 || flags > 0xFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (jint)SetFileCompletionNotificationModes(FileHandle, (UCHAR)flags);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_CreateEvent(JNIEnv *, jclass, jboolean manualReset, jboolean initialState)
{
    HANDLE hEvent = CreateEventA(NULL, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE,
                                 NULL);
    return (jint)(LONG_PTR)hEvent;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_SetEvent(JNIEnv *, jclass, jint event)
{
    HANDLE hEvent = (HANDLE)(LONG_PTR)event;
    return (jint)SetEvent(hEvent);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_ResetEvent(JNIEnv *, jclass, jint event)
{
    HANDLE hEvent = (HANDLE)(LONG_PTR)event;
    return (jint)ResetEvent(hEvent);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_WaitForSingleObject(JNIEnv *, jclass, jint handle, jint milliseconds)
{
    HANDLE hHandle = (HANDLE)(LONG_PTR)handle;
    return (jint)WaitForSingleObject(hHandle, (DWORD)milliseconds);
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_SetNamedPipeHandleState(JNIEnv *, jclass, jint handle, jint mode)
{
    DWORD dwMode = (DWORD)mode;
    HANDLE hNamedPipe = (HANDLE)(LONG_PTR)handle;
    return (jint)SetNamedPipeHandleState(hNamedPipe, &dwMode, NULL, NULL);
}

/* The counts reach Java only on success: on failure the system may have set none. */
JNIEXPORT jint JNICALL
Java_pipe_Overlapped_PeekNamedPipe(JNIEnv *env, jclass, jint handle, jobject buffer, jint offset,
                                   jint length, jintArray counts)
{
    DWORD bytesRead = 0;
    DWORD totalBytesAvail = 0;
    DWORD bytesLeftThisMessage = 0;
    HANDLE hNamedPipe = (HANDLE)(LONG_PTR)handle;
    char *lpBuffer = NULL;
    if (buffer != NULL) {
        lpBuffer = DirectRegion(env, buffer, offset, length);
    }
    if (counts == NULL || env->GetArrayLength(counts) < 3 ||
        (buffer == NULL && (offset != 0 || length != 0)) || (buffer != NULL && lpBuffer == NULL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BOOL peeked = PeekNamedPipe(hNamedPipe, lpBuffer, (DWORD)length, &bytesRead, &totalBytesAvail,
                                &bytesLeftThisMessage);
    if (peeked) {
        jint values[3] = {(jint)bytesRead, (jint)totalBytesAvail, (jint)bytesLeftThisMessage};
        env->SetIntArrayRegion(counts, 0, 3, values);
    }
    return (jint)peeked;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_GetNamedPipeClientProcessId(JNIEnv *, jclass, jint handle)
{
    ULONG clientProcessId = 0;
    HANDLE Pipe = (HANDLE)(LONG_PTR)handle;
    if (!GetNamedPipeClientProcessId(Pipe, &clientProcessId)) {
        return 0;
    }
    return (jint)clientProcessId;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_GetNamedPipeServerProcessId(JNIEnv *, jclass, jint handle)
{
    ULONG serverProcessId = 0;
    HANDLE Pipe = (HANDLE)(LONG_PTR)handle;
    if (!GetNamedPipeServerProcessId(Pipe, &serverProcessId)) {
        return 0;
    }
    return (jint)serverProcessId;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_CreateNamedPipeW(JNIEnv *env, jclass, jstring name, jint openMode,
                                      jint pipeMode, jint maxInstances, jint outBufferSize,
                                      jint inBufferSize, jint defaultTimeOut,
                                      jint securityAttributes)
{
    if (securityAttributes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    WCHAR *lpName = WideName(env, name);
    if (lpName == NULL) {
        return -1;
    }
    HANDLE hNamedPipe = CreateNamedPipeW(lpName, (DWORD)openMode, (DWORD)pipeMode,
                                         (DWORD)maxInstances, (DWORD)outBufferSize,
                                         (DWORD)inBufferSize, (DWORD)defaultTimeOut, NULL);
    delete[] lpName;
    return (jint)(LONG_PTR)hNamedPipe;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_CreateFileW(JNIEnv *env, jclass, jstring fileName, jint desiredAccess,
                                 jint shareMode, jint securityAttributes, jint creationDisposition,
                                 jint flagsAndAttributes, jint templateFile)
{
    if (securityAttributes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    WCHAR *lpFileName = WideName(env, fileName);
    if (lpFileName == NULL) {
        return -1;
    }
    HANDLE hFile = CreateFileW(lpFileName, (DWORD)desiredAccess, (DWORD)shareMode, NULL,
                               (DWORD)creationDisposition, (DWORD)flagsAndAttributes,
                               (HANDLE)(LONG_PTR)templateFile);
    delete[] lpFileName;
    return (jint)(LONG_PTR)hFile;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_WaitNamedPipeW(JNIEnv *env, jclass, jstring name, jint timeOut)
{
    WCHAR *lpNamedPipeName = WideName(env, name);
    if (lpNamedPipeName == NULL) {
        return 0;
    }
    BOOL waitOk = WaitNamedPipeW(lpNamedPipeName, (DWORD)timeOut);
    delete[] lpNamedPipeName;
    return (jint)waitOk;
}

JNIEXPORT jint JNICALL
Java_pipe_Overlapped_GetLastError(JNIEnv *, jclass)
{
    return (jint)GetLastError();
}

JNIEXPORT void JNICALL
Java_pipe_Overlapped_SetLastError(JNIEnv *, jclass, jint errorCode)
{
    SetLastError((DWORD)errorCode);
}

JNIEXPORT jlong JNICALL
Java_pipe_Overlapped_GetDirectBufferAddress(JNIEnv *env, jclass, jobject buffer)
{
    void *address = buffer != NULL ? env->GetDirectBufferAddress(buffer) : NULL;
    if (address == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (jlong)(ULONG_PTR)address;
}

/*
 * Native methods of pipe.Pipe. Each function wraps one kernel32 call.
 *
 * Conversions at the boundary:
 *   handle value  jint -> HANDLE by sign extension, HANDLE -> jint keeps the low 32 bits;
 *   address value jint -> pointer by sign extension, and only 0 is accepted;
 *   other jint    passed as a DWORD with the same 32 bits;
 *   BOOL          returned to Java unchanged.
 * Failures leave their reason in the thread's last-error code; nothing here throws.
 * Arguments that would crash the VM or hand Windows a made-up address are refused
 * with ERROR_INVALID_PARAMETER before any system call.
 */
#include <windows.h>
#include <strsafe.h>
#include <stdio.h>

#include <jni.h>

#include "pipe_Pipe.h"

JNIEXPORT jint JNICALL
Java_pipe_Pipe_CreateNamedPipe(JNIEnv *env, jclass, jstring name, jint openMode, jint pipeMode,
                               jint maxInstances, jint outBufferSize, jint inBufferSize,
                               jint defaultTimeOut, jint securityAttributes)
{
    if (name == NULL || securityAttributes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const char *lpName = env->GetStringUTFChars(name, NULL);
    if (lpName == NULL) {
        return -1;
    }
    HANDLE hNamedPipe = CreateNamedPipeA(lpName, (DWORD)openMode, (DWORD)pipeMode,
                                         (DWORD)maxInstances, (DWORD)outBufferSize,
                                         (DWORD)inBufferSize, (DWORD)defaultTimeOut,
                                         (LPSECURITY_ATTRIBUTES)(LONG_PTR)securityAttributes);
    env->ReleaseStringUTFChars(name, lpName);
    return (jint)(LONG_PTR)hNamedPipe;
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_ConnectNamedPipe(JNIEnv *, jclass, jint handle, jint overlapped)
{
    if (overlapped != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HANDLE hNamedPipe = (HANDLE)(LONG_PTR)handle;
    LPOVERLAPPED lpOverlapped = (LPOVERLAPPED)(LONG_PTR)overlapped;
    return (jint)ConnectNamedPipe(hNamedPipe, lpOverlapped);
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_GetLastError(JNIEnv *, jclass)
{
    return (jint)GetLastError();
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_CloseHandle(JNIEnv *, jclass, jint handle)
{
    HANDLE hObject = (HANDLE)(LONG_PTR)handle;
    return (jint)CloseHandle(hObject);
}

/*
 * A message longer than bytesToRead fails with ERROR_MORE_DATA after delivering
 * its first bytes; those bytes are returned, since they cannot be read again,
 * and the code is set once more after the VM calls so the caller sees it.
 */
JNIEXPORT jbyteArray JNICALL
Java_pipe_Pipe_ReadFile(JNIEnv *env, jclass, jint handle, jint bytesToRead)
{
    DWORD numberOfBytesRead = 0;
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    if (bytesToRead < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    LPVOID lpBuffer = LocalAlloc(LMEM_ZEROINIT, (SIZE_T)bytesToRead);
    if (lpBuffer == NULL) {
        return NULL;
    }
    BOOL readOk = ReadFile(hFile, lpBuffer, (DWORD)bytesToRead, &numberOfBytesRead, NULL);
    BOOL moreData = !readOk && GetLastError() == ERROR_MORE_DATA;
    jbyteArray bytesRead = NULL;
    if (readOk || moreData) {
        bytesRead = env->NewByteArray((jsize)numberOfBytesRead);
        if (bytesRead != NULL) {
            env->SetByteArrayRegion(bytesRead, 0, (jsize)numberOfBytesRead,
                                    (const jbyte *)lpBuffer);
        }
    }
    LocalFree(lpBuffer);
    if (moreData) {
        SetLastError(ERROR_MORE_DATA);
    }
    return bytesRead;
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_WriteFile(JNIEnv *env, jclass, jint handle, jbyteArray data, jint bytesToWrite)
{
    DWORD numberOfBytesWritten = 0;
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    if (data == NULL || bytesToWrite < 0 || bytesToWrite > env->GetArrayLength(data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    LPVOID lpBuffer = LocalAlloc(LMEM_ZEROINIT, (SIZE_T)bytesToWrite);
    if (lpBuffer == NULL) {
        return -1;
    }
    env->GetByteArrayRegion(data, 0, (jsize)bytesToWrite, (jbyte *)lpBuffer);
    BOOL writeOk = WriteFile(hFile, lpBuffer, (DWORD)bytesToWrite, &numberOfBytesWritten, NULL);
    LocalFree(lpBuffer);
    if (!writeOk && GetLastError() != ERROR_IO_PENDING) {
        return -1;
    }
    return (jint)numberOfBytesWritten;
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_FlushFileBuffers(JNIEnv *, jclass, jint handle)
{
    HANDLE hFile = (HANDLE)(LONG_PTR)handle;
    return (jint)FlushFileBuffers(hFile);
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_DisconnectNamedPipe(JNIEnv *, jclass, jint handle)
{
    HANDLE hNamedPipe = (HANDLE)(LONG_PTR)handle;
    return (jint)DisconnectNamedPipe(hNamedPipe);
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_CreateFile(JNIEnv *env, jclass, jstring fileName, jint desiredAccess, jint shareMode,
                          jint securityAttributes, jint creationDisposition,
                          jint flagsAndAttributes, jint templateFile)
{
    if (fileName == NULL || securityAttributes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const char *lpFileName = env->GetStringUTFChars(fileName, NULL);
    if (lpFileName == NULL) {
        return -1;
    }
    HANDLE hFile = CreateFileA(lpFileName, (DWORD)desiredAccess, (DWORD)shareMode,
                               (LPSECURITY_ATTRIBUTES)(LONG_PTR)securityAttributes,
                               (DWORD)creationDisposition, (DWORD)flagsAndAttributes,
                               (HANDLE)(LONG_PTR)templateFile);
    env->ReleaseStringUTFChars(fileName, lpFileName);
    return (jint)(LONG_PTR)hFile;
}

JNIEXPORT jint JNICALL
Java_pipe_Pipe_WaitNamedPipe(JNIEnv *env, jclass, jstring name, jint timeOut)
{
    if (name == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *lpNamedPipeName = env->GetStringUTFChars(name, NULL);
    if (lpNamedPipeName == NULL) {
        return 0;
    }
    BOOL waitOk = WaitNamedPipeA(lpNamedPipeName, (DWORD)timeOut);
    env->ReleaseStringUTFChars(name, lpNamedPipeName);
    return (jint)waitOk;
}

/*
 * The buffer gets 40 bytes beyond the system text: the lead-in (18), the
 * longest decimal int (11), ": " (2) and the NUL need 32, so nothing is cut.
 * A code without a message text gets an empty text, not a failure.
 */
JNIEXPORT jstring JNICALL
Java_pipe_Pipe_FormatMessage(JNIEnv *env, jclass, jint errorCode)
{
    LPSTR lpMsgBuf = NULL;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_FROM_SYSTEM,
                   NULL, (DWORD)errorCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                   (LPSTR)&lpMsgBuf, 0, NULL);
    LPCSTR lpSystemText = lpMsgBuf != NULL ? lpMsgBuf : "";
    int cchSystemText = lstrlenA(lpSystemText);
    LPSTR lpDisplayBuf = (LPSTR)LocalAlloc(LMEM_ZEROINIT, (SIZE_T)(cchSystemText + 40));
    jstring errorText = NULL;
    if (lpDisplayBuf != NULL) {
        StringCchPrintfA(lpDisplayBuf, LocalSize(lpDisplayBuf), "Failed with error %d: %s",
                         (int)errorCode, lpSystemText);
        errorText = env->NewStringUTF(lpDisplayBuf);
        LocalFree(lpDisplayBuf);
    }
    if (lpMsgBuf != NULL) {
        LocalFree(lpMsgBuf);
    }
    return errorText;
}

JNIEXPORT void JNICALL
Java_pipe_Pipe_Print(JNIEnv *env, jclass, jstring message)
{
    if (message == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    const char *lpMessage = env->GetStringUTFChars(message, NULL);
    if (lpMessage == NULL) {
        return;
    }
    printf("Native: %s\n", lpMessage);
    env->ReleaseStringUTFChars(message, lpMessage);
}

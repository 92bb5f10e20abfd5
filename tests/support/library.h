// The exports of the library, found by name in the file given, as the JVM
// finds them: LoadLibraryA and GetProcAddress on Windows, dlopen and dlsym
// elsewhere: the twelve of pipe.Pipe, with the signatures of pipe_Pipe.h, and
// those of pipe.Overlapped, with the signatures of pipe_Overlapped.h.
#ifndef OSTREL_TESTS_SUPPORT_LIBRARY_H
#define OSTREL_TESTS_SUPPORT_LIBRARY_H

#include <jni.h>

#include <string>

namespace conformance {

struct Exports {
    jint(JNICALL *CreateNamedPipe)(JNIEnv *, jclass, jstring, jint, jint, jint, jint, jint, jint,
                                   jint);
    jint(JNICALL *ConnectNamedPipe)(JNIEnv *, jclass, jint, jint);
    jint(JNICALL *GetLastError)(JNIEnv *, jclass);
    jint(JNICALL *CloseHandle)(JNIEnv *, jclass, jint);
    jbyteArray(JNICALL *ReadFile)(JNIEnv *, jclass, jint, jint);
    jint(JNICALL *WriteFile)(JNIEnv *, jclass, jint, jbyteArray, jint);
    jint(JNICALL *FlushFileBuffers)(JNIEnv *, jclass, jint);
    jint(JNICALL *DisconnectNamedPipe)(JNIEnv *, jclass, jint);
    jint(JNICALL *CreateFile)(JNIEnv *, jclass, jstring, jint, jint, jint, jint, jint, jint);
    jint(JNICALL *WaitNamedPipe)(JNIEnv *, jclass, jstring, jint);
    jstring(JNICALL *FormatMessage)(JNIEnv *, jclass, jint);
    void(JNICALL *Print)(JNIEnv *, jclass, jstring);
};

struct OverlappedExports {
    jint(JNICALL *CreateIoCompletionPort)(JNIEnv *, jclass, jint, jint, jlong, jint);
    jint(JNICALL *GetQueuedCompletionStatusEx)(JNIEnv *, jclass, jint, jobject, jint, jint, jint);
    jint(JNICALL *PostQueuedCompletionStatus)(JNIEnv *, jclass, jint, jint, jlong, jlong);
    jint(JNICALL *ReadFile)(JNIEnv *, jclass, jint, jobject, jint, jint, jobject, jint);
    jint(JNICALL *WriteFile)(JNIEnv *, jclass, jint, jobject, jint, jint, jobject, jint);
    jint(JNICALL *ConnectNamedPipe)(JNIEnv *, jclass, jint, jobject, jint);
    jint(JNICALL *GetOverlappedResult)(JNIEnv *, jclass, jint, jobject, jint, jboolean);
    jint(JNICALL *CancelIoEx)(JNIEnv *, jclass, jint, jobject, jint);
    jint(JNICALL *SetFileCompletionNotificationModes)(JNIEnv *, jclass, jint, jint);
    jint(JNICALL *CreateEvent)(JNIEnv *, jclass, jboolean, jboolean);
    jint(JNICALL *SetEvent)(JNIEnv *, jclass, jint);
    jint(JNICALL *ResetEvent)(JNIEnv *, jclass, jint);
    jint(JNICALL *WaitForSingleObject)(JNIEnv *, jclass, jint, jint);
    jint(JNICALL *SetNamedPipeHandleState)(JNIEnv *, jclass, jint, jint);
    jint(JNICALL *PeekNamedPipe)(JNIEnv *, jclass, jint, jobject, jint, jint, jintArray);
    jint(JNICALL *GetNamedPipeClientProcessId)(JNIEnv *, jclass, jint);
    jint(JNICALL *GetNamedPipeServerProcessId)(JNIEnv *, jclass, jint);
    jint(JNICALL *CreateNamedPipeW)(JNIEnv *, jclass, jstring, jint, jint, jint, jint, jint, jint,
                                    jint);
    jint(JNICALL *CreateFileW)(JNIEnv *, jclass, jstring, jint, jint, jint, jint, jint, jint);
    jint(JNICALL *WaitNamedPipeW)(JNIEnv *, jclass, jstring, jint);
    jint(JNICALL *GetLastError)(JNIEnv *, jclass);
    void(JNICALL *SetLastError)(JNIEnv *, jclass, jint);
    jlong(JNICALL *GetDirectBufferAddress)(JNIEnv *, jclass, jobject);
};

// Loads the library and resolves every export, or explains on `error` which
// one is missing. The library stays loaded until the process ends.
bool LoadExports(const std::string &file, Exports &exports, std::string &error);
bool LoadOverlappedExports(const std::string &file, OverlappedExports &exports, std::string &error);

}  // namespace conformance

#endif

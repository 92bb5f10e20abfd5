// The twelve exports of the library, found by name in the file given, as the
// JVM finds them: LoadLibraryA and GetProcAddress on Windows, dlopen and dlsym
// elsewhere. The signatures are those of pipe_Pipe.h.
#ifndef OSTREL_TESTS_SUPPORT_LIBRARY_H
#define OSTREL_TESTS_SUPPORT_LIBRARY_H

#include <jni.h>

#include <string>

namespace conformance {

struct Exports {
    jint(JNICALL *CreateNamedPipe)(JNIEnv *, jclass, jstring, jint, jint, jint, jint, jint,
                                   jint, jint);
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

// Loads the library and resolves every export, or explains on `error` which
// one is missing. The library stays loaded until the process ends.
bool load_exports(const std::string &file, Exports &exports, std::string &error);

}  // namespace conformance

#endif

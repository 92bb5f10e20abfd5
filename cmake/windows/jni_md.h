/*
 * The machine-dependent part of jni.h for 64-bit Windows targets, for cross
 * builds whose JDK is the build machine's and carries a jni_md.h for that
 * machine only. A Windows JDK's own jni_md.h is preferred where there is one.
 *
 * As the JNI documentation defines them: jint is a signed 32-bit integer, jlong a signed
 * 64-bit integer, jbyte a signed 8-bit integer; exported functions are visible
 * from the DLL under their own names, and JNICALL is the platform's standard
 * calling convention (the only one on x86-64, where __stdcall is accepted and
 * ignored).
 */
#ifndef OSTREL_WINDOWS_JNI_MD_H
#define OSTREL_WINDOWS_JNI_MD_H

#ifndef _WIN32
#error "This jni_md.h is for Windows targets only."
#endif

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif

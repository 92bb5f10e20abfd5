// The values of Windows' constants that a Java caller passes to pipe.Pipe,
// declared here because the runner's callers never include windows.h.
#ifndef OSTREL_CONFORMANCE_CONSTANTS_H
#define OSTREL_CONFORMANCE_CONSTANTS_H

#include <jni.h>

namespace conformance {

// Supplies the flag, mode and error values as compile-time jint numbers, the type in which the
// native calls take and return them. Flags for one argument are joined with |, and the same number
// can mean different things in different arguments: 1 is inbound access in an open mode but
// no-wait in a pipe mode.
constexpr jint PIPE_ACCESS_INBOUND = 0x00000001;
constexpr jint PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr jint PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr jint FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr jint PIPE_TYPE_BYTE = 0x00000000;
constexpr jint PIPE_TYPE_MESSAGE = 0x00000004;
constexpr jint PIPE_READMODE_MESSAGE = 0x00000002;
constexpr jint PIPE_NOWAIT = 0x00000001;
constexpr jint PIPE_UNLIMITED_INSTANCES = 255;
constexpr jint NMPWAIT_USE_DEFAULT_WAIT = 0;
constexpr jint NMPWAIT_WAIT_FOREVER = -1;
// The literal does not fit a signed 32-bit jint, so the cast keeps its bits: the value, and the
// argument shown in a record, is -2147483648.
constexpr jint GENERIC_READ = static_cast<jint>(0x80000000u);
constexpr jint GENERIC_WRITE = 0x40000000;
// Both top bits set, which as a jint is -1073741824.
constexpr jint GENERIC_READ_WRITE = GENERIC_READ | GENERIC_WRITE;
constexpr jint GENERIC_ALL = 0x10000000;
constexpr jint FILE_READ_DATA = 0x00000001;
constexpr jint FILE_WRITE_DATA = 0x00000002;
constexpr jint FILE_APPEND_DATA = 0x00000004;
constexpr jint FILE_READ_ATTRIBUTES = 0x00000080;
constexpr jint FILE_WRITE_ATTRIBUTES = 0x00000100;
constexpr jint FILE_SHARE_READ = 0x00000001;
constexpr jint FILE_SHARE_WRITE = 0x00000002;
constexpr jint FILE_SHARE_DELETE = 0x00000004;
constexpr jint CREATE_NEW = 1;
constexpr jint CREATE_ALWAYS = 2;
constexpr jint OPEN_EXISTING = 3;
constexpr jint OPEN_ALWAYS = 4;
constexpr jint TRUNCATE_EXISTING = 5;
constexpr jint FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr jint FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr jint FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr jint ERROR_MORE_DATA = 234;

}  // namespace conformance

#endif

// windows.h for the programs that call the library's exports by their Java
// names, which windows.h would turn into the names of its ANSI or wide calls.
// Include it in place of windows.h, before library.h.
#ifndef OSTREL_TESTS_SUPPORT_WINDOWS_FOR_EXPORTS_H
#define OSTREL_TESTS_SUPPORT_WINDOWS_FOR_EXPORTS_H

#include <windows.h>
#undef CreateNamedPipe
#undef CreateFile
#undef WaitNamedPipe
#undef FormatMessage
#undef CreateEvent

#endif

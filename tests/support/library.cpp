/*
 * Opens a shared library at run time and fills a table of function pointers from it, so that the
 * tests call the JNI functions without linking against them. OpenLibrary and FindExport hide the
 * platform's loader, and Resolve and the two public loaders are written once on top of them. A
 * load opens the file, resolves one name after another and stops at the first failure, with the
 * reason in `error`. The library handle is neither kept nor closed, which is what keeps the
 * resolved pointers usable after the loader returns.
 */
#include "library.h"

#ifdef _WIN32
#include "windows_for_exports.h"
#else
#include <dlfcn.h>
#endif

namespace conformance {

namespace {

#ifdef _WIN32
using Library = HMODULE;

// Null means failure, with the system's code in decimal at the end of `error`; on success `error`
// is left as it was.
Library OpenLibrary(const std::string &file, std::string &error)
{
    Library library = LoadLibraryA(file.c_str());
    if (library == NULL) {
        error = "LoadLibraryA(" + file + ") failed with " + std::to_string(GetLastError());
    }
    return library;
}

void *FindExport(Library library, const char *name)
{
    // GetProcAddress returns a function pointer type of its own; the cast gives Resolve the same
    // void pointer that dlsym returns.
    return reinterpret_cast<void *>(GetProcAddress(library, name));
}
#else
using Library = void *;

Library OpenLibrary(const std::string &file, std::string &error)
{
    // RTLD_NOW binds the library's undefined symbols here, so an unmet function dependency fails
    // the load and not a later call. RTLD_LOCAL keeps its symbols from satisfying libraries loaded
    // afterwards.
    Library library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Right after a failed dlopen the text is not null, which the assignment to a std::string
        // needs.
        error = dlerror();
    }
    return library;
}

void *FindExport(Library library, const char *name)
{
    return dlsym(library, name);
}
#endif

// Function is deduced from the table's field, so the address takes whatever signature the field
// declares. Only the name is looked up: a field whose declaration differs from the export still
// resolves, so the two must be changed together.
template <typename Function>
bool Resolve(Library library, const char *name, Function &function, std::string &error)
{
    void *address = FindExport(library, name);
    if (address == nullptr) {
        // The field is left untouched when the name is missing.
        error = std::string("no export named ") + name;
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

// On false the table may be partly filled: if CloseHandle is the missing one, the first three
// fields are set and the rest are as the caller left them. Use the table only after true.
bool LoadExports(const std::string &file, Exports &exports, std::string &error)
{
    Library library = OpenLibrary(file, error);
    if (library == nullptr) {
        return false;
    }
    // The names follow JNI's pattern of Java, package, class and method. The fields keep their
    // plain names because windows_for_exports.h removes the macros; with them, exports.CreateFile
    // would become CreateFileA or CreateFileW, which Exports does not have.
    return Resolve(library, "Java_pipe_Pipe_CreateNamedPipe", exports.CreateNamedPipe, error) &&
           Resolve(library, "Java_pipe_Pipe_ConnectNamedPipe", exports.ConnectNamedPipe, error) &&
           Resolve(library, "Java_pipe_Pipe_GetLastError", exports.GetLastError, error) &&
           Resolve(library, "Java_pipe_Pipe_CloseHandle", exports.CloseHandle, error) &&
           Resolve(library, "Java_pipe_Pipe_ReadFile", exports.ReadFile, error) &&
           Resolve(library, "Java_pipe_Pipe_WriteFile", exports.WriteFile, error) &&
           Resolve(library, "Java_pipe_Pipe_FlushFileBuffers", exports.FlushFileBuffers, error) &&
           Resolve(library, "Java_pipe_Pipe_DisconnectNamedPipe", exports.DisconnectNamedPipe,
                   error) &&
           Resolve(library, "Java_pipe_Pipe_CreateFile", exports.CreateFile, error) &&
           Resolve(library, "Java_pipe_Pipe_WaitNamedPipe", exports.WaitNamedPipe, error) &&
           Resolve(library, "Java_pipe_Pipe_FormatMessage", exports.FormatMessage, error) &&
           Resolve(library, "Java_pipe_Pipe_Print", exports.Print, error);
}

bool LoadOverlappedExports(const std::string &file, OverlappedExports &exports, std::string &error)
{
    Library library = OpenLibrary(file, error);
    if (library == nullptr) {
        return false;
    }
    // ReadFile, WriteFile and ConnectNamedPipe exist in both classes with different signatures, so
    // a name with the wrong class in it would still compile and resolve.
    return Resolve(library, "Java_pipe_Overlapped_CreateIoCompletionPort",
                   exports.CreateIoCompletionPort, error) &&
           Resolve(library, "Java_pipe_Overlapped_GetQueuedCompletionStatusEx",
                   exports.GetQueuedCompletionStatusEx, error) &&
           Resolve(library, "Java_pipe_Overlapped_PostQueuedCompletionStatus",
                   exports.PostQueuedCompletionStatus, error) &&
           Resolve(library, "Java_pipe_Overlapped_ReadFile", exports.ReadFile, error) &&
           Resolve(library, "Java_pipe_Overlapped_WriteFile", exports.WriteFile, error) &&
           Resolve(library, "Java_pipe_Overlapped_ConnectNamedPipe", exports.ConnectNamedPipe,
                   error) &&
           Resolve(library, "Java_pipe_Overlapped_GetOverlappedResult", exports.GetOverlappedResult,
                   error) &&
           Resolve(library, "Java_pipe_Overlapped_CancelIoEx", exports.CancelIoEx, error) &&
           Resolve(library, "Java_pipe_Overlapped_SetFileCompletionNotificationModes",
                   exports.SetFileCompletionNotificationModes, error) &&
           Resolve(library, "Java_pipe_Overlapped_CreateEvent", exports.CreateEvent, error) &&
           Resolve(library, "Java_pipe_Overlapped_SetEvent", exports.SetEvent, error) &&
           Resolve(library, "Java_pipe_Overlapped_ResetEvent", exports.ResetEvent, error) &&
           Resolve(library, "Java_pipe_Overlapped_WaitForSingleObject", exports.WaitForSingleObject,
                   error) &&
           Resolve(library, "Java_pipe_Overlapped_SetNamedPipeHandleState",
                   exports.SetNamedPipeHandleState, error) &&
           Resolve(library, "Java_pipe_Overlapped_PeekNamedPipe", exports.PeekNamedPipe, error) &&
           Resolve(library, "Java_pipe_Overlapped_GetNamedPipeClientProcessId",
                   exports.GetNamedPipeClientProcessId, error) &&
           Resolve(library, "Java_pipe_Overlapped_GetNamedPipeServerProcessId",
                   exports.GetNamedPipeServerProcessId, error) &&
           Resolve(library, "Java_pipe_Overlapped_CreateNamedPipeW", exports.CreateNamedPipeW,
                   error) &&
           Resolve(library, "Java_pipe_Overlapped_CreateFileW", exports.CreateFileW, error) &&
           Resolve(library, "Java_pipe_Overlapped_WaitNamedPipeW", exports.WaitNamedPipeW, error) &&
           Resolve(library, "Java_pipe_Overlapped_GetLastError", exports.GetLastError, error) &&
           Resolve(library, "Java_pipe_Overlapped_SetLastError", exports.SetLastError, error) &&
           Resolve(library, "Java_pipe_Overlapped_GetDirectBufferAddress",
                   exports.GetDirectBufferAddress, error);
}

}  // namespace conformance

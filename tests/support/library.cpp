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

Library open_library(const std::string &file, std::string &error)
{
    Library library = LoadLibraryA(file.c_str());
    if (library == NULL) {
        error = "LoadLibraryA(" + file + ") failed with " + std::to_string(GetLastError());
    }
    return library;
}

void *find_export(Library library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(library, name));
}
#else
using Library = void *;

Library open_library(const std::string &file, std::string &error)
{
    Library library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = dlerror();
    }
    return library;
}

void *find_export(Library library, const char *name) { return dlsym(library, name); }
#endif

template <typename Function>
bool resolve(Library library, const char *name, Function &function, std::string &error)
{
    void *address = find_export(library, name);
    if (address == nullptr) {
        error = std::string("no export named ") + name;
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

bool load_exports(const std::string &file, Exports &exports, std::string &error)
{
    Library library = open_library(file, error);
    if (library == nullptr) {
        return false;
    }
    return resolve(library, "Java_pipe_Pipe_CreateNamedPipe", exports.CreateNamedPipe, error) &&
           resolve(library, "Java_pipe_Pipe_ConnectNamedPipe", exports.ConnectNamedPipe, error) &&
           resolve(library, "Java_pipe_Pipe_GetLastError", exports.GetLastError, error) &&
           resolve(library, "Java_pipe_Pipe_CloseHandle", exports.CloseHandle, error) &&
           resolve(library, "Java_pipe_Pipe_ReadFile", exports.ReadFile, error) &&
           resolve(library, "Java_pipe_Pipe_WriteFile", exports.WriteFile, error) &&
           resolve(library, "Java_pipe_Pipe_FlushFileBuffers", exports.FlushFileBuffers, error) &&
           resolve(library, "Java_pipe_Pipe_DisconnectNamedPipe", exports.DisconnectNamedPipe,
                   error) &&
           resolve(library, "Java_pipe_Pipe_CreateFile", exports.CreateFile, error) &&
           resolve(library, "Java_pipe_Pipe_WaitNamedPipe", exports.WaitNamedPipe, error) &&
           resolve(library, "Java_pipe_Pipe_FormatMessage", exports.FormatMessage, error) &&
           resolve(library, "Java_pipe_Pipe_Print", exports.Print, error);
}

}  // namespace conformance

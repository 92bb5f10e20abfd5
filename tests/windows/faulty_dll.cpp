// A DLL with the faults that windows.dll_tables must catch in ostrel.dll: an
// import beyond kernel32 and the C runtime, and an export beyond the twelve.
#include <windows.h>

extern "C" __declspec(dllexport) int JNI_OnLoad(void *, void *)
{
    MessageBeep(MB_OK);
    return 0x00010008;
}

extern "C" __declspec(dllexport) int Java_pipe_Pipe_GetLastError(void *, void *)
{
    return static_cast<int>(GetLastError());
}

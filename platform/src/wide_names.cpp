// The calls that take a name in UTF-16: CreateNamedPipeW, CreateFileW,
// WaitNamedPipeW. The layer's names are UTF-8 (the A calls take a name's bytes
// as the text they are), so each W call converts its name to UTF-8 and makes
// the A call: a W name and an A name of the same text meet the same pipe or
// file. A name that is no UTF-16 text, with a surrogate unpaired, has no UTF-8
// form and fails with ERROR_INVALID_NAME.
#include <windows.h>

#include <new>
#include <string>

#include "errors.h"
#include "win32_constants.h"

using namespace ostrel;

namespace {

constexpr DWORD kHighFirst = 0xD800;
constexpr DWORD kLowFirst = 0xDC00;
constexpr DWORD kLowLast = 0xDFFF;

void AppendUtf8(DWORD codePoint, std::string *utf8)
{
    if (codePoint < 0x80) {
        utf8->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        utf8->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        utf8->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        utf8->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        utf8->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        utf8->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        utf8->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        utf8->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        utf8->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        utf8->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// The UTF-8 form of a NUL-terminated UTF-16 name: ERROR_SUCCESS, or
// ERROR_INVALID_NAME for an unpaired surrogate, ERROR_NOT_ENOUGH_MEMORY.
DWORD Utf8Name(LPCWSTR wide, std::string *utf8)
{
    try {
        for (const WCHAR *at = wide; *at != 0; ++at) {
            DWORD unit = *at;
            if (unit >= kHighFirst && unit < kLowFirst) {
                DWORD low = at[1];
                if (low < kLowFirst || low > kLowLast) {
                    return ERROR_INVALID_NAME;
                }
                AppendUtf8(0x10000 + ((unit - kHighFirst) << 10) + (low - kLowFirst), utf8);
                ++at;
            } else if (unit >= kLowFirst && unit <= kLowLast) {
                return ERROR_INVALID_NAME;
            } else {
                AppendUtf8(unit, utf8);
            }
        }
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// CreateNamedPipeW: CreateNamedPipeA of the name's UTF-8 form (see above).
HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                               DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                               DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    std::string name;
    DWORD error = lpName != NULL ? Utf8Name(lpName, &name) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        Finish(error);
        return INVALID_HANDLE_VALUE;
    }
    return CreateNamedPipeA(lpName != NULL ? name.c_str() : NULL, dwOpenMode, dwPipeMode,
                            nMaxInstances, nOutBufferSize, nInBufferSize, nDefaultTimeOut,
                            lpSecurityAttributes);
}

// CreateFileW: CreateFileA of the name's UTF-8 form (see above).
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    std::string name;
    DWORD error = lpFileName != NULL ? Utf8Name(lpFileName, &name) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        Finish(error);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(lpFileName != NULL ? name.c_str() : NULL, dwDesiredAccess, dwShareMode,
                       lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes,
                       hTemplateFile);
}

// WaitNamedPipeW: WaitNamedPipeA of the name's UTF-8 form (see above).
BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::string name;
    DWORD error = lpNamedPipeName != NULL ? Utf8Name(lpNamedPipeName, &name) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        return Finish(error);
    }
    return WaitNamedPipeA(lpNamedPipeName != NULL ? name.c_str() : NULL, nTimeOut);
}

// The strsafe formatter that src/pipe.cpp uses, provided by the platform layer on Linux.
#ifndef OSTREL_PLATFORM_STRSAFE_H
#define OSTREL_PLATFORM_STRSAFE_H

#include "windows.h"

typedef LONG HRESULT;

#define S_OK ((HRESULT)0)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_MAX_CCH 2147483647

#ifdef __cplusplus
extern "C" {
#endif

HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...);

#ifdef __cplusplus
}
#endif

#endif

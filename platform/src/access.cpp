// An access mask turned into the rights of a handle (see access.h).
#include "access.h"

#include "win32_constants.h"

namespace ostrel {

namespace {

constexpr DWORD kDelete = 0x00010000u;
constexpr DWORD kFileExecute = 0x00000020u;

}  // namespace

Access AccessOf(DWORD desiredAccess, DWORD flagsAndAttributes)
{
    Access access;
    bool all = (desiredAccess & GENERIC_ALL) != 0;
    bool writeAll = all || (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    access.readData = all || (desiredAccess & (GENERIC_READ | FILE_READ_DATA)) != 0;
    access.writeData = writeAll || (desiredAccess & FILE_APPEND_DATA) != 0;
    access.appendOnly = access.writeData && !writeAll;
    access.shareRead = access.readData || (desiredAccess & (GENERIC_EXECUTE | kFileExecute)) != 0;
    // Windows asks for the right to delete on behalf of FILE_FLAG_DELETE_ON_CLOSE.
    access.deleteRight = all || (desiredAccess & kDelete) != 0 ||
                         (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    return access;
}

}  // namespace ostrel

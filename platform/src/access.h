// The rights that an access mask gives a handle, as every kind of handle
// reads them: a file's, a device's and a pipe client end's.
#ifndef OSTREL_PLATFORM_ACCESS_H
#define OSTREL_PLATFORM_ACCESS_H

#include <windows.h>

namespace ostrel {

// The rights of one handle, as the share check and the I/O calls see them.
struct Access {
    bool readData = false;    // ReadFile
    bool writeData = false;   // WriteFile, FlushFileBuffers
    bool appendOnly = false;  // FILE_APPEND_DATA without FILE_WRITE_DATA: writes go to the end
    bool shareRead = false;   // what the share check counts as reading: data or execution
    bool deleteRight = false;

    bool SharesAnything() const { return shareRead || writeData || deleteRight; }
    // The right to write where the handle is: a pipe's, on which FILE_APPEND_DATA
    // is FILE_CREATE_PIPE_INSTANCE and moves no data.
    bool WritesInPlace() const { return writeData && !appendOnly; }
};

// The rights that CreateFileA's dwDesiredAccess and dwFlagsAndAttributes give.
Access AccessOf(DWORD desiredAccess, DWORD flagsAndAttributes);

}  // namespace ostrel

#endif

// A second process for the named-pipe tests, which kill it mid-transfer.
//   ostrel_pipe_peer DIRECTORY server NAME   serves NAME, then writes without end
//   ostrel_pipe_peer DIRECTORY client NAME   opens NAME (waiting while it is busy), then writes without end
// It prints "ready" once connected, so that the test knows when to kill it.
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "pipes.h"
#include "win32_constants.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DIRECTORY server|client NAME\n", argv[0]);
        return 2;
    }
    ostrel::SetPipeDirectory(argv[1]);
    bool server = std::strcmp(argv[2], "server") == 0;
    HANDLE pipe;
    if (server) {
        pipe = CreateNamedPipeA(argv[3], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                NULL);
        if (pipe == INVALID_HANDLE_VALUE ||
            (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)) {
            std::fprintf(stderr, "server: %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
    } else {
        // A client that comes while the instance is between clients finds it busy,
        // and waits for it, as Windows clients do.
        for (int attempt = 0;; ++attempt) {
            pipe = CreateFileA(argv[3], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                               NULL);
            if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY ||
                attempt == 10 || !WaitNamedPipeA(argv[3], 20000)) {
                break;
            }
        }
        if (pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "client: %lu\n", static_cast<unsigned long>(GetLastError()));
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string chunk(65536, 'k');
    for (;;) {
        DWORD written;
        if (!WriteFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &written, NULL)) {
            return 3;
        }
    }
}

package bench;

import static bench.Fork.GENERIC_READ_WRITE;
import static bench.Fork.sequence;
import static bench.Measure.die;
import static pipe.Win32.ERROR_NO_DATA;
import static pipe.Win32.ERROR_PIPE_BUSY;
import static pipe.Win32.ERROR_PIPE_CONNECTED;
import static pipe.Win32.OPEN_EXISTING;
import static pipe.Win32.PIPE_ACCESS_DUPLEX;
import static pipe.Win32.PIPE_TYPE_BYTE;

import java.io.IOException;
import java.util.concurrent.atomic.AtomicBoolean;
import pipe.Pipe;

/** pipe.Pipe's native methods called straight: {@code --peer pipe}. */
final class PipePeer {
    private PipePeer() {}

    static final class PipeEnd extends End {
        final int handle;
        final boolean owned;

        PipeEnd(int handle, boolean owned) {
            this.handle = handle;
            this.owned = owned;
        }

        @Override
        int read(byte[] buffer, int count) {
            byte[] got = Pipe.ReadFile(handle, count);
            return got == null ? -1 : got.length;
        }

        @Override
        int write(byte[] buffer, int count) {
            return Pipe.WriteFile(handle, buffer, count);
        }

        @Override
        void close() {
            if (owned) {
                Pipe.CloseHandle(handle);
            }
        }
    }

    static final class PipeTransport implements Transport {
        final int bufferSize;
        final boolean device;

        PipeTransport(int bufferSize, boolean device) {
            this.bufferSize = bufferSize;
            this.device = device;
        }

        @Override
        public String failure() {
            return "error " + Pipe.GetLastError();
        }

        @Override
        public End[] open() throws Exception {
            if (device) {
                int h = Pipe.CreateFile("/dev/zero", GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
                if (h == -1) {
                    throw new IOException("CreateFile(/dev/zero): " + failure());
                }
                return new End[] {new PipeEnd(h, true), new PipeEnd(h, false)};
            }
            String name = "\\\\.\\pipe\\ostrel-bench-java-" + ProcessHandle.current().pid() + "-"
                    + sequence.getAndIncrement();
            int server = Pipe.CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, bufferSize,
                    bufferSize, 0, 0);
            if (server == -1) {
                throw new IOException("CreateNamedPipe(" + name + "): " + failure());
            }
            AtomicBoolean connected = new AtomicBoolean();
            Thread accept = new Thread(() -> connected.set(Pipe.ConnectNamedPipe(server, 0) != 0
                    || Pipe.GetLastError() == ERROR_PIPE_CONNECTED));
            accept.start();
            int client = -1;
            String why = "";
            for (int attempt = 0; attempt < 100 && client == -1; attempt++) {
                client = Pipe.CreateFile(name, GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
                if (client == -1) {
                    int code = Pipe.GetLastError();
                    why = "error " + code;
                    if (code != ERROR_PIPE_BUSY) {
                        break;
                    }
                    Pipe.WaitNamedPipe(name, 1000);
                }
            }
            if (client == -1) {
                Pipe.CloseHandle(server);
                accept.join();
                throw new IOException("CreateFile(" + name + "): " + why);
            }
            accept.join();
            if (!connected.get()) {
                throw new IOException("ConnectNamedPipe did not connect");
            }
            return new End[] {new PipeEnd(server, true), new PipeEnd(client, true)};
        }
    }

    static final class PipeConnectPeer implements ConnectPeer {
        final String name = "\\\\.\\pipe\\ostrel-bench-connect-" + ProcessHandle.current().pid();
        final int instance;
        volatile boolean stopping;

        PipeConnectPeer() throws IOException {
            instance = Pipe.CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 65536, 65536, 0, 0);
            if (instance == -1) {
                throw new IOException("CreateNamedPipe(" + name + "): error " + Pipe.GetLastError());
            }
        }

        /** One instance, served again after each client: ConnectNamedPipe, answer, DisconnectNamedPipe. */
        @Override
        public void serve() throws IOException {
            for (;;) {
                if (Pipe.ConnectNamedPipe(instance, 0) == 0) {
                    int code = Pipe.GetLastError();
                    if (code != ERROR_PIPE_CONNECTED && code != ERROR_NO_DATA) {
                        throw new IOException("ConnectNamedPipe: error " + code);
                    }
                }
                byte[] request = Pipe.ReadFile(instance, 1);
                boolean answered = request != null && request.length == 1;
                if (answered) {
                    if (Pipe.WriteFile(instance, request, 1) != 1) {
                        throw new IOException("WriteFile: error " + Pipe.GetLastError());
                    }
                    Pipe.ReadFile(instance, 1); // null once the client has closed
                }
                Pipe.DisconnectNamedPipe(instance);
                if (!answered && stopping) { // the waker, which sends nothing
                    Pipe.CloseHandle(instance);
                    return;
                }
            }
        }

        /** The instance is busy until the server has disconnected the last client: wait, then open. */
        int open() throws IOException {
            for (;;) {
                int handle = Pipe.CreateFile(name, GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
                if (handle != -1) {
                    return handle;
                }
                int code = Pipe.GetLastError();
                if (code != ERROR_PIPE_BUSY) {
                    throw new IOException("CreateFile(" + name + "): error " + code);
                }
                Pipe.WaitNamedPipe(name, 5000);
            }
        }

        @Override
        public void connectOnce(byte[] ping) throws IOException {
            int handle = open();
            byte[] answer = Pipe.WriteFile(handle, ping, 1) == 1 ? Pipe.ReadFile(handle, 1) : null;
            Pipe.CloseHandle(handle);
            if (answer == null || answer.length != 1) {
                throw new IOException("a round trip failed: error " + Pipe.GetLastError());
            }
        }

        /** Nothing interrupts ConnectNamedPipe: a client that opens and closes wakes it. */
        @Override
        public void stopServing() throws IOException {
            stopping = true;
            Pipe.CloseHandle(open());
        }
    }

    static final class PipeCalls implements CallPeer {
        int handle = -1;

        @Override
        public int getLastError() {
            return Pipe.GetLastError();
        }

        @Override
        public void open() {
            handle = Pipe.CreateFile("/dev/zero", GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
            if (handle == -1) {
                die("CreateFile(/dev/zero): error " + Pipe.GetLastError());
            }
        }

        @Override
        public void pair16(byte[] buffer) {
            if (Pipe.WriteFile(handle, buffer, 16) != 16) {
                die("WriteFile: error " + Pipe.GetLastError());
            }
            byte[] got = Pipe.ReadFile(handle, 16);
            if (got == null || got.length != 16) {
                die("ReadFile: error " + Pipe.GetLastError());
            }
        }

        @Override
        public void close() {
            Pipe.CloseHandle(handle);
        }
    }
}

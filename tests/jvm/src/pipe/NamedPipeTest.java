package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static pipe.Calls.close;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Named pipes end to end in real JVMs: servers and clients on threads and in a second JVM, bulk
 * transfers checked byte for byte, and peer JVMs killed mid-transfer. Every wait is bounded by
 * the class's time-out, so that a fault fails the test instead of holding the build.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class NamedPipeTest {
    private static final AtomicInteger names = new AtomicInteger();
    private final ExecutorService threads = Executors.newCachedThreadPool();

    @AfterEach
    void stopThreads() {
        threads.shutdownNow();
    }

    private static String uniqueName(String what) {
        return "\\\\.\\pipe\\ostrel-jvm-" + ProcessHandle.current().pid() + "-" + what + "-"
                + names.incrementAndGet();
    }

    private static int server(String name, int pipeMode, int openMode) {
        int handle = Pipe.CreateNamedPipe(name, openMode, pipeMode, 1, 65536, 65536, 0, 0);
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, handle,
                () -> "CreateNamedPipe: " + Pipe.FormatMessage(Pipe.GetLastError()));
        return handle;
    }

    private static int client(String name) {
        assertNotEquals(0, Pipe.WaitNamedPipe(name, Win32.NMPWAIT_WAIT_FOREVER),
                () -> "WaitNamedPipe: " + Pipe.FormatMessage(Pipe.GetLastError()));
        int handle = Pipe.CreateFile(name, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                Win32.OPEN_EXISTING, 0, 0);
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, handle,
                () -> "CreateFile: " + Pipe.FormatMessage(Pipe.GetLastError()));
        return handle;
    }

    /** ConnectNamedPipe, where a client that came first (535) is as good as one awaited. */
    private static void connect(int server) {
        if (Pipe.ConnectNamedPipe(server, 0) == 0) {
            assertEquals(Win32.ERROR_PIPE_CONNECTED, Pipe.GetLastError());
        }
    }

    private static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    private static void write(int handle, byte[] data) {
        assertEquals(data.length, Pipe.WriteFile(handle, data, data.length),
                () -> "WriteFile: " + Pipe.FormatMessage(Pipe.GetLastError()));
    }

    /** Reads until the read fails, and returns the code it failed with. */
    private static int readUntilFailure(int handle) {
        while (Pipe.ReadFile(handle, 65536) != null) {
            // what the peer sent before it died
        }
        return Pipe.GetLastError();
    }

    /** Sends each message back until the client closes; returns how many there were. */
    private static int echoUntilClosed(int server, int bytesToRead) {
        int count = 0;
        byte[] message;
        while ((message = Pipe.ReadFile(server, bytesToRead)) != null) {
            write(server, message);
            count++;
        }
        assertEquals(Win32.ERROR_BROKEN_PIPE, Pipe.GetLastError());
        return count;
    }

    @Test
    void echoBetweenTwoThreadsKeepsMessagesWhole() throws Exception {
        String name = uniqueName("echo");
        int server = server(name, Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE,
                Win32.PIPE_ACCESS_DUPLEX);
        Future<Integer> echoed = threads.submit(() -> {
            connect(server);
            return echoUntilClosed(server, 4096);
        });
        int client = client(name);
        String[] messages = {"hello", "", "a message of some length", "x"};
        for (String message : messages) {
            write(client, ascii(message));
            assertArrayEquals(ascii(message), Pipe.ReadFile(client, 4096));
        }
        close(client);
        assertEquals(messages.length, echoed.get(60, TimeUnit.SECONDS));
        close(server);
    }

    /**
     * Windows carries out the calls on a handle opened without overlapped I/O one at a time: a
     * write on the handle that a read blocks waits until the read completes, while the other
     * end's handle stays free.
     */
    @Test
    void aWriteWaitsBehindAReadBlockedOnTheSameHandle() throws Exception {
        String name = uniqueName("turns");
        int server = server(name, Win32.PIPE_TYPE_BYTE, Win32.PIPE_ACCESS_DUPLEX);
        int client = client(name);
        ApiFixture.Started<byte[]> read = ApiFixture.start(threads, () -> Pipe.ReadFile(server, 16));
        read.awaitBlockedIn("ReadFile");
        ApiFixture.Started<Integer> write = ApiFixture.start(threads, () -> Pipe.WriteFile(server, ascii("queued"), 6));
        write.awaitBlockedIn("WriteFile");
        // A write that does not wait returns well within this bound. Through the bridge the
        // thread sleeps in the forwarder whatever the host does, so blocked looks like returning.
        assertThrows(TimeoutException.class, () -> write.result().get(200, TimeUnit.MILLISECONDS),
                "the write ran while the read held the handle");
        write(client, ascii("go"));
        assertArrayEquals(ascii("go"), read.result().get(60, TimeUnit.SECONDS));
        assertEquals(6, write.result().get(60, TimeUnit.SECONDS));
        assertArrayEquals(ascii("queued"), Pipe.ReadFile(client, 16));
        close(client);
        close(server);
    }

    @Test
    void aShortMessageModeReadGives234AndTheRestNext() {
        String name = uniqueName("more-data");
        int server = server(name, Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE,
                Win32.PIPE_ACCESS_DUPLEX);
        int client = client(name);
        write(client, ascii("a longer message"));
        assertArrayEquals(ascii("a longer"), Pipe.ReadFile(server, 8));
        assertEquals(Win32.ERROR_MORE_DATA, Pipe.GetLastError());
        assertArrayEquals(ascii(" message"), Pipe.ReadFile(server, 64));
        close(client);
        assertNull(Pipe.ReadFile(server, 64));
        assertEquals(Win32.ERROR_BROKEN_PIPE, Pipe.GetLastError());
        close(server);
    }

    @Test
    void aClientInASecondJvmIsServed() throws Exception {
        String name = uniqueName("second-jvm");
        int server = server(name, Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE,
                Win32.PIPE_ACCESS_DUPLEX);
        try (PeerJvm peer = new PeerJvm("echo", name, "100")) {
            connect(server);
            assertEquals(100, echoUntilClosed(server, 4096));
            assertEquals(0, peer.exitValue());
        }
        close(server);
    }

    /** Byte i of a bulk transfer, so that a lost, doubled or shifted byte shows. */
    private static byte byteAt(long i) {
        return (byte) (i * 131 + i / 251);
    }

    @Test
    void sixtyFourMebibytesInMixedSizesArriveByteForByte() throws Exception {
        String name = uniqueName("bulk");
        long total = 64L << 20;
        int server = server(name, Win32.PIPE_TYPE_BYTE, Win32.PIPE_ACCESS_DUPLEX);
        int[] writeSizes = {1, 4096, 65536, 7, 1 << 20, 300, 3 << 20, 65535};
        Future<?> writer = threads.submit(() -> {
            int client = client(name);
            long sent = 0;
            for (int n = 0; sent < total; n++) {
                int size = (int) Math.min(writeSizes[n % writeSizes.length], total - sent);
                byte[] chunk = new byte[size];
                for (int i = 0; i < size; i++) {
                    chunk[i] = byteAt(sent + i);
                }
                write(client, chunk);
                sent += size;
            }
            assertNotEquals(0, Pipe.FlushFileBuffers(client));
            close(client);
            return null;
        });
        connect(server);
        int[] readSizes = {65536, 13, 1 << 20, 4096, 1, 200000};
        long received = 0;
        long mismatches = 0;
        for (int n = 0; received < total; n++) {
            byte[] got = Pipe.ReadFile(server, readSizes[n % readSizes.length]);
            assertNotNull(got, () -> "ReadFile: " + Pipe.FormatMessage(Pipe.GetLastError()));
            for (int i = 0; i < got.length; i++) {
                if (got[i] != byteAt(received + i)) {
                    mismatches++;
                }
            }
            received += got.length;
        }
        writer.get(60, TimeUnit.SECONDS);
        assertEquals(total, received);
        assertEquals(0, mismatches);
        assertNull(Pipe.ReadFile(server, 16));
        assertEquals(Win32.ERROR_BROKEN_PIPE, Pipe.GetLastError());
        close(server);
    }

    @Test
    void sixtyFourPipesServedBySixtyFourThreadsAtOnce() throws Exception {
        int pipes = 64;
        int rounds = 100;
        List<Future<Integer>> servers = new ArrayList<>();
        List<Future<Boolean>> clients = new ArrayList<>();
        for (int p = 0; p < pipes; p++) {
            String name = uniqueName("many");
            int server = server(name, Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE,
                    Win32.PIPE_ACCESS_DUPLEX);
            servers.add(threads.submit(() -> {
                connect(server);
                int count = echoUntilClosed(server, 256);
                close(server);
                return count;
            }));
            int pipe = p;
            clients.add(threads.submit(() -> {
                int client = client(name);
                for (int r = 0; r < rounds; r++) {
                    byte[] message = ascii(pipe + ":" + r);
                    write(client, message);
                    assertArrayEquals(message, Pipe.ReadFile(client, 256));
                }
                close(client);
                return true;
            }));
        }
        for (Future<Boolean> client : clients) {
            assertEquals(true, client.get(60, TimeUnit.SECONDS));
        }
        for (Future<Integer> server : servers) {
            assertEquals(rounds, server.get(60, TimeUnit.SECONDS));
        }
    }

    @Test
    void aClientJvmKilledMidTransferFailsTheServerWhichServesTheNextClient() throws Exception {
        String name = uniqueName("killed-client");
        int server = server(name, Win32.PIPE_TYPE_BYTE, Win32.PIPE_ACCESS_DUPLEX);
        try (PeerJvm peer = new PeerJvm("client", name)) {
            connect(server);
            peer.awaitReady();
            assertNotNull(Pipe.ReadFile(server, 65536)); // the transfer is under way
            peer.kill();
            assertEquals(Win32.ERROR_BROKEN_PIPE, readUntilFailure(server));
            assertEquals(-1, Pipe.WriteFile(server, ascii("anyone?"), 7));
            assertEquals(Win32.ERROR_NO_DATA, Pipe.GetLastError());
        }
        assertNotEquals(0, Pipe.DisconnectNamedPipe(server));
        try (PeerJvm next = new PeerJvm("echo", name, "3")) {
            connect(server);
            for (int i = 0; i < 3; i++) {
                byte[] message = Pipe.ReadFile(server, 256);
                assertNotNull(message);
                write(server, message);
            }
            assertEquals(0, next.exitValue());
        }
        close(server);
    }

    @Test
    void aServerJvmKilledMidTransferFailsTheClientAndTheNextServerTakesTheName() throws Exception {
        String name = uniqueName("killed-server");
        try (PeerJvm peer = new PeerJvm("server", name)) {
            peer.awaitReady(); // the pipe exists
            int client = client(name);
            assertNotNull(Pipe.ReadFile(client, 65536));
            peer.kill();
            assertEquals(Win32.ERROR_BROKEN_PIPE, readUntilFailure(client));
            assertEquals(-1, Pipe.WriteFile(client, ascii("hello?"), 6));
            assertEquals(Win32.ERROR_NO_DATA, Pipe.GetLastError());
            close(client);
        }
        int next = server(name, Win32.PIPE_TYPE_BYTE,
                Win32.PIPE_ACCESS_DUPLEX | Win32.FILE_FLAG_FIRST_PIPE_INSTANCE);
        int client = client(name);
        write(client, ascii("new server"));
        assertArrayEquals(ascii("new server"), Pipe.ReadFile(next, 64));
        close(client);
        close(next);
    }

    @Test
    void pipeFailuresReachJavaWithWindowsCodes() {
        String name = uniqueName("codes");
        assertEquals(0, Pipe.WaitNamedPipe(name, Win32.NMPWAIT_USE_DEFAULT_WAIT));
        assertEquals(Win32.ERROR_FILE_NOT_FOUND, Pipe.GetLastError());
        assertEquals(-1, Pipe.CreateNamedPipe("not-a-pipe", Win32.PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, 0));
        assertEquals(Win32.ERROR_INVALID_NAME, Pipe.GetLastError());
        int server = server(name, Win32.PIPE_TYPE_BYTE, Win32.PIPE_ACCESS_DUPLEX);
        assertNull(Pipe.ReadFile(server, 16));
        assertEquals(Win32.ERROR_PIPE_LISTENING, Pipe.GetLastError());
        int client = client(name);
        assertEquals(Win32.INVALID_HANDLE_VALUE, Pipe.CreateFile(name,
                Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0, Win32.OPEN_EXISTING, 0, 0));
        assertEquals(Win32.ERROR_PIPE_BUSY, Pipe.GetLastError());
        assertEquals(0, Pipe.ConnectNamedPipe(server, 0));
        assertEquals(Win32.ERROR_PIPE_CONNECTED, Pipe.GetLastError());
        assertNotEquals(0, Pipe.DisconnectNamedPipe(server));
        assertEquals(-1, Pipe.WriteFile(client, ascii("x"), 1));
        assertEquals(Win32.ERROR_PIPE_NOT_CONNECTED, Pipe.GetLastError());
        close(client);
        close(server);
    }
}

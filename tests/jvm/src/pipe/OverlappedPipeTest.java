package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static pipe.OverlappedFixture.ascii;
import static pipe.OverlappedFixture.associate;
import static pipe.OverlappedFixture.client;
import static pipe.OverlappedFixture.close;
import static pipe.OverlappedFixture.error;
import static pipe.OverlappedFixture.port;
import static pipe.OverlappedFixture.server;
import static pipe.OverlappedFixture.text;
import static pipe.OverlappedFixture.uniqueName;

import java.nio.ByteBuffer;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import pipe.OverlappedFixture.Entries;
import pipe.OverlappedFixture.Operation;

/**
 * Overlapped pipe I/O through {@link Overlapped} in a real JVM: connecting, a read and a write
 * under way at once on one handle, completions through a port with each handle's key, cancels,
 * the codes of an operation not yet done, and message reads longer than their region.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class OverlappedPipeTest {
    private static final int BYTES = Win32.PIPE_TYPE_BYTE | Win32.PIPE_READMODE_BYTE;
    private static final int MESSAGES = Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE;

    /** A connected pair: an overlapped server instance and an overlapped client. */
    private record Pair(int server, int client) implements AutoCloseable {
        static Pair open(int pipeMode) {
            String name = uniqueName("pair");
            int server = OverlappedFixture.server(name, pipeMode, 1);
            try (Operation connect = new Operation(0)) {
                connect.connect(server).assertPending();
                int client = OverlappedFixture.client(name, true);
                assertEquals(0, connect.await(server));
                return new Pair(server, client);
            }
        }

        @Override
        public void close() {
            OverlappedFixture.close(client);
            OverlappedFixture.close(server);
        }
    }

    @Test
    void aServerConnectsItsClientAndBothEndsReadAndWrite() {
        String name = uniqueName("connect");
        int server = server(name, BYTES, 2);
        try (Operation connect = new Operation(0); Operation write = new Operation(64);
                Operation read = new Operation(64)) {
            connect.connect(server).assertPending();
            assertEquals(-1, Overlapped.GetOverlappedResult(server, connect.record, 0, false));
            assertEquals(Win32.ERROR_IO_INCOMPLETE, error(), "no client yet");
            int client = client(name, true);
            assertEquals(0, connect.await(server));
            assertEquals(0, connect.internal(), "the record's status once connected");

            write.write(client, ascii("ping")).assertStarted();
            assertEquals(4, write.await(client));
            read.read(server, 64).assertStarted();
            assertEquals(4, read.await(server));
            assertEquals("ping", text(read.data, 4));
            assertEquals(0, read.internal(), "Internal, reaped into the JVM's record");
            assertEquals(4, read.internalHigh(), "InternalHigh, reaped into the JVM's record");

            write.write(server, ascii("pong!")).assertStarted();
            assertEquals(5, write.await(server));
            read.read(client, 64).assertStarted();
            assertEquals(5, read.await(client));
            assertEquals("pong!", text(read.data, 5));

            // A client that came first: the next instance's connect is done before it starts.
            int second = server(name, BYTES, 2);
            int early = client(name, true);
            assertEquals(0, connect.connect(second).result);
            assertEquals(Win32.ERROR_PIPE_CONNECTED, connect.error);
            close(early);
            close(second);
            close(client);
        }
        close(server);
    }

    @Test
    void aReadAndAWriteAreUnderWayAtOnceOnOneHandle() {
        try (Pair pair = Pair.open(BYTES); Operation read = new Operation(64);
                Operation write = new Operation(64); Operation other = new Operation(64)) {
            read.read(pair.server(), 64).assertPending();
            assertEquals(-1, Overlapped.GetOverlappedResult(pair.server(), read.record, 0, false));
            assertEquals(Win32.ERROR_IO_INCOMPLETE, error(), "the read waits for bytes");
            assertEquals(OverlappedFixture.STATUS_PENDING, read.internal(), "the record of a read under way");

            // The read under way does not hold a write on the same handle.
            write.write(pair.server(), ascii("to client")).assertStarted();
            assertEquals(9, write.await(pair.server()));
            other.read(pair.client(), 64).assertStarted();
            assertEquals(9, other.await(pair.client()));
            assertEquals("to client", text(other.data, 9));

            other.write(pair.client(), ascii("to server")).assertStarted();
            assertEquals(9, other.await(pair.client()));
            assertEquals(9, read.await(pair.server()));
            assertEquals("to server", text(read.data, 9));
        }
    }

    /**
     * A read under way whose record is a slice of a buffer, part of which an earlier call named,
     * and the whole of which a later one names: the record keeps the read's state until it
     * completes, with its count, and a cancel finds it.
     */
    @Test
    void aRecordInsideMemoryNamedAgainKeepsItsOperation() {
        ByteBuffer whole = ByteBuffer.allocateDirect(8192);
        // Each holds the one before it; the record lies inside all of them.
        ByteBuffer[] around = {whole.slice(0, 1024), whole.slice(0, 4096), whole};
        ByteBuffer record = whole.slice(64, Overlapped.OVERLAPPED_SIZE);
        ByteBuffer data = ByteBuffer.allocateDirect(64);
        try (Pair pair = Pair.open(MESSAGES); Operation write = new Operation(64)) {
            Overlapped.GetOverlappedResult(pair.server(), around[0], 512, false); // a record never used
            for (int round = 0; round < 2; round++) {
                assertEquals(0, Overlapped.ReadFile(pair.server(), data, 0, 64, record, 0));
                assertEquals(Win32.ERROR_IO_PENDING, error());
                Overlapped.GetOverlappedResult(pair.server(), around[round + 1], 2048, false);
                assertEquals(-1, Overlapped.GetOverlappedResult(pair.server(), record, 0, false));
                assertEquals(Win32.ERROR_IO_INCOMPLETE, error(), "round " + round + ": the read waits");
                if (round == 0) {
                    write.write(pair.client(), ascii("ping")).assertStarted();
                    assertEquals(4, write.await(pair.client()));
                    assertEquals(4, Overlapped.GetOverlappedResult(pair.server(), record, 0, true));
                    assertEquals("ping", text(data, 4));
                } else {
                    assertNotEquals(0, Overlapped.CancelIoEx(pair.server(), record, 0), "the read is found");
                    assertEquals(-1, Overlapped.GetOverlappedResult(pair.server(), record, 0, true));
                    assertEquals(Win32.ERROR_OPERATION_ABORTED, error());
                }
            }
        }
    }

    @Test
    void aPortHandsOutEachCompletionWithItsHandlesKey() {
        int port = port();
        try (Pair pair = Pair.open(BYTES); Operation serverRead = new Operation(64);
                Operation clientRead = new Operation(64); Operation serverWrite = new Operation(64);
                Operation clientWrite = new Operation(64)) {
            associate(pair.server(), port, 11);
            associate(pair.client(), port, 22);
            serverRead.read(pair.server(), 64).assertPending();
            clientRead.read(pair.client(), 64).assertPending();
            serverWrite.write(pair.server(), ascii("s2c")).assertStarted();
            clientWrite.write(pair.client(), ascii("c2s!")).assertStarted();
            assertNotEquals(0, Overlapped.PostQueuedCompletionStatus(port, 0, 99, 0));

            Map<Long, Operation> byAddress = new HashMap<>();
            Map<Operation, Long> keys = Map.of(serverRead, 11L, serverWrite, 11L, clientRead, 22L,
                    clientWrite, 22L);
            Map<Operation, Integer> counts = Map.of(serverRead, 4, serverWrite, 3, clientRead, 3,
                    clientWrite, 4);
            for (Operation operation : keys.keySet()) {
                byAddress.put(operation.address(), operation);
            }
            Entries entries = new Entries(8);
            int seen = 0;
            boolean posted = false;
            while (seen < 4 || !posted) {
                int taken = entries.take(port, 8, 30_000);
                assertNotEquals(-1, taken, () -> "GetQueuedCompletionStatusEx: " + error());
                for (int entry = 0; entry < taken; entry++) {
                    if (entries.key(entry) == 99) {
                        assertEquals(0, entries.overlapped(entry), "the posted entry's value");
                        posted = true;
                        continue;
                    }
                    Operation operation = byAddress.remove(entries.overlapped(entry));
                    assertTrue(operation != null,
                            "an entry of no operation, or of one twice: " + entries.overlapped(entry));
                    assertEquals(keys.get(operation), entries.key(entry), "the handle's key");
                    assertEquals(counts.get(operation), entries.bytes(entry), "bytes transferred");
                    assertEquals(0, entries.status(entry), "status");
                    assertEquals(counts.get(operation).longValue(), operation.internalHigh());
                    seen++;
                }
            }
            assertEquals("c2s!", text(serverRead.data, 4));
            assertEquals("s2c", text(clientRead.data, 3));
            assertEquals(-1, entries.take(port, 8, 0));
            assertEquals(Overlapped.WAIT_TIMEOUT, error(), "no entry left over");
        }
        close(port);
    }

    @Test
    void aCancelEndsAPendingReadWith995AndThePipeGoesOn() {
        try (Pair pair = Pair.open(BYTES); Operation read = new Operation(64);
                Operation write = new Operation(64)) {
            read.read(pair.server(), 64).assertPending();
            assertNotEquals(0, Overlapped.CancelIoEx(pair.server(), read.record, 0),
                    () -> "CancelIoEx: " + error());
            assertEquals(-1, Overlapped.GetOverlappedResult(pair.server(), read.record, 0, true));
            assertEquals(Win32.ERROR_OPERATION_ABORTED, error());
            assertEquals(0, read.internalHigh(), "a cancelled read's count");

            // The pipe is whole: bytes written after the cancel reach the next read.
            write.write(pair.client(), ascii("after")).assertStarted();
            assertEquals(5, write.await(pair.client()));
            read.read(pair.server(), 64).assertStarted();
            assertEquals(5, read.await(pair.server()));
            assertEquals("after", text(read.data, 5));
        }
    }

    @Test
    void aCancelWithNothingUnderWayFails1168() {
        try (Pair pair = Pair.open(BYTES); Operation read = new Operation(64)) {
            assertEquals(0, Overlapped.CancelIoEx(pair.server(), null, 0));
            assertEquals(Win32.ERROR_NOT_FOUND, error(), "nothing ever started on the handle");
            read.read(pair.server(), 64).assertPending();
            assertNotEquals(0, Overlapped.CancelIoEx(pair.server(), null, 0));
            assertEquals(-1, Overlapped.GetOverlappedResult(pair.server(), read.record, 0, true));
            assertEquals(Win32.ERROR_OPERATION_ABORTED, error());
            assertEquals(0, Overlapped.CancelIoEx(pair.server(), read.record, 0));
            assertEquals(Win32.ERROR_NOT_FOUND, error(), "the record's operation is done");
            assertEquals(0, Overlapped.CancelIoEx(pair.server(), null, 0));
            assertEquals(Win32.ERROR_NOT_FOUND, error(), "nothing under way on the handle");
        }
    }

    @Test
    void aMessageLongerThanTheReadCompletesWith234AndKeepsTheRest() {
        try (Pair pair = Pair.open(MESSAGES); Operation write = new Operation(64);
                Operation read = new Operation(64)) {
            write.write(pair.client(), ascii("0123456789")).assertStarted();
            assertEquals(10, write.await(pair.client()));

            read.read(pair.server(), 4);
            assertEquals(0, read.result, "a read of part of a message");
            if (read.error != Win32.ERROR_MORE_DATA) {
                assertEquals(Win32.ERROR_IO_PENDING, read.error, "the read's code");
            }
            assertEquals(-1, Overlapped.GetOverlappedResult(pair.server(), read.record, 0, true));
            assertEquals(Win32.ERROR_MORE_DATA, error());
            assertEquals(4, read.internalHigh(), "the region is full");
            assertEquals("0123", text(read.data, 4));

            read.read(pair.server(), 64).assertStarted();
            assertEquals(6, read.await(pair.server()));
            assertEquals("456789", text(read.data, 6));
        }
    }

    @Test
    void wideNamesReachThePipeAndPeekSeesWhatWaits() {
        String name = uniqueName("caf\u00e9");
        int server = Overlapped.CreateNamedPipeW(name,
                Win32.PIPE_ACCESS_DUPLEX | Win32.FILE_FLAG_OVERLAPPED, MESSAGES, 1, 4096, 4096, 0, 0);
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, server, () -> "CreateNamedPipeW: " + error());
        try (Operation connect = new Operation(0); Operation write = new Operation(64)) {
            connect.connect(server).assertPending();
            assertNotEquals(0, Overlapped.WaitNamedPipeW(name, 5000), () -> "WaitNamedPipeW: " + error());
            int client = Overlapped.CreateFileW(name, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                    Win32.OPEN_EXISTING, Win32.FILE_FLAG_OVERLAPPED, 0);
            assertNotEquals(Win32.INVALID_HANDLE_VALUE, client, () -> "CreateFileW: " + error());
            assertEquals(0, connect.await(server));
            assertNotEquals(0, Overlapped.SetNamedPipeHandleState(client, Win32.PIPE_READMODE_MESSAGE));

            write.write(server, ascii("peeked")).assertStarted();
            assertEquals(6, write.await(server));
            ByteBuffer peek = OverlappedFixture.aligned(16);
            int[] counts = new int[3];
            assertNotEquals(0, Overlapped.PeekNamedPipe(client, peek, 8, 4, counts),
                    () -> "PeekNamedPipe: " + error());
            assertEquals(4, counts[0], "bytes copied");
            assertEquals(6, counts[1], "bytes available");
            assertEquals(2, counts[2], "bytes left of the message");
            assertEquals("peek", text(peek.slice(8, 4), 4));
            assertEquals(0, peek.get(12), "past the region peeked into");
            close(client);
        }
        close(server);
    }
}

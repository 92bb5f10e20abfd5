package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static pipe.OverlappedFixture.associate;
import static pipe.OverlappedFixture.awaitInside;
import static pipe.OverlappedFixture.client;
import static pipe.OverlappedFixture.close;
import static pipe.OverlappedFixture.error;
import static pipe.OverlappedFixture.port;
import static pipe.OverlappedFixture.server;
import static pipe.OverlappedFixture.uniqueName;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import pipe.OverlappedFixture.Entries;
import pipe.OverlappedFixture.Operation;

/**
 * The memory rule of {@link Overlapped}: the system writes a record and its data when the
 * operation completes, long after the call; kept reachable as the class says, they are written
 * exactly once and nothing else is, while the JVM collects garbage hard, when the handle closes
 * with operations pending. Bounded in count: a few rounds of a few dozen operations.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class OverlappedMemoryTest {
    private static final int PIPES = 24;
    private static final int ROUNDS = 3;
    private static final int SIZE = 4096;
    private static final byte UNTOUCHED = (byte) 0xA5;

    private final ExecutorService threads = Executors.newCachedThreadPool();

    @AfterEach
    void stopThreads() {
        threads.shutdownNow();
    }

    private static byte payloadByte(int round, int pipe, int i) {
        return (byte) (round * 31 + pipe * 7 + i);
    }

    /** Direct buffers that no call is given, filled with a pattern that must stay. */
    private static List<ByteBuffer> bystanders(int count) {
        List<ByteBuffer> buffers = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            ByteBuffer buffer = ByteBuffer.allocateDirect(SIZE);
            for (int at = 0; at < SIZE; at++) {
                buffer.put(at, UNTOUCHED);
            }
            buffers.add(buffer);
        }
        return buffers;
    }

    private static void assertUntouched(List<ByteBuffer> buffers) {
        for (ByteBuffer buffer : buffers) {
            for (int at = 0; at < SIZE; at++) {
                assertEquals(UNTOUCHED, buffer.get(at), "a bystander's byte " + at);
            }
        }
    }

    /**
     * Garbage, direct buffers among it, and System.gc, until told to stop: each collection may
     * move the Java heap and frees the dropped buffers' native memory for reuse.
     */
    private Future<Integer> storm(AtomicBoolean stop) {
        return threads.submit(() -> {
            int collections = 0;
            List<Object> held = new ArrayList<>();
            while (!stop.get() && collections < 2000) {
                for (int i = 0; i < 64; i++) {
                    held.add(new byte[1024 + i * 64]);
                    held.add(ByteBuffer.allocateDirect(256 + i));
                }
                held.clear();
                System.gc();
                collections++;
            }
            return collections;
        });
    }

    @Test
    void manyOperationsPendingWhileTheJvmCollectsGarbageHard() throws Exception {
        String name = uniqueName("storm");
        int port = port();
        int[] servers = new int[PIPES];
        int[] clients = new int[PIPES];
        for (int pipe = 0; pipe < PIPES; pipe++) {
            servers[pipe] = server(name, Win32.PIPE_TYPE_BYTE, PIPES);
            try (Operation connect = new Operation(0)) {
                connect.connect(servers[pipe]).assertPending();
                clients[pipe] = client(name, false);
                assertEquals(0, connect.await(servers[pipe]));
            }
            associate(servers[pipe], port, 1000 + pipe);
        }
        List<ByteBuffer> bystanders = bystanders(8);
        AtomicBoolean stop = new AtomicBoolean();
        Future<Integer> collections = storm(stop);
        Entries entries = new Entries(PIPES);
        for (int round = 0; round < ROUNDS; round++) {
            // Fresh memory each round: last round's buffers are garbage now, and their native
            // memory may come back as these.
            Map<Long, Operation> pending = new HashMap<>();
            Operation[] reads = new Operation[PIPES];
            for (int pipe = 0; pipe < PIPES; pipe++) {
                reads[pipe] = new Operation(SIZE).read(servers[pipe], SIZE).assertPending();
                pending.put(reads[pipe].address(), reads[pipe]);
            }
            System.gc();
            for (int pipe = 0; pipe < PIPES; pipe++) {
                byte[] payload = new byte[SIZE / 2 + pipe];
                for (int i = 0; i < payload.length; i++) {
                    payload[i] = payloadByte(round, pipe, i);
                }
                assertEquals(payload.length, Pipe.WriteFile(clients[pipe], payload, payload.length));
            }
            int reaped = 0;
            while (reaped < PIPES) {
                int taken = entries.take(port, PIPES, 30_000);
                assertNotEquals(-1, taken, () -> "GetQueuedCompletionStatusEx: " + error());
                for (int entry = 0; entry < taken; entry++) {
                    Operation read = pending.remove(entries.overlapped(entry));
                    assertTrue(read != null, "an entry of no read under way");
                    int pipe = (int) (entries.key(entry) - 1000);
                    assertEquals(read, reads[pipe], "the key of the read's handle");
                    int count = SIZE / 2 + pipe;
                    assertEquals(count, entries.bytes(entry));
                    assertEquals(count, read.internalHigh());
                    for (int i = 0; i < count; i++) {
                        assertEquals(payloadByte(round, pipe, i), read.data.get(i),
                                "round " + round + ", pipe " + pipe + ", byte " + i);
                    }
                    assertEquals(0, read.data.get(count), "past the bytes read");
                    reaped++;
                }
            }
            for (Operation read : reads) {
                read.close();
            }
        }
        stop.set(true);
        assertTrue(collections.get(60, TimeUnit.SECONDS) > 0);
        assertUntouched(bystanders);
        for (int pipe = 0; pipe < PIPES; pipe++) {
            close(clients[pipe]);
            close(servers[pipe]);
        }
        close(port);
    }

    /**
     * A port closed while a thread waits on it and an operation of its handle is under way: the
     * wait ends without an entry, and the operation still completes into its record and data,
     * which GetOverlappedResult then reaps.
     */
    @Test
    void aPortClosedUnderItsWaiterLeavesItsOperationsToGetOverlappedResult() throws Exception {
        String name = uniqueName("closed-port");
        int port = port();
        int server = server(name, Win32.PIPE_TYPE_BYTE, 1);
        try (Operation connect = new Operation(0); Operation read = new Operation(SIZE);
                Operation write = new Operation(SIZE)) {
            connect.connect(server).assertPending();
            int client = client(name, true);
            assertEquals(0, connect.await(server));
            associate(server, port, 5);
            read.read(server, SIZE).assertPending();
            AtomicReference<Thread> waiter = new AtomicReference<>();
            Future<Integer> taken = threads.submit(() -> {
                waiter.set(Thread.currentThread());
                return new Entries(4).take(port, 4, 3_000);
            });
            while (waiter.get() == null) {
                Thread.onSpinWait();
            }
            awaitInside(waiter.get(), "GetQueuedCompletionStatusEx");
            close(port);
            assertEquals(-1, taken.get(60, TimeUnit.SECONDS), "the wait took no entry");

            write.write(client, OverlappedFixture.ascii("late")).assertStarted();
            assertEquals(4, write.await(client));
            assertEquals(4, read.await(server));
            assertEquals(4, read.internalHigh());
            assertEquals("late", OverlappedFixture.text(read.data, 4));
            close(client);
        }
        close(server);
    }

    /**
     * Closing a handle with operations pending completes each, with a failure, exactly once:
     * each record's entry comes from the port, its record holds a final status, and no data is
     * written into its region.
     */
    @Test
    void aCloseWithOperationsPendingCompletesThemAll() throws Exception {
        String name = uniqueName("close");
        int port = port();
        int connected = server(name, Win32.PIPE_TYPE_BYTE, 2);
        int listening = server(name, Win32.PIPE_TYPE_BYTE, 2);
        List<ByteBuffer> bystanders = bystanders(2);
        try (Operation connect = new Operation(0); Operation read = new Operation(SIZE);
                Operation waiting = new Operation(0)) {
            connect.connect(connected).assertPending();
            int client = client(name, true);
            assertEquals(0, connect.await(connected));
            associate(connected, port, 1);
            associate(listening, port, 2);
            for (int at = 0; at < SIZE; at++) {
                read.data.put(at, UNTOUCHED);
            }
            read.read(connected, SIZE).assertPending();
            waiting.connect(listening).assertPending();
            AtomicBoolean stop = new AtomicBoolean();
            Future<Integer> collections = storm(stop);

            close(connected);
            close(listening);
            Map<Long, Operation> pending = new HashMap<>(Map.of(read.address(), read,
                    waiting.address(), waiting));
            Entries entries = new Entries(4);
            while (!pending.isEmpty()) {
                int taken = entries.take(port, 4, 30_000);
                assertNotEquals(-1, taken, () -> "GetQueuedCompletionStatusEx: " + error());
                for (int entry = 0; entry < taken; entry++) {
                    Operation operation = pending.remove(entries.overlapped(entry));
                    assertTrue(operation != null, "an entry of no operation, or of one twice");
                    assertTrue(entries.status(entry) < 0, "an error status: " + entries.status(entry));
                    assertEquals(entries.status(entry), (int) operation.internal(), "the record's status");
                    assertEquals(0, entries.bytes(entry));
                }
            }
            stop.set(true);
            collections.get(60, TimeUnit.SECONDS);
            assertEquals(-1, entries.take(port, 4, 0));
            assertEquals(Overlapped.WAIT_TIMEOUT, error(), "one entry each");
            for (int at = 0; at < SIZE; at++) {
                assertEquals(UNTOUCHED, read.data.get(at), "the aborted read's byte " + at);
            }
            close(client);
        }
        assertUntouched(bystanders);
        close(port);
    }
}

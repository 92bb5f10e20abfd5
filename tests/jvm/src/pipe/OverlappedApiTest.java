package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static pipe.ApiFixture.LONG;
import static pipe.ApiFixture.ascii;
import static pipe.ApiFixture.await;
import static pipe.ApiFixture.pattern;
import static pipe.ApiFixture.readFully;
import static pipe.ApiFixture.text;
import static pipe.ApiFixture.uniqueName;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The API on overlapped handles: full duplex, time-outs that cancel, close and interrupt of
 * blocked calls, a server end's close, client messages, parked waiters. Skipped where the system's
 * kernel32 gives no overlapped pipe handles, where the API keeps synchronous ones.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class OverlappedApiTest {
    private final ApiFixture fixture = new ApiFixture();

    @BeforeEach
    void requireOverlappedHandles() {
        assumeTrue(OverlappedIo.supported(), "this kernel32 gives no overlapped pipe handles");
    }

    @AfterEach
    void stopThreads() {
        fixture.close();
    }

    /** A server, a client connected to it and the server's end, closed together. */
    private final class Pair implements AutoCloseable {
        final PipeServer server;
        final PipeConnection client;
        final PipeConnection served;

        Pair(String what, PipeOptions options) throws Exception {
            server = PipeServer.open(uniqueName(what), options);
            Future<PipeConnection> accepted = fixture.inBackground(server::accept);
            client = PipeConnection.connect(server.name(), LONG);
            served = await(accepted);
        }

        @Override
        public void close() {
            client.close();
            served.close();
            server.close();
        }
    }

    /** A task on a thread of its own, and that thread, so that a test can interrupt it. */
    private record Blocked<T>(Thread thread, CompletableFuture<T> result) {
        static <T> Blocked<T> start(Callable<T> task) {
            CompletableFuture<T> result = new CompletableFuture<>();
            Thread thread = new Thread(() -> {
                try {
                    result.complete(task.call());
                } catch (Throwable e) {
                    result.completeExceptionally(e);
                }
            }, "blocked");
            thread.setDaemon(true);
            thread.start();
            return new Blocked<>(thread, result);
        }

        /** Waits until the thread is parked waiting for an operation's completion. */
        Blocked<T> awaitParked() throws InterruptedException {
            long deadline = System.nanoTime() + LONG.toNanos();
            while (!parkedOnOperation(thread)) {
                assertFalse(result.isDone(), () -> "ended before it blocked: " + result);
                assertTrue(System.nanoTime() < deadline, "never parked on an operation");
                Thread.sleep(1);
            }
            return this;
        }

        Throwable failure() throws InterruptedException, java.util.concurrent.TimeoutException {
            try {
                result.get(LONG.toSeconds(), TimeUnit.SECONDS);
            } catch (ExecutionException e) {
                return e.getCause();
            }
            throw new AssertionError("the call returned: " + result.join());
        }
    }

    static boolean parkedOnOperation(Thread thread) {
        Thread.State state = thread.getState();
        boolean parked = state == Thread.State.WAITING || state == Thread.State.TIMED_WAITING;
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (parked && frame.getClassName().equals("pipe.Completions$Operation") && frame.getMethodName().equals("await")) {
                return true;
            }
            if (frame.getClassName().equals("pipe.Completions$Operation") && frame.getMethodName().equals("awaitEvent")) {
                return true; // a platform thread's wait in the system, on its record's event
            }
        }
        return false;
    }

    @Test
    void aReadBlockedOnEachEndLetsItsOwnWritesThrough() throws Exception {
        try (Pair pair = new Pair("duplex", PipeOptions.defaults())) {
            // Each end has a read pending while it writes: the request and its answer cross.
            Blocked<byte[]> clientReads = Blocked.start(() -> readFully(pair.client, 6)).awaitParked();
            Blocked<byte[]> servedReads = Blocked.start(() -> readFully(pair.served, 7)).awaitParked();
            pair.client.write(ByteBuffer.wrap(ascii("request")));
            assertEquals("request", text(servedReads.result().get(LONG.toSeconds(), TimeUnit.SECONDS)));
            pair.served.write(ByteBuffer.wrap(ascii("answer")));
            assertEquals("answer", text(clientReads.result().get(LONG.toSeconds(), TimeUnit.SECONDS)));
        }
    }

    @Test
    void aReadTimeOutCancelsTheReadAndTheNextReadGetsEveryByte() throws Exception {
        try (Pair pair = new Pair("read-timeout", PipeOptions.defaults())) {
            assertEquals(Duration.ZERO, pair.served.readTimeout());
            pair.served.setReadTimeout(Duration.ofMillis(50));
            assertEquals(Duration.ofMillis(50), pair.served.readTimeout());
            for (int round = 0; round < 20; round++) {
                byte[] data = pattern(100 + round, round);
                PipeTimeoutException timedOut = assertThrows(PipeTimeoutException.class,
                        () -> pair.served.read(ByteBuffer.allocate(16)));
                assertTrue(timedOut.getMessage().contains("ReadFile"), timedOut.getMessage());
                assertTrue(pair.served.isOpen());
                pair.client.write(ByteBuffer.wrap(data));
                assertArrayEquals(data, readFully(pair.served, data.length), "round " + round);
            }
            // Bytes that come as the time-out runs out are read once, by this read or the next.
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            byte[] sent = pattern(5000, 9);
            Future<Void> writer = fixture.inBackground(() -> {
                for (int at = 0; at < sent.length; at += 50) {
                    pair.client.write(ByteBuffer.wrap(sent, at, 50));
                }
                return null;
            });
            pair.served.setReadTimeout(Duration.ofNanos(200_000));
            while (got.size() < sent.length) {
                ByteBuffer buffer = ByteBuffer.allocateDirect(64);
                try {
                    pair.served.read(buffer);
                } catch (PipeTimeoutException e) {
                    // and again
                }
                buffer.flip();
                byte[] bytes = new byte[buffer.remaining()];
                buffer.get(bytes);
                got.write(bytes);
            }
            await(writer);
            assertArrayEquals(sent, got.toByteArray());
            pair.served.setReadTimeout(Duration.ZERO);
            assertThrows(IllegalArgumentException.class, () -> pair.served.setReadTimeout(Duration.ofMillis(-1)));
        }
    }

    @Test
    void aWriteTimeOutCancelsTheWriteAndTheStreamGoesOnInOrder() throws Exception {
        try (Pair pair = new Pair("write-timeout", PipeOptions.defaults())) {
            pair.served.setWriteTimeout(Duration.ofMillis(100));
            assertEquals(Duration.ofMillis(100), pair.served.writeTimeout());
            byte[] big = pattern(8 << 20, 3);
            // The client does not read: the write cannot end.
            assertThrows(PipeTimeoutException.class, () -> pair.served.write(ByteBuffer.wrap(big)));
            assertTrue(pair.served.isOpen());
            pair.served.setWriteTimeout(Duration.ZERO);
            Future<byte[]> reader = fixture.inBackground(() -> {
                ByteArrayOutputStream got = new ByteArrayOutputStream();
                byte[] buffer = new byte[64 * 1024];
                int count;
                while ((count = pair.client.inputStream().read(buffer)) > 0) {
                    got.write(buffer, 0, count);
                }
                return got.toByteArray();
            });
            pair.served.write(ByteBuffer.wrap(ascii("after")));
            pair.served.close();
            byte[] got = await(reader);
            // What the cancelled write had put in the pipe, then the next write: nothing else.
            int prefix = got.length - 5;
            assertTrue(prefix >= 0 && prefix < big.length, "got " + got.length);
            assertArrayEquals(Arrays.copyOf(big, prefix), Arrays.copyOf(got, prefix));
            assertEquals("after", text(Arrays.copyOfRange(got, prefix, got.length)));
        }
    }

    enum Call { READ, WRITE, READ_MESSAGE, ACCEPT }

    static Stream<Arguments> blockedCalls() {
        List<Arguments> cases = new ArrayList<>();
        for (Call call : Call.values()) {
            cases.add(Arguments.of(call, false));
            cases.add(Arguments.of(call, true));
        }
        return cases.stream();
    }

    @ParameterizedTest
    @MethodSource("blockedCalls")
    void aBlockedCallEndsAtACloseOrAnInterrupt(Call call, boolean interrupt) throws Exception {
        // A message partly taken by the pipe need not be cancellable; a byte write is.
        PipeOptions options = PipeOptions.defaults()
                .withMode(call == Call.READ_MESSAGE ? PipeMode.MESSAGE : PipeMode.BYTE);
        try (Pair pair = new Pair("blocked-" + call + "-" + interrupt, options)) {
            AutoCloseable target = call == Call.ACCEPT ? pair.server : pair.served;
            byte[] big = pattern(8 << 20, 1);
            Blocked<Object> blocked = Blocked.start(() -> switch (call) {
                case READ -> pair.served.read(ByteBuffer.allocate(16));
                case WRITE -> pair.served.write(ByteBuffer.wrap(big));
                case READ_MESSAGE -> pair.served.readMessage();
                case ACCEPT -> pair.server.accept();
            }).awaitParked();
            if (interrupt) {
                blocked.thread().interrupt();
            } else {
                target.close();
            }
            Throwable failure = blocked.failure();
            if (interrupt) {
                assertInstanceOf(ClosedByInterruptException.class, failure);
            } else {
                assertInstanceOf(AsynchronousCloseException.class, failure);
                assertFalse(failure instanceof ClosedByInterruptException, failure.toString());
            }
            // Either way the channel is closed.
            assertFalse(call == Call.ACCEPT ? pair.server.isOpen() : pair.served.isOpen());
            if (call != Call.ACCEPT) {
                // The peer sees the end, or the bytes that got through and then the end.
                ByteBuffer rest = ByteBuffer.allocate(64 * 1024);
                int read;
                long total = 0;
                while ((read = pair.client.read(rest.clear())) > 0) {
                    total += read;
                }
                assertEquals(-1, read);
                assertTrue(total < big.length);
            }
        }
    }

    @Test
    void aThreadInterruptedBeforeItReadsClosesTheConnection() throws Exception {
        try (Pair pair = new Pair("interrupted-before", PipeOptions.defaults())) {
            pair.client.write(ByteBuffer.wrap(ascii("x")));
            Blocked<Object> reader = Blocked.start(() -> {
                Thread.currentThread().interrupt();
                try {
                    return pair.served.read(ByteBuffer.allocate(1));
                } finally {
                    assertTrue(Thread.currentThread().isInterrupted(), "the interrupt status was cleared");
                }
            });
            assertInstanceOf(ClosedByInterruptException.class, reader.failure());
            assertFalse(pair.served.isOpen());
        }
    }

    static Stream<Arguments> serverCloses() {
        return Stream.of(
                Arguments.of("unlimited", PipeOptions.defaults()),
                Arguments.of("one-instance", PipeOptions.defaults().withMaxInstances(1)),
                Arguments.of("messages", PipeOptions.defaults().withMode(PipeMode.MESSAGE).withMaxInstances(2)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("serverCloses")
    void aServerEndClosedBeforeItsClientReadsLosesNothing(String what, PipeOptions options) throws Exception {
        try (Pair pair = new Pair("unread-" + what, options)) {
            byte[] data = pattern(16 * 1024, 4);
            pair.served.write(ByteBuffer.wrap(data));
            pair.served.write(ByteBuffer.wrap(data, 0, 100));
            pair.served.close(); // returns though the client has read nothing
            assertArrayEquals(data, readFully(pair.client, data.length));
            assertArrayEquals(Arrays.copyOf(data, 100), readFully(pair.client, 100));
            assertEquals(-1, pair.client.read(ByteBuffer.allocate(1)));
            // The name is still served: the next client is accepted.
            Future<PipeConnection> accepted = fixture.inBackground(pair.server::accept);
            try (PipeConnection next = PipeConnection.connect(pair.server.name(), LONG);
                    PipeConnection served = await(accepted)) {
                served.write(ByteBuffer.wrap(ascii("next")));
                assertEquals("next", text(readFully(next, 4)));
            }
        }
    }

    /**
     * A readMessage whose time-out runs out in the middle of a message keeps what it read: the
     * next readMessage goes on with the same message, and a byte read gets those bytes first.
     * The writer, in another JVM, is stopped once some of its long message has come, so that the
     * rest cannot come before the time-out (through the bridge the host writes on regardless).
     */
    @ParameterizedTest(name = "then {0}")
    @ValueSource(strings = {"readMessage", "read"})
    void aMessageReadThatTimesOutMidwayIsGoneOnWithByTheNextRead(String next) throws Exception {
        int size = 16 << 20;
        try (PipeServer server = PipeServer.open(uniqueName("midway-" + next),
                PipeOptions.defaults().withMode(PipeMode.MESSAGE));
                PeerJvm peer = new PeerJvm("messages", server.name(), Integer.toString(size))) {
            try (PipeConnection served = server.accept(LONG)) {
                peer.awaitReady();
                long deadline = System.nanoTime() + LONG.toNanos();
                while (served.available() == 0) {
                    assertTrue(System.nanoTime() < deadline, "no byte of the first message came");
                    Thread.sleep(1);
                }
                peer.stop();
                served.setReadTimeout(Duration.ofMillis(200));
                byte[] first = null;
                try {
                    first = served.readMessage();
                } catch (PipeTimeoutException e) {
                    // what it read is the next read's
                }
                peer.resume();
                served.setReadTimeout(Duration.ZERO);
                if (first == null && next.equals("read")) {
                    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                    byte[] buffer = new byte[64 * 1024];
                    while (bytes.size() < size) {
                        int count = served.inputStream().read(buffer);
                        assertTrue(count > 0, "the stream ended after " + bytes.size() + " bytes");
                        bytes.write(buffer, 0, count);
                    }
                    first = bytes.toByteArray();
                } else if (first == null) {
                    first = served.readMessage();
                }
                assertArrayEquals(pattern(size, 0), first);
                assertArrayEquals(pattern(size, 1), served.readMessage());
            }
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {0, 1, 100, 65535, 65536, 65537, 131072, (1 << 20) + 3})
    void aClientReadsEachMessageWhole(int length) throws Exception {
        try (Pair pair = new Pair("client-message-" + length, PipeOptions.defaults().withMode(PipeMode.MESSAGE))) {
            byte[] message = pattern(length, length);
            int waiting = Completions.get().pendingCount();
            Future<Void> writer = fixture.inBackground(() -> {
                pair.served.writeMessage(message);
                pair.served.writeMessage(ascii("next"));
                return null;
            });
            byte[] first;
            try {
                first = pair.client.readMessage();
            } catch (PipeException e) {
                assumeTrue(e.errorCode() != Win32.ERROR_CALL_NOT_IMPLEMENTED,
                        "this kernel32 does not implement SetNamedPipeHandleState yet: " + e.getMessage());
                throw e;
            }
            assertArrayEquals(message, first);
            assertArrayEquals(ascii("next"), pair.client.readMessage());
            await(writer);
            // A part read at once leaves no operation waiting for an entry that is not coming.
            assertEquals(waiting, Completions.get().pendingCount(), "operations still waiting for their entry");
            pair.served.close();
            assertNull(pair.client.readMessage());
        }
    }

    @Test
    void availableAndThePeersProcessIdAreTheSystemsAnswers() throws Exception {
        try (Pair pair = new Pair("peek", PipeOptions.defaults())) {
            try {
                assertEquals(0, pair.client.available());
            } catch (PipeException e) {
                assumeTrue(e.errorCode() != Win32.ERROR_CALL_NOT_IMPLEMENTED,
                        "this kernel32 does not implement PeekNamedPipe yet: " + e.getMessage());
                throw e;
            }
            pair.served.write(ByteBuffer.wrap(ascii("seven!!")));
            long deadline = System.nanoTime() + LONG.toNanos();
            while (pair.client.inputStream().available() < 7) {
                assertTrue(System.nanoTime() < deadline);
                Thread.sleep(1);
            }
            assertEquals(7, pair.client.available());
            assertEquals("seven!!", text(readFully(pair.client, 7)));
            long self = ProcessHandle.current().pid();
            assertTrue(pair.served.peerProcessId() > 0);
            assertEquals(pair.served.peerProcessId(), pair.client.peerProcessId());
            if (!"wine".equals(System.getProperty("ostrel.bridge"))) {
                assertEquals(self, pair.client.peerProcessId());
            }
        }
    }

    @Test
    void scatteringReadsFillTheBuffersInOrder() throws Exception {
        try (Pair pair = new Pair("scatter", PipeOptions.defaults())) {
            pair.client.write(new ByteBuffer[] {ByteBuffer.wrap(ascii("abc")), ByteBuffer.allocateDirect(3).put(ascii("def")).flip()});
            ByteBuffer first = ByteBuffer.allocate(2);
            ByteBuffer second = ByteBuffer.allocateDirect(10);
            long read = 0;
            while (read < 6) {
                read += pair.served.read(new ByteBuffer[] {first, second});
            }
            assertEquals("ab", text(first.array()));
            second.flip();
            byte[] rest = new byte[second.remaining()];
            second.get(rest);
            assertEquals("cdef", text(rest));
        }
    }

    @Test
    void operationsPendingThroughAGarbageStormKeepTheirBuffers() throws Exception {
        int pairs = 50;
        List<Pair> open = new ArrayList<>();
        try {
            List<Future<byte[]>> reads = new ArrayList<>();
            for (int i = 0; i < pairs; i++) {
                Pair pair = new Pair("storm-" + i, PipeOptions.defaults());
                open.add(pair);
                int length = 1000 + i;
                // Direct buffers nothing else keeps: only the pending operation holds them.
                reads.add(fixture.inBackground(() -> {
                    ByteBuffer buffer = ByteBuffer.allocateDirect(length);
                    while (buffer.hasRemaining()) {
                        if (pair.served.read(buffer) < 0) {
                            break;
                        }
                    }
                    buffer.flip();
                    byte[] bytes = new byte[buffer.remaining()];
                    buffer.get(bytes);
                    return bytes;
                }));
            }
            long deadline = System.nanoTime() + LONG.toNanos();
            while (Completions.get().pendingCount() < pairs) {
                assertTrue(System.nanoTime() < deadline, "the reads never all pended");
                Thread.sleep(1);
            }
            for (int round = 0; round < 5; round++) {
                List<byte[]> garbage = new ArrayList<>();
                for (int i = 0; i < 2000; i++) {
                    garbage.add(new byte[4096]);
                    ByteBuffer.allocateDirect(1024);
                }
                garbage.clear();
                System.gc();
            }
            for (int i = 0; i < pairs; i++) {
                open.get(i).client.write(ByteBuffer.wrap(pattern(1000 + i, i)));
            }
            for (int i = 0; i < pairs; i++) {
                assertArrayEquals(pattern(1000 + i, i), await(reads.get(i)), "pair " + i);
            }
        } finally {
            for (Pair pair : open) {
                pair.close();
            }
        }
    }

    @Test
    void idleConnectionsOnVirtualThreadsHoldNoPlatformThreads() throws Exception {
        Method perTask;
        try {
            perTask = java.util.concurrent.Executors.class.getMethod("newVirtualThreadPerTaskExecutor");
        } catch (NoSuchMethodException e) {
            perTask = null;
        }
        assumeTrue(perTask != null, "this JDK has no virtual threads");
        int connections = 1000;
        String name = uniqueName("idle");
        ExecutorService virtualThreads = (ExecutorService) perTask.invoke(null);
        List<PipeConnection> ends = new ArrayList<>();
        try (PipeServer server = PipeServer.open(name)) {
            int before = ManagementFactory.getThreadMXBean().getThreadCount();
            List<Future<Integer>> reads = new ArrayList<>();
            for (int i = 0; i < connections; i++) {
                Future<PipeConnection> accepted = virtualThreads.submit((Callable<PipeConnection>) server::accept);
                PipeConnection client = PipeConnection.connect(name, LONG);
                PipeConnection served = await(accepted);
                ends.add(client);
                ends.add(served);
                reads.add(virtualThreads.submit(() -> client.read(ByteBuffer.allocate(1))));
                reads.add(virtualThreads.submit(() -> served.read(ByteBuffer.allocate(1))));
            }
            long deadline = System.nanoTime() + LONG.toNanos();
            while (Completions.get().pendingCount() < 2 * connections) {
                assertTrue(System.nanoTime() < deadline, "the reads never all pended");
                Thread.sleep(5);
            }
            int during = ManagementFactory.getThreadMXBean().getThreadCount();
            // Carriers (one per processor at most) and the poller: not a thread per read.
            int bound = Runtime.getRuntime().availableProcessors() + 16;
            assertTrue(during - before <= bound, "platform threads " + before + " -> " + during);
            for (int i = 0; i < ends.size(); i += 2) {
                ends.get(i).write(ByteBuffer.wrap(new byte[] {1}));
                ends.get(i + 1).write(ByteBuffer.wrap(new byte[] {2}));
            }
            for (Future<Integer> read : reads) {
                assertEquals(1, await(read));
            }
        } finally {
            for (PipeConnection end : ends) {
                end.close();
            }
            virtualThreads.shutdownNow();
        }
    }

    /** The socket file of a pipe this process serves on Linux, by the places the layer binds in. */
    private static Path socketFile(String bareName) throws IOException {
        String file = "n-" + bareName.toLowerCase(java.util.Locale.ROOT);
        long uid = uidOfThisProcess();
        List<Path> places = new ArrayList<>(List.of(Path.of("/tmp/ostrel-" + uid),
                Path.of(System.getProperty("user.home"), ".ostrel"), Path.of("/run/user/" + uid + "/ostrel")));
        try (Stream<Path> fresh = Files.list(Path.of("/tmp"))) {
            fresh.filter(p -> p.getFileName().toString().startsWith("ostrel-" + uid + "-")).sorted().forEach(places::add);
        }
        for (Path place : places) {
            if (Files.exists(place.resolve(file))) {
                return place.resolve(file);
            }
        }
        return null;
    }

    private static long uidOfThisProcess() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("Uid:")) {
                return Long.parseLong(line.split("\\s+")[2]);
            }
        }
        throw new IOException("no Uid in /proc/self/status");
    }

    @Test
    void acceptAndCloseKeepToTheirBoundAfterThePipesSocketFileIsRemoved() throws Exception {
        String name = uniqueName("unlinked");
        PipeServer server = PipeServer.open(name);
        try {
            if (System.getProperty("ostrel.bridge") == null) {
                Path socket = socketFile(name);
                assertTrue(socket != null, "no socket file for " + name);
                Files.delete(socket); // as a cleaner of /tmp would
            }
            long start = System.nanoTime();
            assertThrows(PipeTimeoutException.class, () -> server.accept(Duration.ofMillis(200)));
            Duration took = Duration.ofNanos(System.nanoTime() - start);
            assertTrue(took.compareTo(Duration.ofSeconds(5)) < 0, "accept(200 ms) took " + took);
            Blocked<PipeConnection> accept = Blocked.start(server::accept).awaitParked();
            server.close();
            assertInstanceOf(AsynchronousCloseException.class, accept.failure());
        } finally {
            server.close();
        }
    }

    @Test
    void anAcceptTimesOutOnTimeBesideAPipeStarvedByIdleClients() throws Exception {
        String starvedName = uniqueName("starved");
        List<PipeConnection> clients = new ArrayList<>();
        try (PipeServer starved = PipeServer.open(starvedName, PipeOptions.defaults().withMaxInstances(1));
                PipeServer other = PipeServer.open(uniqueName("beside"))) {
            Future<PipeConnection> accepted = fixture.inBackground(starved::accept);
            clients.add(PipeConnection.connect(starvedName, LONG));
            clients.add(await(accepted));
            // Clients waiting for the one busy instance.
            List<Future<PipeConnection>> waiting = new ArrayList<>();
            for (int i = 0; i < 8; i++) {
                waiting.add(fixture.inBackground(() -> PipeConnection.connect(starvedName, Duration.ofSeconds(3))));
            }
            for (int round = 0; round < 5; round++) {
                long start = System.nanoTime();
                assertThrows(PipeTimeoutException.class, () -> other.accept(Duration.ofMillis(200)));
                Duration took = Duration.ofNanos(System.nanoTime() - start);
                assertTrue(took.compareTo(Duration.ofSeconds(2)) < 0, "accept(200 ms) took " + took);
            }
            for (Future<PipeConnection> wait : waiting) {
                try {
                    clients.add(await(wait));
                } catch (ExecutionException e) {
                    assertInstanceOf(PipeTimeoutException.class, e.getCause());
                }
            }
        } finally {
            for (PipeConnection client : clients) {
                client.close();
            }
        }
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static pipe.ApiFixture.LONG;
import static pipe.ApiFixture.ascii;
import static pipe.ApiFixture.await;
import static pipe.ApiFixture.pattern;
import static pipe.ApiFixture.readFully;
import static pipe.ApiFixture.text;
import static pipe.ApiFixture.uniqueName;

import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** PipeConnection: connecting, reads, messages, streams, errors and closing. */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PipeConnectionTest {
    private static final int READ = 64 * 1024;
    private final ApiFixture fixture = new ApiFixture();

    @AfterEach
    void stopThreads() {
        fixture.close();
    }

    /** A server, a client connected to it and the server's end, closed together. */
    private final class Pair implements AutoCloseable {
        final PipeServer server;
        final PipeConnection client;
        final PipeConnection served;

        Pair(String what, PipeOptions options, ConnectOption... connectOptions) throws Exception {
            this(what, options, ClientOptions.defaults(), connectOptions);
        }

        Pair(String what, PipeOptions options, ClientOptions clientOptions, ConnectOption... connectOptions)
                throws Exception {
            server = PipeServer.open(uniqueName(what), options);
            Future<PipeConnection> accepted = fixture.inBackground(server::accept);
            client = PipeConnection.connect(server.name(), LONG, clientOptions, connectOptions);
            served = await(accepted);
        }

        /** The end that reads, and the one that writes to it. */
        PipeConnection reader(End end) {
            return end == End.SERVER ? served : client;
        }

        PipeConnection writer(End end) {
            return end == End.SERVER ? client : served;
        }

        @Override
        public void close() {
            client.close();
            served.close();
            server.close();
        }
    }

    private Pair messages(String what) throws Exception {
        return new Pair(what, PipeOptions.defaults().withMode(PipeMode.MESSAGE));
    }

    @Test
    void connectKeepsToItsTimeOutWhenTheServerDoesNotAnswer() throws Exception {
        String name = "\\\\.\\pipe\\" + uniqueName("stopped");
        try (PeerJvm peer = new PeerJvm("server", name)) {
            peer.awaitReady();
            // The peer's one instance is taken, and the peer stopped: no thread of its answers,
            // as if its process hung.
            PipeConnection taken = PipeConnection.connect(name, LONG);
            try {
                peer.stop();
                try {
                    for (Duration timeout : List.of(Duration.ZERO, Duration.ofMillis(300), Duration.ofSeconds(2))) {
                        long start = System.nanoTime();
                        assertThrows(PipeTimeoutException.class, () -> PipeConnection.connect(name, timeout));
                        Duration took = Duration.ofNanos(System.nanoTime() - start);
                        // The bound is the time-out and a few milliseconds; the margin is for a
                        // loaded machine, far below the seconds a hung server holds a call.
                        assertTrue(took.compareTo(timeout.plusMillis(500)) < 0,
                                () -> "connect(" + timeout + ") took " + took);
                    }
                } finally {
                    peer.resume();
                }
            } finally {
                taken.close();
            }
        }
    }

    @ParameterizedTest
    @ValueSource(booleans = {false, true})
    void aPipeGoneWhileTheClientWaitsIsMissingOrAwaitedAgain(boolean awaitServer) throws Exception {
        String name = uniqueName("gone-" + awaitServer);
        ConnectOption[] options = awaitServer ? new ConnectOption[] {ConnectOption.AWAIT_SERVER}
                : new ConnectOption[0];
        PipeServer server = PipeServer.open(name, PipeOptions.defaults().withMaxInstances(1));
        Future<PipeConnection> accepted = fixture.inBackground(server::accept);
        PipeConnection taken = PipeConnection.connect(server.name(), LONG);
        PipeConnection served = await(accepted);
        int waitingBefore = ApiFixture.threadsIn("WaitNamedPipe");
        Future<PipeConnection> waiting = fixture.inBackground(() -> PipeConnection.connect(name, LONG, options));
        long deadline = System.nanoTime() + LONG.toNanos();
        while (ApiFixture.threadsIn("WaitNamedPipe") <= waitingBefore && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        // The pipe's last instance closes while the client waits for it: the server first, so
        // that the instance is not given back to it.
        server.close();
        taken.close();
        served.close();
        if (!awaitServer) {
            ExecutionException failed = assertThrows(ExecutionException.class, () -> await(waiting));
            assertTrue(failed.getCause() instanceof PipeNotFoundException, failed.getCause().toString());
            return;
        }
        try (PipeServer again = PipeServer.open(name);
                PipeConnection client = await(waiting);
                PipeConnection againServed = again.accept(LONG)) {
            client.write(ByteBuffer.wrap(ascii("again")));
            assertEquals("again", text(readFully(againServed, 5)));
        }
    }

    @Test
    void theFirstConnectOfAJvmWithNoTimeToWaitStillFindsThePipeMissing() throws Exception {
        // Loading the library is the JVM's own work, not a server's answer to wait for.
        try (PeerJvm peer = PeerJvm.loadingFromTheJar("connect-at-once", "\\\\.\\pipe\\" + uniqueName("first"))) {
            assertEquals("PipeNotFoundException", peer.readLine());
        }
    }

    @Test
    void aMissingPipeFailsAtOnceUnlessTheClientAwaitsItsServer() throws Exception {
        String name = uniqueName("missing");
        PipeNotFoundException missing = assertThrows(PipeNotFoundException.class,
                () -> PipeConnection.connect(name, LONG));
        assertEquals(Win32.ERROR_FILE_NOT_FOUND, missing.errorCode());
        assertEquals("CreateFile \\\\.\\pipe\\" + name + ": " + Pipe.FormatMessage(2).strip(),
                missing.getMessage());
        assertThrows(PipeTimeoutException.class,
                () -> PipeConnection.connect(name, Duration.ofMillis(300), ConnectOption.AWAIT_SERVER));

        Future<PipeConnection> awaiting = fixture.inBackground(
                () -> PipeConnection.connect(name, LONG, ConnectOption.AWAIT_SERVER));
        assertThrows(TimeoutException.class, () -> awaiting.get(300, TimeUnit.MILLISECONDS));
        try (PipeServer server = PipeServer.open(name);
                PipeConnection served = server.accept(LONG);
                PipeConnection client = await(awaiting)) {
            client.writeMessage(ascii("late"));
            assertEquals("late", text(readFully(served, 4)));
        }
    }

    static Stream<Arguments> refusals() {
        return Stream.of(
                // An inbound pipe carries bytes to the server only, an outbound one from it.
                Arguments.of(PipeDirection.INBOUND, List.of(), Win32.ERROR_ACCESS_DENIED),
                Arguments.of(PipeDirection.INBOUND, List.of(ConnectOption.READ_ONLY), Win32.ERROR_ACCESS_DENIED),
                Arguments.of(PipeDirection.OUTBOUND, List.of(ConnectOption.WRITE_ONLY), Win32.ERROR_ACCESS_DENIED));
    }

    @ParameterizedTest
    @MethodSource("refusals")
    void accessTheDirectionForbidsIsRefused(PipeDirection direction, List<ConnectOption> options, int code)
            throws Exception {
        try (PipeServer server = PipeServer.open(uniqueName("refused"),
                PipeOptions.defaults().withDirection(direction))) {
            PipeException refused = assertThrows(PipeException.class,
                    () -> PipeConnection.connect(server.name(), LONG, options.toArray(new ConnectOption[0])));
            assertEquals(code, refused.errorCode());
            assertTrue(refused instanceof PipeAccessDeniedException, refused::toString);
        }
    }

    @Test
    void oneWayPipesCarryDataTheirWay() throws Exception {
        try (Pair inbound = new Pair("inbound", PipeOptions.defaults().withDirection(PipeDirection.INBOUND),
                ConnectOption.WRITE_ONLY)) {
            inbound.client.writeMessage(ascii("up"));
            assertEquals("up", text(readFully(inbound.served, 2)));
            PipeException denied = assertThrows(PipeException.class,
                    () -> inbound.client.read(ByteBuffer.allocate(4)));
            assertEquals(Win32.ERROR_ACCESS_DENIED, denied.errorCode());
        }
        try (Pair outbound = new Pair("outbound", PipeOptions.defaults().withDirection(PipeDirection.OUTBOUND),
                ConnectOption.READ_ONLY)) {
            outbound.served.writeMessage(ascii("down"));
            assertEquals("down", text(readFully(outbound.client, 4)));
        }
    }

    @Test
    void badArgumentsAreRefusedBeforeAnyCall() {
        assertThrows(IllegalArgumentException.class, () -> PipeConnection.connect("x", Duration.ofSeconds(-1)));
        assertThrows(IllegalArgumentException.class, () -> PipeConnection.connect("", LONG));
        assertThrows(IllegalArgumentException.class, () -> PipeConnection.connect("x", LONG,
                ConnectOption.READ_ONLY, ConnectOption.WRITE_ONLY));
        assertThrows(NullPointerException.class, () -> PipeConnection.connect(null, LONG));
    }

    @Test
    void aWriteAfterThePeerClosedFailsWithItsCodeAndText() throws Exception {
        try (Pair pair = new Pair("write-after-close", PipeOptions.defaults())) {
            pair.client.close();
            // 232 has no subclass of its own: the exception is a PipeException as such.
            PipeException failed = assertThrows(PipeException.class,
                    () -> pair.served.writeMessage(ascii("anyone?")));
            assertEquals(PipeException.class, failed.getClass());
            assertEquals(Win32.ERROR_NO_DATA, failed.errorCode());
            assertEquals("WriteFile " + pair.server.name() + ": " + Pipe.FormatMessage(232).strip(),
                    failed.getMessage());
        }
    }

    @Test
    void readReturnsMinusOneOnceThePeerHasClosed() throws Exception {
        try (Pair pair = new Pair("eof", PipeOptions.defaults())) {
            pair.client.write(ByteBuffer.wrap(ascii("last")));
            pair.client.close();
            // What was written before the close is still read; then the end of the stream.
            assertEquals("last", text(readFully(pair.served, 4)));
            assertEquals(-1, pair.served.read(ByteBuffer.allocate(16)));
            assertEquals(-1, pair.served.inputStream().read());
            assertThrows(ClosedChannelException.class, () -> pair.client.read(ByteBuffer.allocate(1)));
        }
        try (Pair pair = messages("eof-message")) {
            pair.client.close();
            assertNull(pair.served.readMessage());
            assertEquals(-1, pair.served.inputStream().read(new byte[4]));
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {0, 1, READ - 1, READ, READ + 1, 2 * READ, 2 * READ + 1, 300_000})
    void readMessageReturnsEachMessageWhole(int length) throws Exception {
        try (Pair pair = messages("message-" + length)) {
            byte[] message = pattern(length, length);
            Future<Void> writer = fixture.inBackground(() -> {
                pair.client.writeMessage(message);
                pair.client.writeMessage(ascii("next"));
                return null;
            });
            assertArrayEquals(message, pair.served.readMessage());
            assertArrayEquals(ascii("next"), pair.served.readMessage());
            await(writer);
        }
    }

    @Test
    void aMessageOfExactlyOneOrTwoReadsAfterAPartedOneIsNotJoinedToTheNext() throws Exception {
        // A part that filled its read and ended its message leaves the 234 of the part before it
        // as the thread's code unless the reader cleared it: these lengths catch that.
        int[] lengths = {READ + 10, READ, 3, 2 * READ + 5, 2 * READ, 0, READ, 7};
        try (Pair pair = messages("exact")) {
            Future<Void> writer = fixture.inBackground(() -> {
                for (int i = 0; i < lengths.length; i++) {
                    pair.client.writeMessage(pattern(lengths[i], i));
                }
                return null;
            });
            for (int i = 0; i < lengths.length; i++) {
                assertArrayEquals(pattern(lengths[i], i), pair.served.readMessage(), "message " + i);
            }
            await(writer);
        }
    }

    /** Which end of a pair reads. */
    enum End { SERVER, CLIENT }

    /**
     * A pair whose {@code end} reads messages of at most {@code limit} bytes: the server's
     * through its options, the client's through its own.
     */
    private Pair limited(String what, End end, int limit) throws Exception {
        PipeOptions messages = PipeOptions.defaults().withMode(PipeMode.MESSAGE);
        if (end == End.SERVER) {
            return new Pair(what, messages.withMaxMessageSize(limit));
        }
        // A client end reads messages only on overlapped handles, the synchronous ones read bytes.
        assumeTrue(OverlappedIo.supported(), "this kernel32 gives no overlapped pipe handles: "
                + "a client end reads bytes only");
        return new Pair(what, messages, ClientOptions.defaults().withMaxMessageSize(limit));
    }

    static Stream<Arguments> endsAndLimits() {
        return Stream.of(End.values()).flatMap(end -> IntStream.of(0, 1, READ - 1, READ, READ + 1, 3 * READ)
                .mapToObj(limit -> Arguments.of(end, limit)));
    }

    /**
     * Messages at, just past and far past a limit, among others within it: each too long one is
     * refused whole and the next is read as it was sent, however many reads the long one took.
     */
    @ParameterizedTest(name = "{0} end, limit {1}")
    @MethodSource("endsAndLimits")
    void aMessageLongerThanTheLimitIsDiscardedAndTheNextReadWhole(End end, int limit) throws Exception {
        int[] lengths = {limit, limit + 1, 0, 4 * READ + 3, limit, limit + 1, limit + READ, Math.min(limit, 5)};
        try (Pair pair = limited("limit-" + end + "-" + limit, end, limit)) {
            PipeConnection reader = pair.reader(end);
            PipeConnection writer = pair.writer(end);
            Future<Void> writes = fixture.inBackground(() -> {
                for (int i = 0; i < lengths.length; i++) {
                    writer.writeMessage(pattern(lengths[i], i));
                }
                return null;
            });
            for (int i = 0; i < lengths.length; i++) {
                if (lengths[i] <= limit) {
                    assertArrayEquals(pattern(lengths[i], i), reader.readMessage(), "message " + i);
                    continue;
                }
                PipeMessageTooLargeException refused = assertThrows(PipeMessageTooLargeException.class,
                        reader::readMessage, "message " + i);
                assertEquals(Win32.ERROR_MORE_DATA, refused.errorCode());
                assertEquals("readMessage " + pair.server.name() + ": a message of " + lengths[i]
                        + " bytes is longer than the limit of " + limit + " bytes; it was discarded",
                        refused.getMessage());
            }
            await(writes);
            assertTrue(reader.isOpen());
        }
    }

    @ParameterizedTest
    @EnumSource(End.class)
    void aPeerThatClosedAfterATooLongMessageEndsTheStreamAfterTheRefusal(End end) throws Exception {
        try (Pair pair = limited("limit-closed-" + end, end, READ)) {
            PipeConnection writer = pair.writer(end);
            // A write longer than the pipe's buffer returns once the reader has taken it.
            Future<Void> writes = fixture.inBackground(() -> {
                writer.writeMessage(pattern(2 * READ, 1));
                writer.close();
                return null;
            });
            assertThrows(PipeMessageTooLargeException.class, pair.reader(end)::readMessage);
            assertNull(pair.reader(end).readMessage());
            await(writes);
        }
    }

    @Test
    void onlyAServerEndOfAMessagePipeReadsMessages() throws Exception {
        // On overlapped handles a client reads messages, and a close cancels: OverlappedApiTest.
        assumeFalse(OverlappedIo.supported(), "the synchronous handles' promise");
        try (Pair pair = messages("client-messages")) {
            UnsupportedOperationException refused = assertThrows(UnsupportedOperationException.class,
                    pair.client::readMessage);
            assertTrue(refused.getMessage().contains("client end reads in byte mode"), refused.getMessage());
            // The client reads the server's messages as bytes, and its own writes are messages.
            pair.served.writeMessage(ascii("one"));
            pair.served.writeMessage(ascii("two"));
            assertEquals("onetwo", text(readFully(pair.client, 6)));
            pair.client.write(new ByteBuffer[] {ByteBuffer.wrap(ascii("gath")), ByteBuffer.wrap(ascii("ered"))});
            assertArrayEquals(ascii("gathered"), pair.served.readMessage());
        }
        try (Pair pair = new Pair("byte-messages", PipeOptions.defaults())) {
            assertThrows(UnsupportedOperationException.class, pair.served::readMessage);
        }
    }

    static Stream<Arguments> buffers() {
        byte[] bytes = ascii("..the middle..");
        ByteBuffer direct = ByteBuffer.allocateDirect(bytes.length).put(bytes);
        direct.position(2).limit(bytes.length - 2);
        return Stream.of(
                Arguments.of("whole array", ByteBuffer.wrap(ascii("the middle"))),
                Arguments.of("array from an offset", ByteBuffer.wrap(bytes, 2, bytes.length - 4)),
                Arguments.of("slice", ByteBuffer.wrap(bytes, 2, bytes.length - 4).slice()),
                Arguments.of("read-only", ByteBuffer.wrap(bytes, 2, bytes.length - 4).asReadOnlyBuffer()),
                Arguments.of("direct", direct));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("buffers")
    void aWriteSendsTheBuffersRemainingBytesAsOneMessage(String kind, ByteBuffer source) throws Exception {
        try (Pair pair = messages("buffer")) {
            int limit = source.limit();
            assertEquals(10, pair.client.write(source));
            assertEquals(limit, source.position());
            assertArrayEquals(ascii("the middle"), pair.served.readMessage());
        }
    }

    @Test
    void aReadIntoAReadOnlyBufferIsRefusedBeforeItTakesAnyByte() throws Exception {
        try (Pair pair = new Pair("read-only", PipeOptions.defaults())) {
            pair.client.write(ByteBuffer.wrap(ascii("kept")));
            pair.client.close();
            assertThrows(IllegalArgumentException.class,
                    () -> pair.served.read(ByteBuffer.allocate(8).asReadOnlyBuffer()));
            assertEquals("kept", text(readFully(pair.served, 4)));
        }
    }

    @Test
    void aReadAsksForAtMostSixtyFourKibibytes() throws Exception {
        try (Pair pair = new Pair("read-size", PipeOptions.defaults().withBufferSize(1 << 20))) {
            byte[] data = pattern(300_000, 1);
            Future<Void> writer = fixture.inBackground(() -> {
                pair.client.write(ByteBuffer.wrap(data));
                return null;
            });
            ByteBuffer buffer = ByteBuffer.allocate(data.length);
            while (buffer.hasRemaining()) {
                int count = pair.served.read(buffer);
                assertTrue(count > 0 && count <= READ, "read " + count);
            }
            assertArrayEquals(data, buffer.array());
            await(writer);
        }
    }

    @Test
    void streamsCarryBulkDataBothWays() throws Exception {
        try (Pair pair = new Pair("streams", PipeOptions.defaults())) {
            byte[] data = pattern(3 << 20, 9);
            Future<Void> echo = fixture.inBackground(() -> {
                InputStream in = pair.served.inputStream();
                OutputStream out = pair.served.outputStream();
                byte[] chunk = new byte[10_000];
                int count;
                while ((count = in.read(chunk, 3, 5000)) > 0) {
                    out.write(chunk, 3, count);
                }
                return null;
            });
            // In turns: on Windows a read blocked on a handle holds up a write on it.
            InputStream in = pair.client.inputStream();
            OutputStream out = pair.client.outputStream();
            int chunk = 16 * 1024 + 3;
            for (int at = 0; at < data.length; at += chunk) {
                int count = Math.min(chunk, data.length - at);
                out.write(data, at, count);
                assertArrayEquals(Arrays.copyOfRange(data, at, at + count), in.readNBytes(count));
            }
            out.write(7);
            assertEquals(7, in.read());
            out.close();
            assertFalse(pair.client.isOpen());
            await(echo);
        }
    }

    @Test
    void flushReturnsOnceThePeerHasReadEverything() throws Exception {
        try (Pair pair = new Pair("flush", PipeOptions.defaults())) {
            pair.served.write(ByteBuffer.wrap(ascii("unread")));
            Future<Void> flushed = fixture.inBackground(() -> {
                pair.served.flush();
                return null;
            });
            assertThrows(TimeoutException.class, () -> flushed.get(300, TimeUnit.MILLISECONDS));
            assertEquals("unread", text(readFully(pair.client, 6)));
            await(flushed);
        }
    }

    /** A peer that closes instead of reading throws away what was written: the flush fails. */
    @ParameterizedTest
    @ValueSource(booleans = {true, false})
    void flushThrowsWhenThePeerClosesWithDataUnread(boolean serverFlushes) throws Exception {
        try (Pair pair = new Pair("flush-closed", PipeOptions.defaults())) {
            PipeConnection flushing = serverFlushes ? pair.served : pair.client;
            PipeConnection closing = serverFlushes ? pair.client : pair.served;
            flushing.write(ByteBuffer.wrap(ascii("unread")));
            ApiFixture.Started<Void> flusher = fixture.start(() -> {
                flushing.flush();
                return null;
            });
            flusher.awaitBlockedIn("FlushFileBuffers");
            Future<Void> flushed = flusher.result();
            assertThrows(TimeoutException.class, () -> flushed.get(100, TimeUnit.MILLISECONDS));
            closing.close();
            ExecutionException failed = assertThrows(ExecutionException.class, () -> await(flushed));
            PipeException broken = assertInstanceOf(PipeException.class, failed.getCause());
            assertEquals(Win32.ERROR_BROKEN_PIPE, broken.errorCode());
            flushing.flush();  // the peer had gone before this one: nothing to wait for
        }
    }

    /**
     * A close of the flushing end from another thread, or an interrupt of the flushing thread,
     * cancels the flush, which would otherwise wait for a peer that never reads; the peer still
     * reads what was written, then the end.
     */
    @ParameterizedTest(name = "server end flushes: {0}, interrupted: {1}")
    @CsvSource({"true, false", "false, false", "true, true", "false, true"})
    void aCloseOrAnInterruptEndsAFlushThatWaitsForThePeer(boolean serverFlushes, boolean interrupt)
            throws Exception {
        // A synchronous handle's close waits for its calls instead.
        assumeTrue(OverlappedIo.supported(), "this kernel32 gives no overlapped pipe handles");
        try (Pair pair = new Pair("flush-cancelled", PipeOptions.defaults())) {
            PipeConnection flushing = serverFlushes ? pair.served : pair.client;
            PipeConnection peer = serverFlushes ? pair.client : pair.served;
            flushing.write(ByteBuffer.wrap(ascii("unread")));
            ApiFixture.Started<Void> flusher = fixture.start(() -> {
                flushing.flush();
                return null;
            });
            flusher.awaitBlockedIn("FlushFileBuffers");
            if (interrupt) {
                flusher.caller().thread().interrupt();
            } else {
                flushing.close();
            }
            // Cancelled, the flush ends at once; not cancelled, it waits for the peer to read.
            ExecutionException ended = assertThrows(ExecutionException.class,
                    () -> flusher.result().get(10, TimeUnit.SECONDS));
            if (interrupt) {
                assertInstanceOf(ClosedByInterruptException.class, ended.getCause());
            } else {
                assertInstanceOf(AsynchronousCloseException.class, ended.getCause());
                assertFalse(ended.getCause() instanceof ClosedByInterruptException, ended.getCause().toString());
            }
            assertFalse(flushing.isOpen());
            assertEquals("unread", text(readFully(peer, 6)));
            assertEquals(-1, peer.read(ByteBuffer.allocate(1)));
        }
    }

    @Test
    void closeDuringAWriteOnAnotherThreadLetsTheWriteFinishFirst() throws Exception {
        // On overlapped handles a client reads messages, and a close cancels: OverlappedApiTest.
        assumeFalse(OverlappedIo.supported(), "the synchronous handles' promise");
        byte[] data = pattern(4 << 20, 5);
        try (Pair pair = new Pair("close-writing", PipeOptions.defaults())) {
            Future<Void> writing = fixture.inBackground(() -> {
                pair.client.write(ByteBuffer.wrap(data));
                return null;
            });
            // A byte that arrived shows the write under way; the rest cannot fit in the pipe, so
            // the write is still blocked when the close comes.
            byte[] first = readFully(pair.served, 1);
            pair.client.close();
            pair.client.close();
            assertFalse(pair.client.isOpen());
            assertThrows(ClosedChannelException.class, () -> pair.client.write(ByteBuffer.allocate(1)));
            // The handle stays open until the write returns: every byte arrives, then the end.
            byte[] rest = readFully(pair.served, data.length - 1);
            assertEquals(data[0], first[0]);
            assertArrayEquals(Arrays.copyOfRange(data, 1, data.length), rest);
            await(writing);
            assertEquals(-1, pair.served.read(ByteBuffer.allocate(1)));
        }
    }

    @Test
    void closeDoesNotInterruptABlockedRead() throws Exception {
        // On overlapped handles a client reads messages, and a close cancels: OverlappedApiTest.
        assumeFalse(OverlappedIo.supported(), "the synchronous handles' promise");
        try (Pair pair = new Pair("close-reading", PipeOptions.defaults())) {
            CountDownLatch started = new CountDownLatch(1);
            Future<byte[]> reading = fixture.inBackground(() -> {
                ByteBuffer buffer = ByteBuffer.allocate(16);
                started.countDown();
                pair.served.read(buffer);
                return Arrays.copyOf(buffer.array(), buffer.position());
            });
            assertTrue(started.await(LONG.toSeconds(), TimeUnit.SECONDS));
            assertThrows(TimeoutException.class, () -> reading.get(200, TimeUnit.MILLISECONDS));
            pair.served.close();
            assertThrows(TimeoutException.class, () -> reading.get(200, TimeUnit.MILLISECONDS));
            pair.client.write(ByteBuffer.wrap(ascii("after")));
            assertEquals("after", text(await(reading)));
            assertEquals(-1, pair.client.read(ByteBuffer.allocate(1)));
        }
    }

    @Test
    void aConnectionNeverClosedIsClosedOnceUnreachable() throws Exception {
        try (PipeServer server = PipeServer.open(uniqueName("leak"))) {
            Future<PipeConnection> accepted = fixture.inBackground(server::accept);
            WeakReference<PipeConnection> leaked =
                    new WeakReference<>(PipeConnection.connect(server.name(), LONG));
            try (PipeConnection served = await(accepted)) {
                long deadline = System.nanoTime() + LONG.toNanos();
                while (leaked.get() != null && System.nanoTime() < deadline) {
                    System.gc();
                    Thread.sleep(20);
                }
                assertNull(leaked.get(), "the client end stayed reachable");
                assertEquals(-1, served.read(ByteBuffer.allocate(1)));
            }
        }
    }
}

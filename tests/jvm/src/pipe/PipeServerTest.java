package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static pipe.ApiFixture.LONG;
import static pipe.ApiFixture.ascii;
import static pipe.ApiFixture.await;
import static pipe.ApiFixture.readFully;
import static pipe.ApiFixture.roundTrip;
import static pipe.ApiFixture.uniqueName;

import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** PipeServer: accepting, its spare and recycled instances, time-outs and closing. */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PipeServerTest {
    private final ApiFixture fixture = new ApiFixture();

    @AfterEach
    void stopThreads() {
        fixture.close();
    }

    @Test
    void aBareNameIsServedUnderTheFullOneAndEchoes() throws Exception {
        String bare = uniqueName("echo");
        try (PipeServer server = PipeServer.open(bare)) {
            assertEquals("\\\\.\\pipe\\" + bare, server.name());
            assertEquals(PipeOptions.defaults(), server.options());
            Future<PipeConnection> accepted = fixture.inBackground(server::accept);
            try (PipeConnection client = PipeConnection.connect(server.name(), LONG);
                    PipeConnection serverEnd = await(accepted)) {
                assertEquals(server.name(), client.name());
                assertEquals(server.name(), serverEnd.name());
                client.write(ByteBuffer.wrap(ascii("ping")));
                serverEnd.write(ByteBuffer.wrap(readFully(serverEnd, 4)));
                assertEquals("ping", ApiFixture.text(readFully(client, 4)));
            }
        }
    }

    @Test
    void clientsOfABusyServerConnectToTheSpareAndAreAcceptedLater() throws Exception {
        try (PipeServer server = PipeServer.open(uniqueName("spare"),
                PipeOptions.defaults().withMaxInstances(3))) {
            Future<PipeConnection> first = fixture.inBackground(server::accept);
            try (PipeConnection a = PipeConnection.connect(server.name(), LONG);
                    PipeConnection aServed = await(first)) {
                // No accept runs now, yet the next two clients connect at once: each finds a
                // listening instance that the server made before handing out the last connection.
                try (PipeConnection b = PipeConnection.connect(server.name(), Duration.ZERO);
                        PipeConnection bServed = server.accept(LONG)) {
                    try (PipeConnection c = PipeConnection.connect(server.name(), Duration.ZERO);
                            PipeConnection cServed = server.accept(LONG)) {
                        // Three instances are taken: a fourth client waits, then times out.
                        assertThrows(PipeTimeoutException.class,
                                () -> PipeConnection.connect(server.name(), Duration.ofMillis(200)));
                        // Each server end is its own client's.
                        roundTripThrough(c, cServed, "third");
                        roundTripThrough(a, aServed, "first");
                        roundTripThrough(b, bServed, "second");
                    }
                }
            }
        }
    }

    @Test
    void withOneInstanceAWaitingClientIsServedWhenThePreviousOneCloses() throws Exception {
        try (PipeServer server = PipeServer.open(uniqueName("one"),
                PipeOptions.defaults().withMaxInstances(1))) {
            Future<PipeConnection> first = fixture.inBackground(server::accept);
            PipeConnection a = PipeConnection.connect(server.name(), LONG);
            PipeConnection aServed = await(first);
            Future<PipeConnection> waiting = fixture.inBackground(
                    () -> PipeConnection.connect(server.name(), LONG));
            assertThrows(TimeoutException.class, () -> waiting.get(300, TimeUnit.MILLISECONDS),
                    "the one instance is taken");
            // The server closes its end first: the instance is disconnected and kept, so the
            // name stays served and the waiting client never finds it missing.
            aServed.close();
            assertEquals(-1, a.read(ByteBuffer.allocate(8)));
            a.close();
            try (PipeConnection bServed = server.accept(LONG); PipeConnection b = await(waiting)) {
                roundTripThrough(b, bServed, "second client");
            }
        }
    }

    @Test
    void oneInstanceServesManyClientsInTurn() throws Exception {
        try (PipeServer server = PipeServer.open(uniqueName("turns"),
                PipeOptions.defaults().withMaxInstances(1).withMode(PipeMode.MESSAGE))) {
            Future<Integer> served = fixture.inBackground(() -> {
                int count = 0;
                for (int i = 0; i < 20; i++) {
                    try (PipeConnection client = server.accept(LONG)) {
                        byte[] message;
                        while ((message = client.readMessage()) != null) {
                            client.writeMessage(message);
                        }
                        count++;
                    }
                }
                return count;
            });
            for (int i = 0; i < 20; i++) {
                try (PipeConnection client = PipeConnection.connect(server.name(), LONG)) {
                    roundTrip(client, "client " + i);
                }
            }
            assertEquals(20, await(served));
        }
    }

    @Test
    void theServerEndsLastWriteReachesTheClientBeforeItsInstanceIsRecycled() throws Exception {
        byte[] reply = ApiFixture.pattern(200_000, 3);
        try (PipeServer server = PipeServer.open(uniqueName("drain"))) {
            ApiFixture.Started<Void> served = fixture.start(() -> {
                try (PipeConnection client = server.accept(LONG)) {
                    client.write(ByteBuffer.wrap(reply));
                }
                return null;
            });
            try (PipeConnection client = PipeConnection.connect(server.name(), LONG)) {
                // The server writes and closes its end before this client reads, as far as it
                // can: its write, or its close, may wait for the reader.
                served.awaitBlockedIn("WriteFile", "FlushFileBuffers");
                assertArrayEquals(reply, readFully(client, reply.length));
                assertEquals(-1, client.read(ByteBuffer.allocate(1)));
            }
            await(served.result());
        }
    }

    @Test
    void acceptTimesOutAndTheNextClientIsStillServed() throws Exception {
        try (PipeServer server = PipeServer.open(uniqueName("accept-timeout"),
                PipeOptions.defaults().withMaxInstances(1))) {
            long start = System.nanoTime();
            assertThrows(PipeTimeoutException.class, () -> server.accept(Duration.ofMillis(200)));
            assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(200));
            assertThrows(PipeTimeoutException.class, () -> server.accept(Duration.ZERO));
            Future<PipeConnection> client = fixture.inBackground(
                    () -> PipeConnection.connect(server.name(), LONG));
            try (PipeConnection served = server.accept(LONG); PipeConnection c = await(client)) {
                roundTripThrough(c, served, "after two time-outs");
            }
        }
    }

    @Test
    void closeWakesABlockedAcceptAndFreesTheName() throws Exception {
        String name = uniqueName("close-wakes");
        PipeServer server = PipeServer.open(name);
        CountDownLatch started = new CountDownLatch(1);
        Future<PipeConnection> accepting = fixture.inBackground(() -> {
            started.countDown();
            return server.accept();
        });
        assertTrue(started.await(LONG.toSeconds(), TimeUnit.SECONDS));
        assertThrows(TimeoutException.class, () -> accepting.get(200, TimeUnit.MILLISECONDS));
        server.close();
        assertFalse(server.isOpen());
        ExecutionException failure = assertThrows(ExecutionException.class, () -> await(accepting));
        assertTrue(failure.getCause() instanceof AsynchronousCloseException, failure.getCause()::toString);
        assertThrows(ClosedChannelException.class, server::accept);
        server.close();
        // No instance is left behind: a new first instance of the name can be created.
        try (PipeServer again = PipeServer.open(name)) {
            assertTrue(again.isOpen());
        }
        assertThrows(PipeNotFoundException.class, () -> PipeConnection.connect(name, Duration.ZERO));
    }

    @Test
    void theNameIsFreeOnceCloseHasWokenABlockedAccept() throws Exception {
        String name = uniqueName("close-frees");
        for (int round = 0; round < 50; round++) {
            PipeServer server = PipeServer.open(name);
            fixture.start(server::accept).awaitBlockedIn("ConnectNamedPipe");
            server.close();
            // Close has returned: no instance of the server is left, so a new first one can be made.
            PipeServer.open(name).close();
        }
    }

    @Test
    void anotherServerOfTheNameLetsAcceptTimeOutAndClose() throws Exception {
        String name = uniqueName("two-servers");
        try (PipeServer first = PipeServer.open(name)) {
            PipeServer second = PipeServer.open(name, PipeOptions.defaults().withFirstInstance(false));
            // The client that wakes the second server's accept can reach the first's listening
            // instance instead; the accept must wake all the same.
            Future<PipeConnection> timed = fixture.inBackground(() -> second.accept(Duration.ofMillis(100)));
            ExecutionException timedOut = assertThrows(ExecutionException.class, () -> await(timed));
            assertTrue(timedOut.getCause() instanceof PipeTimeoutException, timedOut.getCause()::toString);
            fixture.start(second::accept).awaitBlockedIn("ConnectNamedPipe");
            Future<Void> closed = fixture.inBackground(() -> {
                second.close();
                return null;
            });
            await(closed);
            // The first server still serves its clients.
            Future<PipeConnection> accepted = fixture.inBackground(() -> first.accept(LONG));
            try (PipeConnection client = PipeConnection.connect(name, LONG);
                    PipeConnection served = await(accepted)) {
                roundTripThrough(client, served, "first server");
            }
        }
    }

    /** Starts an accept on a thread of its own; returns that thread once known. */
    @Test
    void connectionsOutliveTheirServer() throws Exception {
        PipeServer server = PipeServer.open(uniqueName("outlive"));
        Future<PipeConnection> accepted = fixture.inBackground(server::accept);
        try (PipeConnection client = PipeConnection.connect(server.name(), LONG)) {
            PipeConnection served = await(accepted);
            server.close();
            roundTripThrough(client, served, "still here");
            served.close();
            assertEquals(-1, client.read(ByteBuffer.allocate(1)));
        }
    }

    @Test
    void aSecondServerOfTheNameIsRefusedOrBusy() throws Exception {
        String name = uniqueName("twice");
        try (PipeServer server = PipeServer.open(name)) {
            PipeAccessDeniedException denied = assertThrows(PipeAccessDeniedException.class,
                    () -> PipeServer.open(name));
            assertEquals(Win32.ERROR_ACCESS_DENIED, denied.errorCode());
            assertTrue(denied.getMessage().startsWith("CreateNamedPipe " + server.name() + ": Failed with error 5: "),
                    denied.getMessage());
        }
        try (PipeServer server = PipeServer.open(name, PipeOptions.defaults().withMaxInstances(1))) {
            PipeBusyException busy = assertThrows(PipeBusyException.class,
                    () -> PipeServer.open(name, PipeOptions.defaults().withMaxInstances(1).withFirstInstance(false)));
            assertEquals(Win32.ERROR_PIPE_BUSY, busy.errorCode());
            assertEquals("CreateNamedPipe " + server.name() + ": " + Pipe.FormatMessage(231).strip(),
                    busy.getMessage());
        }
    }

    @Test
    void aServerNeverClosedStopsServingOnceUnreachable() throws Exception {
        String name = uniqueName("leaked-server");
        WeakReference<PipeServer> leaked = new WeakReference<>(PipeServer.open(name));
        long deadline = System.nanoTime() + LONG.toNanos();
        while (leaked.get() != null && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(20);
        }
        assertNull(leaked.get(), "the server stayed reachable");
        // Its instance closes on the Cleaner's thread, soon after.
        PipeServer again = null;
        while (again == null) {
            try {
                again = PipeServer.open(name);
            } catch (PipeAccessDeniedException stillServed) {
                assertTrue(System.nanoTime() < deadline, "the leaked server still serves the name");
                Thread.sleep(20);
            }
        }
        again.close();
    }

    @Test
    void hundredsOfClientsWaitingAtOnceOnABusyServerAreAllServedInTime() throws Exception {
        // Through the bridge each call crosses to another process, and each thread that calls
        // gets a thread of Wine's: fewer clients there keep the run within its minutes.
        int clients = System.getProperty("ostrel.bridge") == null ? 600 : 100;
        assertEquals(Map.of("served", clients), crowdWaitsAndIsServed(fixture, fixture.threads, clients));
    }

    /**
     * Starts {@code clients} clients on {@code clientThreads}, each connecting within 30 s to a
     * server whose every instance is taken; once they all wait at once (or some have been turned
     * away), the server serves them one line each. Returns how many ended how: "served", or the
     * exception's class and code.
     */
    static Map<String, Integer> crowdWaitsAndIsServed(ApiFixture fixture, ExecutorService clientThreads,
            int clients) throws Exception {
        int instances = 4;
        try (PipeServer server = PipeServer.open(uniqueName("crowd"),
                PipeOptions.defaults().withMaxInstances(instances))) {
            List<PipeConnection> taken = new ArrayList<>();
            for (int i = 0; i < instances; i++) {
                Future<PipeConnection> accepted = fixture.inBackground(server::accept);
                taken.add(PipeConnection.connect(server.name(), LONG));
                taken.add(await(accepted));
            }
            List<Future<String>> outcomes = new ArrayList<>();
            for (int c = 0; c < clients; c++) {
                String line = String.format("%04d", c);
                outcomes.add(clientThreads.submit(() -> {
                    try (PipeConnection client = PipeConnection.connect(server.name(), Duration.ofSeconds(30))) {
                        roundTrip(client, line);
                        return "served";
                    } catch (PipeException e) {
                        return e.getClass().getSimpleName() + " " + e.errorCode();
                    }
                }));
            }
            long deadline = System.nanoTime() + LONG.toNanos();
            while (ApiFixture.threadsIn("WaitNamedPipe") < clients && outcomes.stream().noneMatch(Future::isDone)
                    && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            // The server echoes each client's line, on a thread of its own for each.
            Future<Void> serving = fixture.inBackground(() -> {
                for (int i = 0; i < clients; i++) {
                    PipeConnection served = server.accept(LONG);
                    fixture.inBackground(() -> {
                        try (served) {
                            served.write(ByteBuffer.wrap(readFully(served, 4)));
                        }
                        return null;
                    });
                }
                return null;
            });
            for (PipeConnection connection : taken) {
                connection.close();
            }
            Map<String, Integer> counts = new TreeMap<>();
            for (Future<String> outcome : outcomes) {
                counts.merge(await(outcome), 1, Integer::sum);
            }
            if (counts.equals(Map.of("served", clients))) {
                await(serving);
            }
            return counts;
        }
    }

    /** The client's line reaches the server end, which sends it back. */
    private static void roundTripThrough(PipeConnection client, PipeConnection served, String line) throws Exception {
        client.write(ByteBuffer.wrap(ascii(line)));
        served.write(ByteBuffer.wrap(readFully(served, line.length())));
        assertEquals(line, ApiFixture.text(readFully(client, line.length())));
    }
}

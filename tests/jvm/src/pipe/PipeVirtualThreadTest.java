package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static pipe.ApiFixture.LONG;
import static pipe.ApiFixture.ascii;
import static pipe.ApiFixture.await;
import static pipe.ApiFixture.readFully;
import static pipe.ApiFixture.text;
import static pipe.ApiFixture.uniqueName;

import java.lang.reflect.Method;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The API on virtual threads, on JDKs that have them (the tests are built for 17, so they reach
 * them by reflection). A native call that blocked on a virtual thread would pin its carrier; with
 * more blocked calls than carriers, nothing else would run.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PipeVirtualThreadTest {
    private ExecutorService virtualThreads;

    @BeforeEach
    void startExecutor() throws Exception {
        Method perTask;
        try {
            perTask = java.util.concurrent.Executors.class.getMethod("newVirtualThreadPerTaskExecutor");
        } catch (NoSuchMethodException e) {
            perTask = null;
        }
        assumeTrue(perTask != null, "this JDK has no virtual threads");
        virtualThreads = (ExecutorService) perTask.invoke(null);
    }

    @AfterEach
    void stopExecutor() {
        if (virtualThreads != null) {
            virtualThreads.shutdownNow();
        }
    }

    @Test
    void moreBlockedClientsThanCarriersAreAllServed() throws Exception {
        int clients = Math.max(64, 4 * Runtime.getRuntime().availableProcessors());
        int rounds = 10;
        AtomicInteger served = new AtomicInteger();
        try (PipeServer server = PipeServer.open(uniqueName("virtual"),
                PipeOptions.defaults().withMode(PipeMode.MESSAGE))) {
            Future<Void> acceptor = virtualThreads.submit(() -> {
                for (int i = 0; i < clients; i++) {
                    PipeConnection connection = server.accept(LONG);
                    virtualThreads.submit(() -> {
                        try (connection) {
                            byte[] message;
                            while ((message = connection.readMessage()) != null) {
                                connection.writeMessage(message);
                            }
                            served.incrementAndGet();
                        }
                        return null;
                    });
                }
                return null;
            });
            // Every server end blocks in a read until all clients are connected: pinned, they
            // would hold every carrier and the last clients could never connect.
            CountDownLatch connected = new CountDownLatch(clients);
            List<Future<Void>> talks = new ArrayList<>();
            for (int c = 0; c < clients; c++) {
                int client = c;
                talks.add(virtualThreads.submit(() -> {
                    try (PipeConnection connection = PipeConnection.connect(server.name(), LONG)) {
                        connected.countDown();
                        if (!connected.await(LONG.toSeconds(), TimeUnit.SECONDS)) {
                            throw new AssertionError("not every client connected");
                        }
                        for (int r = 0; r < rounds; r++) {
                            String line = client + ":" + r;
                            connection.writeMessage(ascii(line));
                            assertEquals(line, text(readFully(connection, line.length())));
                        }
                    }
                    return null;
                }));
            }
            for (Future<Void> talk : talks) {
                await(talk);
            }
            await(acceptor);
            long deadline = System.nanoTime() + LONG.toNanos();
            while (served.get() < clients && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            assertEquals(clients, served.get());
        }
    }

    @Test
    void thousandsOfVirtualThreadClientsWaitingAtOnceAreAllServed() throws Exception {
        // Fewer through the bridge, where each waiting call holds a thread of Wine's.
        int clients = System.getProperty("ostrel.bridge") == null ? 2000 : 100;
        try (ApiFixture fixture = new ApiFixture()) {
            assertEquals(Map.of("served", clients),
                    PipeServerTest.crowdWaitsAndIsServed(fixture, virtualThreads, clients));
        }
    }

    @Test
    void aFailureOnAVirtualThreadCarriesTheCodeOfItsOwnCall() throws Exception {
        String name = uniqueName("virtual-missing");
        Future<Void> connect = virtualThreads.submit(() -> {
            PipeConnection.connect(name, Duration.ZERO).close();
            return null;
        });
        ExecutionException failure = assertThrows(ExecutionException.class, () -> await(connect));
        PipeNotFoundException missing = (PipeNotFoundException) failure.getCause();
        assertEquals(Win32.ERROR_FILE_NOT_FOUND, missing.errorCode());
        try (PipeServer server = PipeServer.open(uniqueName("virtual-timeout"))) {
            Future<Void> accept = virtualThreads.submit(() -> {
                server.accept(Duration.ofMillis(100)).close();
                return null;
            });
            failure = assertThrows(ExecutionException.class, () -> await(accept));
            assertEquals(PipeTimeoutException.class, failure.getCause().getClass());
        }
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * What the tests of the pipe API share: unique pipe names, threads that are stopped after each
 * test, and the waits they bound, so that a fault fails a test instead of holding the build.
 */
class ApiFixture implements AutoCloseable {
    static final Duration LONG = Duration.ofSeconds(60);
    private static final AtomicInteger names = new AtomicInteger();

    final ExecutorService threads = Executors.newCachedThreadPool();

    /** A bare name no other test or process uses. */
    static String uniqueName(String what) {
        return "ostrel-api-" + ProcessHandle.current().pid() + "-" + what + "-" + names.incrementAndGet();
    }

    <T> Future<T> inBackground(Callable<T> task) {
        return threads.submit(task);
    }

    static <T> T await(Future<T> future) throws Exception {
        return future.get(LONG.toSeconds(), TimeUnit.SECONDS);
    }

    /**
     * Waits until {@code thread} is inside the native method {@code Pipe.method}: the call a
     * test must not cut short is then under way, not merely about to begin.
     */
    static void awaitNativeCall(Thread thread, String method) throws InterruptedException {
        long deadline = System.nanoTime() + LONG.toNanos();
        while (!inNativeCall(thread, method)) {
            assertTrue(System.nanoTime() < deadline, () -> thread + " never called Pipe." + method);
            Thread.sleep(1);
        }
    }

    private static boolean inNativeCall(Thread thread, String method) {
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getClassName().equals("pipe.Pipe") && frame.getMethodName().equals(method)) {
                return true;
            }
        }
        return false;
    }

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    static String text(byte[] bytes) {
        return new String(bytes, StandardCharsets.US_ASCII);
    }

    /** Bytes that show a lost, doubled or shifted byte. */
    static byte[] pattern(int length, int seed) {
        byte[] bytes = new byte[length];
        for (int i = 0; i < length; i++) {
            bytes[i] = (byte) (i * 131 + i / 251 + seed);
        }
        return bytes;
    }

    /** Reads exactly {@code length} bytes through the channel. */
    static byte[] readFully(PipeConnection connection, int length) throws IOException {
        ByteBuffer buffer = ByteBuffer.allocate(length);
        while (buffer.hasRemaining()) {
            if (connection.read(buffer) < 0) {
                throw new IOException("end of stream after " + buffer.position() + " of " + length);
            }
        }
        return buffer.array();
    }

    /** Sends a line and expects it back. */
    static void roundTrip(PipeConnection connection, String line) throws IOException {
        connection.write(ByteBuffer.wrap(ascii(line)));
        assertEquals(line, text(readFully(connection, line.length())));
    }

    @Override
    public void close() {
        threads.shutdownNow();
    }
}

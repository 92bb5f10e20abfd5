package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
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
     * Runs {@code task} on a thread of the pool and returns once it has begun, with that thread
     * and where Linux shows its state.
     */
    <T> Started<T> start(Callable<T> task) throws Exception {
        return start(threads, task);
    }

    /** As {@link #start(Callable)}, on a thread of {@code threads}. */
    static <T> Started<T> start(ExecutorService threads, Callable<T> task) throws Exception {
        CompletableFuture<Caller> caller = new CompletableFuture<>();
        Future<T> result = threads.submit(() -> {
            caller.complete(Caller.current());
            return task.call();
        });
        return new Started<>(result, await(caller));
    }

    /** A task that has begun, and the thread it runs on. */
    record Started<T>(Future<T> result, Caller caller) {
        /**
         * Waits until the task is blocked inside one of the native methods {@code Pipe.methods},
         * asleep in the kernel as a waiting system call leaves a thread, or has returned:
         * whichever comes first, so that a call that should block but does not fails its test's
         * checks rather than this wait.
         */
        void awaitBlockedIn(String... methods) throws Exception {
            long deadline = System.nanoTime() + LONG.toNanos();
            while (!result.isDone() && !caller.blockedIn(methods)) {
                assertTrue(System.nanoTime() < deadline,
                        () -> caller.thread + " never blocked in Pipe." + String.join(" or ", methods));
                Thread.sleep(1);
            }
        }
    }

    /** A thread, and the file under /proc/self/task that holds its state. */
    record Caller(Thread thread, Path stat) {
        /** The calling thread. */
        static Caller current() throws IOException {
            Path task = Files.readSymbolicLink(Path.of("/proc/thread-self"));  // "PID/task/TID"
            return new Caller(Thread.currentThread(), Path.of("/proc").resolve(task).resolve("stat"));
        }

        boolean blockedIn(String... methods) throws IOException {
            for (String method : methods) {
                if (inNativeCall(thread, method)) {
                    return asleep();
                }
            }
            return false;
        }

        private boolean asleep() throws IOException {
            String line;
            try {
                line = Files.readString(stat);
            } catch (NoSuchFileException ended) {
                return false;
            }
            // The state follows the command, which is in parentheses and may hold any byte.
            char state = line.charAt(line.lastIndexOf(')') + 2);
            return state == 'S' || state == 'D';
        }
    }

    /**
     * How many threads are inside the native method {@code Pipe.method} now, or its wide form
     * {@code Overlapped.methodW}, which the API calls where the system has it.
     */
    static int threadsIn(String method) {
        int count = 0;
        for (StackTraceElement[] stack : Thread.getAllStackTraces().values()) {
            for (StackTraceElement frame : stack) {
                if ((frame.getClassName().equals("pipe.Pipe") && frame.getMethodName().equals(method))
                        || (frame.getClassName().equals("pipe.Overlapped") && frame.getMethodName().equals(method + "W"))) {
                    count++;
                    break;
                }
            }
        }
        return count;
    }

    /**
     * Whether the thread is in the native call, or, on an overlapped handle, parked waiting for
     * the completion of the operation that call started, or for the pool's thread that makes it:
     * either way the call is under way.
     */
    private static boolean inNativeCall(Thread thread, String method) {
        boolean parked = thread.getState() == Thread.State.WAITING || thread.getState() == Thread.State.TIMED_WAITING;
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getClassName().equals("pipe.Pipe") && frame.getMethodName().equals(method)) {
                return true;
            }
            if (parked && frame.getClassName().equals("pipe.Completions$Operation") && frame.getMethodName().equals("await")) {
                return true;
            }
            // A flush on an overlapped handle waits for a thread of the pool that makes the call.
            if (parked && method.equals("FlushFileBuffers") && frame.getClassName().equals("pipe.PipeConnection")
                    && frame.getMethodName().equals("flushCancellably")) {
                return threadsIn(method) > 0;
            }
            if (frame.getClassName().equals("pipe.Completions$Operation") && frame.getMethodName().equals("awaitEvent")) {
                return true; // a platform thread's wait in the system, on its record's event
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

package pipe;

import java.nio.ByteBuffer;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The direct buffers through which overlapped operations move the bytes of heap buffers, shared by
 * every connection of the JVM. A direct buffer's memory comes back only once the collector finds
 * the buffer unreachable; a connection's own buffers, made for each of many short connections,
 * would exhaust the direct memory between two collections, and each allocation then waits for a
 * full collection. An operation takes a buffer for its duration and gives it back once the system
 * is done with it; one whose operation the system keeps (an abandoned cancel) is never given back.
 *
 * <p>Thread-safe.
 */
final class DirectBuffers {
    /** The size of every buffer. */
    static final int SIZE = 64 * 1024;

    /** How many free buffers are kept at most; more are left to the collector. */
    private static final int KEPT = 32;

    private static final ConcurrentLinkedQueue<ByteBuffer> FREE = new ConcurrentLinkedQueue<>();
    private static final AtomicInteger FREE_COUNT = new AtomicInteger();

    private DirectBuffers() {}

    /** A buffer of {@link #SIZE} bytes, cleared, whose content is undefined. */
    static ByteBuffer take() {
        ByteBuffer buffer = FREE.poll();
        if (buffer == null) {
            return ByteBuffer.allocateDirect(SIZE);
        }
        FREE_COUNT.decrementAndGet();
        return buffer.clear();
    }

    /** Gives back a buffer from {@link #take} that no operation uses any more. */
    static void giveBack(ByteBuffer buffer) {
        if (FREE_COUNT.incrementAndGet() <= KEPT) {
            FREE.offer(buffer);
        } else {
            FREE_COUNT.decrementAndGet();
        }
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static pipe.OverlappedFixture.awaitInside;
import static pipe.OverlappedFixture.close;
import static pipe.OverlappedFixture.error;
import static pipe.OverlappedFixture.event;
import static pipe.OverlappedFixture.port;

import java.nio.ByteBuffer;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import pipe.OverlappedFixture.Entries;

/**
 * Completion ports and events of {@link Overlapped} in a real JVM: entries in order with their
 * keys and values, time-outs, a waiter woken by a post, a port closed under a waiter, and the two
 * kinds of event.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class OverlappedPortTest {
    private final ExecutorService threads = Executors.newCachedThreadPool();

    @AfterEach
    void stopThreads() {
        threads.shutdownNow();
    }

    @Test
    void postedEntriesComeOldestFirstInBatchesWithTheirKeysAndValues() {
        int port = port();
        for (int i = 1; i <= 5; i++) {
            assertNotEquals(0, Overlapped.PostQueuedCompletionStatus(port, 10 * i, i, 0x100L * i));
        }
        Entries entries = new Entries(8);
        assertEquals(2, entries.take(port, 2, 0));
        assertEquals(3, entries.take(port, 8, Overlapped.INFINITE), "the rest, in one batch");
        // The second batch overwrote the first from the buffer's start: entries 3 to 5 are there.
        for (int entry = 0; entry < 3; entry++) {
            int posted = entry + 3;
            assertEquals(posted, entries.key(entry), "key");
            assertEquals(0x100L * posted, entries.overlapped(entry), "lpOverlapped");
            assertEquals(10 * posted, entries.bytes(entry), "bytes transferred");
        }
        // Keys and values keep all their 64 bits, counts all their 32.
        assertNotEquals(0, Overlapped.PostQueuedCompletionStatus(port, -1, -1L, 0x8000_0000_0000_0002L));
        assertEquals(1, entries.take(port, 1, 0));
        assertEquals(-1L, entries.key(0));
        assertEquals(0x8000_0000_0000_0002L, entries.overlapped(0));
        assertEquals(-1, entries.bytes(0));
        close(port);
    }

    @ParameterizedTest
    @ValueSource(ints = {0, 50})
    void anEmptyPortTimesOutWith258(int milliseconds) {
        int port = port();
        Entries entries = new Entries(1);
        long before = entries.buffer.getLong(0);
        assertEquals(-1, entries.take(port, 1, milliseconds));
        assertEquals(Overlapped.WAIT_TIMEOUT, error());
        assertEquals(before, entries.buffer.getLong(0), "a wait that took nothing wrote nothing");
        close(port);
    }

    @Test
    void entriesLandAtTheOffsetGivenAndNowhereElse() {
        int port = port();
        ByteBuffer buffer = OverlappedFixture.aligned(3 * Overlapped.OVERLAPPED_ENTRY_SIZE);
        for (int i = 0; i < buffer.capacity(); i++) {
            buffer.put(i, (byte) 0x5A);
        }
        assertNotEquals(0, Overlapped.PostQueuedCompletionStatus(port, 7, 8, 9));
        assertEquals(1, Overlapped.GetQueuedCompletionStatusEx(port, buffer,
                Overlapped.OVERLAPPED_ENTRY_SIZE, 2, 0));
        int entry = Overlapped.OVERLAPPED_ENTRY_SIZE;
        assertEquals(8, buffer.getLong(entry + Overlapped.ENTRY_COMPLETION_KEY));
        assertEquals(9, buffer.getLong(entry + Overlapped.ENTRY_OVERLAPPED));
        assertEquals(7, buffer.getInt(entry + Overlapped.ENTRY_BYTES_TRANSFERRED));
        for (int i : new int[] {0, entry - 1, 2 * entry, buffer.capacity() - 1}) {
            assertEquals(0x5A, buffer.get(i), "byte " + i + ", outside the entry taken");
        }
        close(port);
    }

    @Test
    void aPostWakesAThreadWaitingOnThePort() throws Exception {
        int port = port();
        Future<Long> woken = threads.submit(() -> {
            Entries entries = new Entries(4);
            assertEquals(1, entries.take(port, 4, Overlapped.INFINITE), () -> "code " + error());
            return entries.key(0);
        });
        assertNotEquals(0, Overlapped.PostQueuedCompletionStatus(port, 5, 42, 0));
        assertEquals(42L, woken.get(60, TimeUnit.SECONDS));
        close(port);
    }

    /**
     * A port closed while a thread waits on it ends the wait with ERROR_ABANDONED_WAIT_0, and the
     * waiter's entries buffer, which the JVM may reuse at once, receives nothing. A close that
     * came before the wait began is told by ERROR_INVALID_HANDLE and tried again.
     */
    @Test
    void aPortClosedWhileAThreadWaitsOnItEndsTheWait() throws Exception {
        for (int attempt = 1; ; attempt++) {
            int port = port();
            Entries entries = new Entries(2);
            long before = entries.buffer.getLong(0);
            AtomicReference<Thread> waiter = new AtomicReference<>();
            Future<Integer> code = threads.submit(() -> {
                waiter.set(Thread.currentThread());
                assertEquals(-1, entries.take(port, 2, 5_000));
                return error();
            });
            while (waiter.get() == null) {
                Thread.onSpinWait();
            }
            awaitInside(waiter.get(), "GetQueuedCompletionStatusEx");
            close(port);
            int error = code.get(60, TimeUnit.SECONDS);
            assertEquals(before, entries.buffer.getLong(0), "the closed port wrote an entry");
            if (error == Win32.ERROR_INVALID_HANDLE && attempt < 20) {
                continue;
            }
            assertEquals(Win32.ERROR_ABANDONED_WAIT_0, error);
            return;
        }
    }

    @Test
    void aManualResetEventStaysSignaledUntilReset() {
        int event = event(true, false);
        assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(event, 0));
        assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(event, 30));
        assertNotEquals(0, Overlapped.SetEvent(event));
        assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(event, 0));
        assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(event, Overlapped.INFINITE));
        assertNotEquals(0, Overlapped.ResetEvent(event));
        assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(event, 0));
        close(event);
        // A closed event is no handle.
        assertEquals(0, Overlapped.SetEvent(event));
        assertEquals(Win32.ERROR_INVALID_HANDLE, error());
        assertEquals(Overlapped.WAIT_FAILED, Overlapped.WaitForSingleObject(event, 0));
        assertEquals(Win32.ERROR_INVALID_HANDLE, error());
    }

    @Test
    void anAutoResetEventReleasesOneWaitPerSignal() {
        int event = event(false, true);
        assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(event, 0));
        assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(event, 0));
        assertNotEquals(0, Overlapped.SetEvent(event));
        assertNotEquals(0, Overlapped.SetEvent(event));
        assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(event, 0));
        assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(event, 0),
                "two signals released two waits");
        close(event);
    }

    @Test
    void anEventSetOnAnotherThreadWakesAWaiter() throws Exception {
        int event = event(false, false);
        Future<Integer> woken = threads.submit(
                () -> Overlapped.WaitForSingleObject(event, Overlapped.INFINITE));
        assertNotEquals(0, Overlapped.SetEvent(event));
        assertEquals(Overlapped.WAIT_OBJECT_0, woken.get(60, TimeUnit.SECONDS));
        close(event);
    }
}

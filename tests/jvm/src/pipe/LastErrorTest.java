package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicIntegerArray;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The last-error code belongs to the thread that failed. */
class LastErrorTest {
    @TempDir Path dir;

    @Test
    void aFailureOnOneThreadDoesNotShowOnAnother() throws InterruptedException {
        assertEquals(Win32.INVALID_HANDLE_VALUE, Calls.open(dir.resolve("missing.txt"),
                Win32.GENERIC_READ, 0, Win32.OPEN_EXISTING));
        assertEquals(Win32.ERROR_FILE_NOT_FOUND, Pipe.GetLastError());

        // The other thread fails differently, and is done before this thread looks again.
        AtomicIntegerArray seen = new AtomicIntegerArray(2);
        Thread other = new Thread(() -> {
            seen.set(0, Pipe.CloseHandle(0));
            seen.set(1, Pipe.GetLastError());
        });
        other.start();
        other.join();

        assertEquals(0, seen.get(0), "CloseHandle(0) on the other thread");
        assertEquals(Win32.ERROR_INVALID_HANDLE, seen.get(1), "the other thread's code");
        assertEquals(Win32.ERROR_FILE_NOT_FOUND, Pipe.GetLastError(), "this thread's code");
    }

    @Test
    void eachOfManyThreadsKeepsItsOwnCode() throws InterruptedException {
        // Thread i fails with the i-th code, waits until all have failed, then reads its code.
        int[] codes = {
            Win32.ERROR_FILE_NOT_FOUND, Win32.ERROR_PATH_NOT_FOUND, Win32.ERROR_INVALID_HANDLE,
            Win32.ERROR_INVALID_PARAMETER
        };
        Runnable[] failures = {
            () -> Calls.open(dir.resolve("missing.txt"), Win32.GENERIC_READ, 0,
                    Win32.OPEN_EXISTING),
            () -> Calls.open(dir.resolve("missing").resolve("file.txt"), Win32.GENERIC_READ,
                    0, Win32.OPEN_EXISTING),
            () -> Pipe.CloseHandle(0),
            () -> Pipe.ReadFile(0, -1),
        };
        CyclicBarrier allFailed = new CyclicBarrier(codes.length);
        AtomicIntegerArray seen = new AtomicIntegerArray(codes.length);
        Thread[] threads = new Thread[codes.length];
        for (int i = 0; i < codes.length; i++) {
            int index = i;
            threads[i] = new Thread(() -> {
                try {
                    failures[index].run();
                } finally {
                    await(allFailed);
                }
                seen.set(index, Pipe.GetLastError());
            });
            threads[i].start();
        }
        for (Thread thread : threads) {
            thread.join();
        }
        for (int i = 0; i < codes.length; i++) {
            assertEquals(codes[i], seen.get(i), "thread " + i);
        }
    }

    private static void await(CyclicBarrier barrier) {
        try {
            barrier.await();
        } catch (InterruptedException | BrokenBarrierException e) {
            throw new IllegalStateException(e);
        }
    }
}

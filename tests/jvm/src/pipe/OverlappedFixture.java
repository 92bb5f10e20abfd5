package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Steps the tests of {@link Overlapped} share: records, data and entries in direct buffers,
 * overlapped pipe ends, and calls whose last-error code is read at once on the same thread.
 */
final class OverlappedFixture {
    private OverlappedFixture() {}

    /** NTSTATUS of a record still under way. */
    static final long STATUS_PENDING = 0x103;

    private static final AtomicInteger names = new AtomicInteger();

    static String uniqueName(String what) {
        return "\\\\.\\pipe\\ostrel-overlapped-" + ProcessHandle.current().pid() + "-" + what + "-"
                + names.incrementAndGet();
    }

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    static String text(ByteBuffer buffer, int count) {
        byte[] bytes = new byte[count];
        buffer.get(0, bytes);
        return new String(bytes, StandardCharsets.US_ASCII);
    }

    /** A direct buffer of {@code size} bytes at an address that is a multiple of 8. */
    static ByteBuffer aligned(int size) {
        return ByteBuffer.allocateDirect(size + 8).alignedSlice(8).order(ByteOrder.nativeOrder());
    }

    /** Polls until the thread is inside the native call named, with the JVM's own view of it. */
    static void awaitInside(Thread thread, String method) {
        for (;;) {
            StackTraceElement[] stack = thread.getStackTrace();
            if (stack.length > 0 && stack[0].isNativeMethod() && stack[0].getMethodName().equals(method)) {
                return;
            }
            if (!thread.isAlive()) {
                throw new AssertionError("the thread ended before it called " + method);
            }
            Thread.onSpinWait();
        }
    }

    /** The last-error code after a call, read before anything else runs on the thread. */
    static int error() {
        return Overlapped.GetLastError();
    }

    static void close(int handle) {
        assertNotEquals(0, Pipe.CloseHandle(handle), () -> "CloseHandle " + handle);
    }

    static int port() {
        int port = Overlapped.CreateIoCompletionPort(Win32.INVALID_HANDLE_VALUE, 0, 0, 0);
        assertNotEquals(0, port, () -> "CreateIoCompletionPort: " + error());
        return port;
    }

    static void associate(int handle, int port, long key) {
        assertEquals(port, Overlapped.CreateIoCompletionPort(handle, port, key, 0),
                () -> "CreateIoCompletionPort of " + handle + ": " + error());
    }

    static int event(boolean manualReset, boolean initialState) {
        int event = Overlapped.CreateEvent(manualReset, initialState);
        assertNotEquals(0, event, () -> "CreateEvent: " + error());
        return event;
    }

    /** A server instance opened for overlapped I/O. */
    static int server(String name, int pipeMode, int maxInstances) {
        int handle = Pipe.CreateNamedPipe(name, Win32.PIPE_ACCESS_DUPLEX | Win32.FILE_FLAG_OVERLAPPED,
                pipeMode, maxInstances, 65536, 65536, 0, 0);
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, handle, () -> "CreateNamedPipe: " + error());
        return handle;
    }

    /** A client end, opened for overlapped I/O or not. */
    static int client(String name, boolean overlapped) {
        int handle = Pipe.CreateFile(name, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                Win32.OPEN_EXISTING, overlapped ? Win32.FILE_FLAG_OVERLAPPED : 0, 0);
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, handle, () -> "CreateFile: " + error());
        return handle;
    }

    /** The entries a port hands out, in a direct buffer of their own. */
    static final class Entries {
        final ByteBuffer buffer;

        Entries(int count) {
            buffer = aligned(count * Overlapped.OVERLAPPED_ENTRY_SIZE);
        }

        /** GetQueuedCompletionStatusEx into entries from the first on. */
        int take(int port, int count, int milliseconds) {
            return Overlapped.GetQueuedCompletionStatusEx(port, buffer, 0, count, milliseconds);
        }

        long key(int entry) {
            return buffer.getLong(entry * Overlapped.OVERLAPPED_ENTRY_SIZE
                    + Overlapped.ENTRY_COMPLETION_KEY);
        }

        long overlapped(int entry) {
            return buffer.getLong(entry * Overlapped.OVERLAPPED_ENTRY_SIZE
                    + Overlapped.ENTRY_OVERLAPPED);
        }

        /** The entry's NTSTATUS: the low 32 bits of its field. */
        int status(int entry) {
            return buffer.getInt(entry * Overlapped.OVERLAPPED_ENTRY_SIZE
                    + Overlapped.ENTRY_INTERNAL + (buffer.order() == ByteOrder.LITTLE_ENDIAN ? 0 : 4));
        }

        int bytes(int entry) {
            return buffer.getInt(entry * Overlapped.OVERLAPPED_ENTRY_SIZE
                    + Overlapped.ENTRY_BYTES_TRANSFERRED);
        }
    }

    /**
     * One operation's memory: its record, with a manual-reset event of its own in {@code hEvent}
     * (so that operations on one handle are told apart), and its data region. Kept reachable by
     * the test until its completion is reaped.
     */
    static final class Operation implements AutoCloseable {
        final ByteBuffer record = aligned(Overlapped.OVERLAPPED_SIZE);
        final ByteBuffer data;
        final int event = event(true, false);
        int result;
        int error;

        Operation(int dataSize) {
            data = aligned(dataSize);
        }

        /** The record's address, as a port's entry gives it. */
        long address() {
            return Overlapped.GetDirectBufferAddress(record);
        }

        long internal() {
            return record.getLong(Overlapped.OVERLAPPED_INTERNAL);
        }

        long internalHigh() {
            return record.getLong(Overlapped.OVERLAPPED_INTERNAL_HIGH);
        }

        /** Zeros the record but for its event, as before each operation. */
        private void reset() {
            for (int i = 0; i < Overlapped.OVERLAPPED_SIZE; i += 8) {
                record.putLong(i, 0);
            }
            record.putLong(Overlapped.OVERLAPPED_EVENT, event);
        }

        Operation read(int handle, int length) {
            reset();
            result = Overlapped.ReadFile(handle, data, 0, length, record, 0);
            error = error();
            return this;
        }

        Operation write(int handle, byte[] bytes) {
            reset();
            data.put(0, bytes);
            result = Overlapped.WriteFile(handle, data, 0, bytes.length, record, 0);
            error = error();
            return this;
        }

        Operation connect(int handle) {
            reset();
            result = Overlapped.ConnectNamedPipe(handle, record, 0);
            error = error();
            return this;
        }

        /** Fails unless the call left an operation under way. */
        Operation assertPending() {
            assertEquals(0, result, "the call completed at once");
            assertEquals(Win32.ERROR_IO_PENDING, error, "the call's code");
            return this;
        }

        /** Fails unless the call completed at once or left an operation under way. */
        Operation assertStarted() {
            if (result == 0) {
                assertEquals(Win32.ERROR_IO_PENDING, error, "the call's code");
            }
            return this;
        }

        /** GetOverlappedResult, waiting; the count, after checking it succeeded. */
        int await(int handle) {
            int count = Overlapped.GetOverlappedResult(handle, record, 0, true);
            assertNotEquals(-1, count, () -> "GetOverlappedResult: " + error());
            return count;
        }

        @Override
        public void close() {
            OverlappedFixture.close(event);
        }
    }
}

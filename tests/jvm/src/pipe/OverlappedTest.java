package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import org.junit.jupiter.api.Test;

/**
 * pipe.Overlapped in a real JVM, under -Xcheck:jni: events, a completion port's entries in a
 * direct buffer, and the refusals of memory the caller does not own.
 */
class OverlappedTest {
    private static final int ENTRIES = 4;

    @Test
    void anEventIsSignaledAndResetAsItsKindSays() {
        int manual = Overlapped.CreateEvent(true, false);
        int auto = Overlapped.CreateEvent(false, true);
        try {
            assertNotEquals(0, manual);
            assertNotEquals(0, auto);
            assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(manual, 0));
            assertNotEquals(0, Overlapped.SetEvent(manual));
            assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(manual, 0));
            assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(manual, 0));
            assertEquals(Overlapped.WAIT_OBJECT_0, Overlapped.WaitForSingleObject(auto, 0));
            assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.WaitForSingleObject(auto, 0));
        } finally {
            Pipe.CloseHandle(manual);
            Pipe.CloseHandle(auto);
        }
    }

    @Test
    void aPortHandsOutItsEntriesOldestFirstIntoTheCallersBuffer() {
        int port = Overlapped.CreateIoCompletionPort(Win32.INVALID_HANDLE_VALUE, 0, 0, 0);
        assertNotEquals(0, port);
        try {
            for (int i = 1; i <= 3; i++) {
                assertNotEquals(0, Overlapped.PostQueuedCompletionStatus(port, 100 * i,
                        0x1_0000_0000L * i, -i));
            }
            ByteBuffer entries = ByteBuffer
                    .allocateDirect(8 + ENTRIES * Overlapped.OVERLAPPED_ENTRY_SIZE)
                    .order(ByteOrder.nativeOrder());
            int offset = alignedOffset(entries);
            assertEquals(2, Overlapped.GetQueuedCompletionStatusEx(port, entries, offset, 2, 0));
            assertEquals(1, Overlapped.GetQueuedCompletionStatusEx(port, entries,
                    offset + 2 * Overlapped.OVERLAPPED_ENTRY_SIZE, 2, Overlapped.INFINITE));
            for (int i = 0; i < 3; i++) {
                int entry = offset + i * Overlapped.OVERLAPPED_ENTRY_SIZE;
                assertEquals(0x1_0000_0000L * (i + 1),
                        entries.getLong(entry + Overlapped.ENTRY_COMPLETION_KEY), "key " + i);
                assertEquals(-(i + 1), entries.getLong(entry + Overlapped.ENTRY_OVERLAPPED));
                assertEquals(100 * (i + 1),
                        entries.getInt(entry + Overlapped.ENTRY_BYTES_TRANSFERRED));
                assertEquals(0, entries.getInt(entry + Overlapped.ENTRY_INTERNAL));
            }
            assertEquals(-1, Overlapped.GetQueuedCompletionStatusEx(port, entries, offset, 2, 0));
            assertEquals(Overlapped.WAIT_TIMEOUT, Overlapped.GetLastError());
        } finally {
            Pipe.CloseHandle(port);
        }
    }

    @Test
    void memoryThatIsNotTheCallersToGiveIsRefused() {
        int port = Overlapped.CreateIoCompletionPort(Win32.INVALID_HANDLE_VALUE, 0, 0, 0);
        try {
            ByteBuffer direct = ByteBuffer.allocateDirect(64);
            int aligned = alignedOffset(direct);
            ByteBuffer[] buffers = {null, ByteBuffer.allocate(64), direct, direct, direct};
            int[] offsets = {0, 0, aligned + 4, aligned + 40, -8};
            for (int i = 0; i < buffers.length; i++) {
                Overlapped.SetLastError(0);
                assertEquals(-1, Overlapped.GetQueuedCompletionStatusEx(port, buffers[i],
                        offsets[i], 1, 0), "case " + i);
                assertEquals(Win32.ERROR_INVALID_PARAMETER, Overlapped.GetLastError(), "case " + i);
            }
            Overlapped.SetLastError(0);
            assertEquals(0, Overlapped.ReadFile(port, direct, 0, 16, direct, aligned));
            assertEquals(Win32.ERROR_INVALID_PARAMETER, Pipe.GetLastError(),
                    "data over the record");
            assertEquals(0, Overlapped.GetDirectBufferAddress(ByteBuffer.allocate(8)));
            assertNotEquals(0, Overlapped.GetDirectBufferAddress(direct));
        } finally {
            Pipe.CloseHandle(port);
        }
    }

    @Test
    void aWideNameHoldingANulIsRefused() {
        Overlapped.SetLastError(0);
        assertEquals(-1, Overlapped.CreateNamedPipeW("\\\\.\\pipe\\a\0b", Win32.PIPE_ACCESS_DUPLEX,
                0, 1, 0, 0, 0, 0));
        assertEquals(Win32.ERROR_INVALID_PARAMETER, Overlapped.GetLastError());
    }

    // The first offset of the buffer whose address is a multiple of 8.
    private static int alignedOffset(ByteBuffer buffer) {
        long address = Overlapped.GetDirectBufferAddress(buffer);
        return (int) ((8 - (address & 7)) & 7);
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static pipe.Calls.close;
import static pipe.Calls.openOrFail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Bytes through a file and back with CreateFile, WriteFile, FlushFileBuffers and ReadFile. */
class FileRoundTripTest {
    @TempDir Path dir;

    /** Every byte value, repeated to the given length, so a lost or shifted byte shows. */
    private static byte[] pattern(int length) {
        byte[] bytes = new byte[length];
        for (int i = 0; i < length; i++) {
            bytes[i] = (byte) (i * 7 + i / 256);
        }
        return bytes;
    }

    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {0, 1, 65537, 1 << 20})
    void bytesWrittenAreReadBackAfterReopening(int size) throws IOException {
        Path file = dir.resolve("round-trip.bin");
        byte[] data = pattern(size);

        int writer = openOrFail(file, Win32.GENERIC_WRITE, Win32.CREATE_NEW);
        assertEquals(size, Pipe.WriteFile(writer, data, size));
        assertNotEquals(0, Pipe.FlushFileBuffers(writer));
        close(writer);
        assertArrayEquals(data, Files.readAllBytes(file), "what reached the file");

        int reader = openOrFail(file, Win32.GENERIC_READ, Win32.OPEN_EXISTING);
        // Asking for more than the file holds gives exactly what it holds.
        assertArrayEquals(data, Pipe.ReadFile(reader, size + 100));
        // At the end of the file a read succeeds with no bytes: an empty array, not null.
        assertArrayEquals(new byte[0], Pipe.ReadFile(reader, 16));
        close(reader);
    }

    @Test
    void readsTakeUpWhereThePreviousOneEnded() throws IOException {
        Path file = dir.resolve("chunks.bin");
        byte[] data = pattern(10);
        Files.write(file, data);

        int reader = openOrFail(file, Win32.GENERIC_READ, Win32.OPEN_EXISTING);
        assertArrayEquals(new byte[0], Pipe.ReadFile(reader, 0), "a read of 0 bytes");
        byte[] read = new byte[0];
        for (int expected : new int[] {4, 4, 2, 0}) {
            byte[] chunk = Pipe.ReadFile(reader, 4);
            assertEquals(expected, chunk.length);
            read = concat(read, chunk);
        }
        close(reader);
        assertArrayEquals(data, read);
    }

    @ParameterizedTest(name = "{0} of 8 bytes")
    @ValueSource(ints = {0, 1, 5, 8})
    void writeSendsOnlyTheFirstBytesToWriteAndLeavesTheArrayAlone(int count) throws IOException {
        Path file = dir.resolve("prefix.bin");
        byte[] data = pattern(8);
        byte[] before = data.clone();

        int writer = openOrFail(file, Win32.GENERIC_WRITE, Win32.CREATE_NEW);
        assertEquals(count, Pipe.WriteFile(writer, data, count));
        close(writer);

        assertArrayEquals(Arrays.copyOf(before, count), Files.readAllBytes(file));
        assertArrayEquals(before, data);
    }

    @Test
    void writesFollowOneAnotherOnOneHandle() throws IOException {
        Path file = dir.resolve("appended.txt");
        int writer = openOrFail(file, Win32.GENERIC_WRITE, Win32.CREATE_ALWAYS);
        for (String part : new String[] {"one ", "two ", "three"}) {
            byte[] bytes = part.getBytes(StandardCharsets.US_ASCII);
            assertEquals(bytes.length, Pipe.WriteFile(writer, bytes, bytes.length));
        }
        close(writer);
        assertEquals("one two three", Files.readString(file));
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] joined = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, joined, a.length, b.length);
        return joined;
    }
}

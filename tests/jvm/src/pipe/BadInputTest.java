package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static pipe.Calls.call;
import static pipe.Calls.close;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Arguments that the system could not be given safely are refused before any system call: the
 * failure value, ERROR_INVALID_PARAMETER, and no trace on the file the call was aimed at.
 */
class BadInputTest {
    private static final byte[] CONTENT = "left alone".getBytes(StandardCharsets.US_ASCII);
    private static final int SHARE_ALL = Win32.FILE_SHARE_READ | Win32.FILE_SHARE_WRITE;

    @TempDir Path dir;
    private Path file;
    private Path unborn;
    private int reader;
    private int writer;

    /** What a bad call may aim at: a file with a reader and a writer, and a path not yet made. */
    record Target(Path unborn, int reader, int writer) {}

    @FunctionalInterface
    interface BadCall {
        Object make(Target target);
    }

    @BeforeEach
    void openTarget() throws IOException {
        file = dir.resolve("target.txt");
        unborn = dir.resolve("unborn.txt");
        Files.write(file, CONTENT);
        reader = Calls.openOrFail(file, Win32.GENERIC_READ, SHARE_ALL, Win32.OPEN_EXISTING);
        writer = Calls.openOrFail(file, Win32.GENERIC_WRITE, SHARE_ALL, Win32.OPEN_EXISTING);
    }

    @AfterEach
    void closeTarget() {
        close(reader);
        close(writer);
    }

    static Stream<Arguments> badCalls() {
        return Stream.of(
                bad("CreateFile, null fileName", -1, t -> Pipe.CreateFile(null,
                        Win32.GENERIC_WRITE, 0, 0, Win32.CREATE_NEW, 0, 0)),
                bad("CreateFile, securityAttributes 1", -1, t -> createUnborn(t, 1)),
                bad("CreateFile, securityAttributes -1", -1, t -> createUnborn(t, -1)),
                bad("CreateFile, securityAttributes MIN_VALUE", -1,
                        t -> createUnborn(t, Integer.MIN_VALUE)),
                bad("CreateNamedPipe, null name", -1, t -> Pipe.CreateNamedPipe(null,
                        Win32.PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, 0)),
                bad("CreateNamedPipe, securityAttributes 1", -1, t -> Pipe.CreateNamedPipe(
                        "\\\\.\\pipe\\ostrel-refused", Win32.PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0,
                        1)),
                bad("WaitNamedPipe, null name", 0, t -> Pipe.WaitNamedPipe(null, 0)),
                bad("ConnectNamedPipe, overlapped 1", 0, t -> Pipe.ConnectNamedPipe(t.reader(), 1)),
                bad("ConnectNamedPipe, overlapped -1", 0,
                        t -> Pipe.ConnectNamedPipe(t.reader(), -1)),
                bad("ReadFile, bytesToRead -1", null, t -> Pipe.ReadFile(t.reader(), -1)),
                bad("ReadFile, bytesToRead MIN_VALUE", null,
                        t -> Pipe.ReadFile(t.reader(), Integer.MIN_VALUE)),
                bad("WriteFile, null data", -1, t -> Pipe.WriteFile(t.writer(), null, 0)),
                bad("WriteFile, null data and a count", -1,
                        t -> Pipe.WriteFile(t.writer(), null, 4)),
                bad("WriteFile, bytesToWrite -1", -1,
                        t -> Pipe.WriteFile(t.writer(), "xyz".getBytes(StandardCharsets.US_ASCII),
                                -1)),
                bad("WriteFile, bytesToWrite MIN_VALUE", -1,
                        t -> Pipe.WriteFile(t.writer(), new byte[3], Integer.MIN_VALUE)),
                bad("WriteFile, bytesToWrite one past the array", -1,
                        t -> Pipe.WriteFile(t.writer(), "xyz".getBytes(StandardCharsets.US_ASCII),
                                4)),
                bad("WriteFile, bytesToWrite 1 of an empty array", -1,
                        t -> Pipe.WriteFile(t.writer(), new byte[0], 1)),
                bad("WriteFile, bytesToWrite MAX_VALUE", -1,
                        t -> Pipe.WriteFile(t.writer(), new byte[3], Integer.MAX_VALUE)),
                bad("Print, null message", null, t -> {
                    Pipe.Print(null);
                    return null;
                }));
    }

    private static Arguments bad(String what, Object failureValue, BadCall call) {
        return Arguments.of(what, failureValue, call);
    }

    private static int createUnborn(Target target, int securityAttributes) {
        return Pipe.CreateFile(target.unborn().toString(), Win32.GENERIC_WRITE, 0,
                securityAttributes, Win32.CREATE_NEW, Win32.FILE_ATTRIBUTE_NORMAL, 0);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("badCalls")
    void refusedBeforeAnySystemCall(String what, Object failureValue, BadCall badCall)
            throws IOException {
        Target target = new Target(unborn, reader, writer);
        Calls.leaveLastError(Win32.ERROR_INVALID_HANDLE);
        Calls.Outcome outcome = call(() -> badCall.make(target));

        assertEquals(failureValue, outcome.result(), "failure value");
        assertEquals(Win32.ERROR_INVALID_PARAMETER, outcome.error(), "last-error code");
        assertArrayEquals(CONTENT, Files.readAllBytes(file), "nothing written");
        assertFalse(Files.exists(unborn), "nothing created");
        // The reader is still at the start: no read was made.
        assertArrayEquals(CONTENT, Pipe.ReadFile(reader, CONTENT.length + 1));
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static pipe.Calls.call;
import static pipe.Calls.close;
import static pipe.Calls.open;
import static pipe.Calls.openOrFail;
import static pipe.Calls.leaveLastError;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.function.IntFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Real failures of the file calls, the codes they leave, and FormatMessage's text for them. */
class SystemErrorTest {
    private static final byte[] CONTENT = "kept as it was".getBytes(StandardCharsets.US_ASCII);

    @TempDir Path dir;
    private Path existing;

    @BeforeEach
    void createExistingFile() throws IOException {
        existing = dir.resolve("existing.txt");
        Files.write(existing, CONTENT);
    }

    @FunctionalInterface
    interface Failure {
        Calls.Outcome provoke(Path dir, Path existing);
    }

    static Stream<Arguments> failures() {
        return Stream.of(
                failure("open of a missing file", Win32.INVALID_HANDLE_VALUE,
                        Win32.ERROR_FILE_NOT_FOUND, (dir, existing) -> call(() ->
                                open(dir.resolve("missing.txt"), Win32.GENERIC_READ, 0,
                                        Win32.OPEN_EXISTING))),
                failure("truncation of a missing file", Win32.INVALID_HANDLE_VALUE,
                        Win32.ERROR_FILE_NOT_FOUND, (dir, existing) -> call(() ->
                                open(dir.resolve("missing.txt"), Win32.GENERIC_WRITE, 0,
                                        Win32.TRUNCATE_EXISTING))),
                failure("open in a missing directory", Win32.INVALID_HANDLE_VALUE,
                        Win32.ERROR_PATH_NOT_FOUND, (dir, existing) -> call(() ->
                                open(dir.resolve("missing").resolve("file.txt"),
                                        Win32.GENERIC_READ, 0, Win32.OPEN_EXISTING))),
                failure("creation in a missing directory", Win32.INVALID_HANDLE_VALUE,
                        Win32.ERROR_PATH_NOT_FOUND, (dir, existing) -> call(() ->
                                open(dir.resolve("missing").resolve("file.txt"),
                                        Win32.GENERIC_WRITE, 0, Win32.CREATE_NEW))),
                failure("CREATE_NEW of an existing file", Win32.INVALID_HANDLE_VALUE,
                        Win32.ERROR_FILE_EXISTS, (dir, existing) -> call(() ->
                                open(existing, Win32.GENERIC_WRITE, 0, Win32.CREATE_NEW))),
                failure("second open of a file opened without sharing",
                        Win32.INVALID_HANDLE_VALUE, Win32.ERROR_SHARING_VIOLATION,
                        (dir, existing) -> withOpen(existing, Win32.GENERIC_READ, first ->
                                call(() -> open(existing, Win32.GENERIC_READ,
                                        Win32.FILE_SHARE_READ, Win32.OPEN_EXISTING)))),
                failure("write on a handle opened for reading", -1, Win32.ERROR_ACCESS_DENIED,
                        (dir, existing) -> withOpen(existing, Win32.GENERIC_READ, handle ->
                                call(() -> Pipe.WriteFile(handle, CONTENT, CONTENT.length)))),
                failure("read on a handle opened for writing", null, Win32.ERROR_ACCESS_DENIED,
                        (dir, existing) -> withOpen(existing, Win32.GENERIC_WRITE, handle ->
                                call(() -> Pipe.ReadFile(handle, 4)))),
                failure("flush of a handle opened for reading", 0, Win32.ERROR_ACCESS_DENIED,
                        (dir, existing) -> withOpen(existing, Win32.GENERIC_READ, handle ->
                                call(() -> Pipe.FlushFileBuffers(handle)))),
                failure("open of a directory as a file", Win32.INVALID_HANDLE_VALUE,
                        Win32.ERROR_ACCESS_DENIED, (dir, existing) -> call(() ->
                                open(dir, Win32.GENERIC_READ, 0, Win32.OPEN_EXISTING))),
                failure("CloseHandle of handle 0", 0, Win32.ERROR_INVALID_HANDLE,
                        (dir, existing) -> call(() -> Pipe.CloseHandle(0))),
                failure("CloseHandle of a closed handle", 0, Win32.ERROR_INVALID_HANDLE,
                        (dir, existing) -> call(() -> Pipe.CloseHandle(closedHandle(existing)))),
                failure("ReadFile on a closed handle", null, Win32.ERROR_INVALID_HANDLE,
                        (dir, existing) -> call(() -> Pipe.ReadFile(closedHandle(existing), 4))),
                failure("WriteFile on a closed handle", -1, Win32.ERROR_INVALID_HANDLE,
                        (dir, existing) -> call(() -> Pipe.WriteFile(closedHandle(existing),
                                CONTENT, CONTENT.length))),
                failure("FlushFileBuffers on a closed handle", 0, Win32.ERROR_INVALID_HANDLE,
                        (dir, existing) -> call(() ->
                                Pipe.FlushFileBuffers(closedHandle(existing)))));
    }

    private static Arguments failure(String what, Object failureValue, int code, Failure how) {
        return Arguments.of(what, failureValue, code, how);
    }

    private static Calls.Outcome withOpen(
            Path path, int access, IntFunction<Calls.Outcome> use) {
        int handle = openOrFail(path, access, Win32.OPEN_EXISTING);
        try {
            return use.apply(handle);
        } finally {
            close(handle);
        }
    }

    private static int closedHandle(Path path) {
        int handle = openOrFail(path, Win32.GENERIC_READ | Win32.GENERIC_WRITE, Win32.OPEN_EXISTING);
        close(handle);
        return handle;
    }

    @ParameterizedTest(name = "{0} gives {2}")
    @MethodSource("failures")
    void failureGivesItsValueCodeAndText(String what, Object failureValue, int code, Failure how)
            throws IOException {
        leaveLastError(Win32.ERROR_INVALID_PARAMETER);
        Calls.Outcome outcome = how.provoke(dir, existing);

        assertEquals(failureValue, outcome.result(), "failure value");
        assertEquals(code, outcome.error(), "last-error code");
        assertSystemText(code, Pipe.FormatMessage(code));
        assertArrayEquals(CONTENT, Files.readAllBytes(existing), "the existing file");
        assertFalse(Files.exists(dir.resolve("missing.txt")), "a file was created");
    }

    static Stream<Arguments> opensOfAnExistingFile() {
        return Stream.of(
                Arguments.of("CREATE_ALWAYS", Win32.CREATE_ALWAYS, new byte[0]),
                Arguments.of("OPEN_ALWAYS", Win32.OPEN_ALWAYS, CONTENT));
    }

    /**
     * Opens that succeed on an existing file say so with ERROR_ALREADY_EXISTS; CREATE_ALWAYS
     * truncates the file, OPEN_ALWAYS keeps it.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("opensOfAnExistingFile")
    void openingAnExistingFileSucceedsAndLeaves183(String what, int disposition, byte[] left)
            throws IOException {
        leaveLastError(Win32.ERROR_INVALID_PARAMETER);
        int handle = open(existing, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, disposition);
        int code = Pipe.GetLastError();
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, handle);
        assertEquals(Win32.ERROR_ALREADY_EXISTS, code);
        assertArrayEquals(left, Pipe.ReadFile(handle, 100), "read through the handle");
        close(handle);
        assertArrayEquals(left, Files.readAllBytes(existing), "the file");
    }

    /** Windows sets the code to 0 when CREATE_ALWAYS or OPEN_ALWAYS makes a new file. */
    @ParameterizedTest(name = "disposition {0}")
    @ValueSource(ints = {Win32.CREATE_ALWAYS, Win32.OPEN_ALWAYS})
    void creatingANewFileClearsTheCode(int disposition) {
        Path created = dir.resolve("new.txt");
        leaveLastError(Win32.ERROR_INVALID_PARAMETER);
        int handle = open(created, Win32.GENERIC_WRITE, 0, disposition);
        int code = Pipe.GetLastError();
        assertNotEquals(Win32.INVALID_HANDLE_VALUE, handle);
        assertEquals(Win32.ERROR_SUCCESS, code);
        close(handle);
        assertTrue(Files.exists(created));
    }

    @Test
    void eachCodeHasItsOwnText() {
        int[] codes = {
            Win32.ERROR_SUCCESS, Win32.ERROR_FILE_NOT_FOUND, Win32.ERROR_PATH_NOT_FOUND,
            Win32.ERROR_ACCESS_DENIED, Win32.ERROR_INVALID_HANDLE, Win32.ERROR_SHARING_VIOLATION,
            Win32.ERROR_FILE_EXISTS, Win32.ERROR_INVALID_PARAMETER,
            Win32.ERROR_CALL_NOT_IMPLEMENTED, Win32.ERROR_ALREADY_EXISTS
        };
        Map<String, Integer> codeOfText = new HashMap<>();
        for (int code : codes) {
            String text = Pipe.FormatMessage(code);
            assertSystemText(code, text);
            Integer other = codeOfText.put(text.substring(text.indexOf(": ")), code);
            assertNull(other, () -> code + " has the text of " + other + ": " + text);
        }
    }

    /** A code with no message keeps the lead-in and leaves the text's slot empty. */
    @ParameterizedTest(name = "code {0}")
    @ValueSource(ints = {74565, -1, Integer.MIN_VALUE, Integer.MAX_VALUE})
    void codeWithoutMessageGivesTheLeadInAlone(int code) {
        assertEquals("Failed with error " + code + ": ", Pipe.FormatMessage(code));
    }

    private static void assertSystemText(int code, String errorText) {
        String leadIn = "Failed with error " + code + ": ";
        assertAll(errorText,
                () -> assertTrue(errorText.startsWith(leadIn), "lead-in"),
                () -> assertTrue(errorText.endsWith("\r\n"), "ends as the system's texts do"),
                () -> assertTrue(errorText.length() > leadIn.length() + 2, "has a text"),
                () -> assertEquals(errorText.length() - 2, errorText.indexOf("\r\n"),
                        "one line"));
    }
}

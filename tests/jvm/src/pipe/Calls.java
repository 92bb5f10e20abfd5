package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.file.Path;
import java.util.function.Supplier;

/** Steps the JVM tests share: calls through {@link Pipe} with the thread's code read at once. */
final class Calls {
    private Calls() {}

    /** A method's result and the last-error code read right after it, on the same thread. */
    record Outcome(Object result, int error) {}

    static Outcome call(Supplier<?> nativeCall) {
        Object result = nativeCall.get();
        return new Outcome(result, Pipe.GetLastError());
    }

    /**
     * Leaves {@code code}, ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER, as the thread's
     * last-error code, so that a test can tell a later call set a code of its own. A test primes
     * with a code other than the one it expects.
     */
    static void leaveLastError(int code) {
        switch (code) {
            case Win32.ERROR_INVALID_HANDLE -> Pipe.CloseHandle(0);
            case Win32.ERROR_INVALID_PARAMETER -> Pipe.ReadFile(0, -1);
            default -> throw new IllegalArgumentException("no call leaves " + code);
        }
        assertEquals(code, Pipe.GetLastError(), "primed last-error code");
    }

    static int open(Path path, int access, int share, int disposition) {
        return Pipe.CreateFile(path.toString(), access, share, 0, disposition,
                Win32.FILE_ATTRIBUTE_NORMAL, 0);
    }

    static int openOrFail(Path path, int access, int disposition) {
        return openOrFail(path, access, 0, disposition);
    }

    static int openOrFail(Path path, int access, int share, int disposition) {
        int handle = open(path, access, share, disposition);
        if (handle == Win32.INVALID_HANDLE_VALUE) {
            String text = Pipe.FormatMessage(Pipe.GetLastError());
            throw new AssertionError("CreateFile " + path + ": " + text);
        }
        return handle;
    }

    static void close(int handle) {
        assertNotEquals(0, Pipe.CloseHandle(handle), () -> "CloseHandle " + handle);
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.file.Path;
import java.util.function.Supplier;

/** Steps the JVM tests share: calls through {@link Pipe} with the thread's code read at once. */
final class TestFiles {
    private TestFiles() {}

    /** A method's result and the last-error code read right after it, on the same thread. */
    record Outcome(Object result, int error) {}

    static Outcome call(Supplier<?> nativeCall) {
        Object result = nativeCall.get();
        return new Outcome(result, Pipe.GetLastError());
    }

    /** Leaves a known code behind, so a test can tell that a later call set its own. */
    static void primeLastError() {
        Pipe.CreateFile("/nonexistent-ostrel-dir/missing", Win32.GENERIC_READ, 0, 0,
                Win32.OPEN_EXISTING, 0, 0);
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

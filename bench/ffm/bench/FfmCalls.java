package bench;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_BYTE;
import static java.lang.foreign.ValueLayout.JAVA_INT;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.invoke.MethodHandle;
import java.nio.file.Path;
import pipe.Win32;

/**
 * The FFM API's downcalls to the layer's shared build. The buffer and the count live in native
 * memory made once; each pair copies the caller's bytes in and the bytes read out, as a Java
 * caller holding byte arrays must.
 */
public final class FfmCalls implements CallPeer {
    static final MethodHandle GET_LAST_ERROR, CREATE_FILE, WRITE_FILE, READ_FILE, CLOSE_HANDLE;

    static {
        Linker linker = Linker.nativeLinker();
        SymbolLookup lib = SymbolLookup.libraryLookup(Path.of(System.getProperty("ostrel.kernel32")), Arena.global());
        GET_LAST_ERROR = linker.downcallHandle(lib.find("GetLastError").orElseThrow(), FunctionDescriptor.of(JAVA_INT));
        CREATE_FILE = linker.downcallHandle(lib.find("CreateFileA").orElseThrow(),
                FunctionDescriptor.of(ADDRESS, ADDRESS, JAVA_INT, JAVA_INT, ADDRESS, JAVA_INT, JAVA_INT, ADDRESS));
        FunctionDescriptor io = FunctionDescriptor.of(JAVA_INT, ADDRESS, ADDRESS, JAVA_INT, ADDRESS, ADDRESS);
        WRITE_FILE = linker.downcallHandle(lib.find("WriteFile").orElseThrow(), io);
        READ_FILE = linker.downcallHandle(lib.find("ReadFile").orElseThrow(), io);
        CLOSE_HANDLE = linker.downcallHandle(lib.find("CloseHandle").orElseThrow(),
                FunctionDescriptor.of(JAVA_INT, ADDRESS));
    }

    final Arena arena = Arena.ofShared();
    final MemorySegment buffer = arena.allocate(16);
    final MemorySegment count = arena.allocate(JAVA_INT);
    MemorySegment handle;

    @Override
    public int getLastError() {
        try {
            return (int) GET_LAST_ERROR.invokeExact();
        } catch (Throwable t) {
            throw new AssertionError(t);
        }
    }

    @Override
    public void open() {
        try (Arena names = Arena.ofConfined()) {
            handle = (MemorySegment) CREATE_FILE.invokeExact(names.allocateFrom("/dev/zero"), Fork.GENERIC_READ_WRITE,
                    0, MemorySegment.NULL, Win32.OPEN_EXISTING, 0, MemorySegment.NULL);
        } catch (Throwable t) {
            throw new AssertionError(t);
        }
        if (handle.address() == -1) {
            Measure.die("CreateFileA(/dev/zero): error " + getLastError());
        }
    }

    @Override
    public void pair16(byte[] bytes) {
        try {
            MemorySegment.copy(bytes, 0, buffer, JAVA_BYTE, 0, 16);
            if ((int) WRITE_FILE.invokeExact(handle, buffer, 16, count, MemorySegment.NULL) == 0
                    || count.get(JAVA_INT, 0) != 16) {
                Measure.die("WriteFile failed");
            }
            if ((int) READ_FILE.invokeExact(handle, buffer, 16, count, MemorySegment.NULL) == 0
                    || count.get(JAVA_INT, 0) != 16) {
                Measure.die("ReadFile failed");
            }
            MemorySegment.copy(buffer, JAVA_BYTE, 0, bytes, 0, 16);
        } catch (Throwable t) {
            throw new AssertionError(t);
        }
    }

    @Override
    public void close() {
        try {
            int ignored = (int) CLOSE_HANDLE.invokeExact(handle);
        } catch (Throwable t) {
            throw new AssertionError(t);
        }
    }
}

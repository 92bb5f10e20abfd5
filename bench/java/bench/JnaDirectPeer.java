package bench;

import static bench.Fork.GENERIC_READ_WRITE;
import static bench.Measure.die;
import static pipe.Win32.OPEN_EXISTING;

import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;

/** JNA's direct mapping of the layer's shared build: {@code --peer jna-direct}. */
final class JnaDirectPeer {
    private JnaDirectPeer() {}

    /** JNA's direct mapping: native methods that JNA binds to the library's functions. */
    static final class JnaDirect {
        static {
            Native.register(JnaDirect.class, NativeLibrary.getInstance("ostrel_kernel32"));
        }

        static native int GetLastError();

        static native long CreateFileA(String name, int access, int share, Pointer security, int disposition,
                int flags, Pointer template);

        static native int WriteFile(long handle, byte[] buffer, int count, int[] written, Pointer overlapped);

        static native int ReadFile(long handle, byte[] buffer, int count, int[] read, Pointer overlapped);

        static native int CloseHandle(long handle);
    }

    static final class JnaDirectCalls implements CallPeer {
        final int[] count = new int[1];
        long handle;

        @Override
        public int getLastError() {
            return JnaDirect.GetLastError();
        }

        @Override
        public void open() {
            handle = JnaDirect.CreateFileA("/dev/zero", GENERIC_READ_WRITE, 0, null, OPEN_EXISTING, 0, null);
            if (handle == -1) {
                die("CreateFileA(/dev/zero): error " + JnaDirect.GetLastError());
            }
        }

        @Override
        public void pair16(byte[] buffer) {
            if (JnaDirect.WriteFile(handle, buffer, 16, count, null) == 0 || count[0] != 16) {
                die("WriteFile failed");
            }
            if (JnaDirect.ReadFile(handle, buffer, 16, count, null) == 0 || count[0] != 16) {
                die("ReadFile failed");
            }
        }

        @Override
        public void close() {
            JnaDirect.CloseHandle(handle);
        }
    }
}

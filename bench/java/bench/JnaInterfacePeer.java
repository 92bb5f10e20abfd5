package bench;

import static bench.Fork.GENERIC_READ_WRITE;
import static bench.Measure.die;
import static pipe.Win32.OPEN_EXISTING;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;

/** JNA's interface mapping of the layer's shared build: {@code --peer jna-iface}. */
final class JnaInterfacePeer {
    private JnaInterfacePeer() {}

    /** JNA's interface mapping: a proxy that converts each call's arguments by reflection. */
    public interface Kernel32 extends Library {
        int GetLastError();

        long CreateFileA(String name, int access, int share, Pointer security, int disposition, int flags,
                Pointer template);

        int WriteFile(long handle, byte[] buffer, int count, IntByReference written, Pointer overlapped);

        int ReadFile(long handle, byte[] buffer, int count, IntByReference read, Pointer overlapped);

        int CloseHandle(long handle);
    }

    static final class JnaInterfaceCalls implements CallPeer {
        final Kernel32 k32 = Native.load("ostrel_kernel32", Kernel32.class);
        final IntByReference count = new IntByReference();
        long handle;

        @Override
        public int getLastError() {
            return k32.GetLastError();
        }

        @Override
        public void open() {
            handle = k32.CreateFileA("/dev/zero", GENERIC_READ_WRITE, 0, null, OPEN_EXISTING, 0, null);
            if (handle == -1) {
                die("CreateFileA(/dev/zero): error " + k32.GetLastError());
            }
        }

        @Override
        public void pair16(byte[] buffer) {
            if (k32.WriteFile(handle, buffer, 16, count, null) == 0 || count.getValue() != 16) {
                die("WriteFile failed");
            }
            if (k32.ReadFile(handle, buffer, 16, count, null) == 0 || count.getValue() != 16) {
                die("ReadFile failed");
            }
        }

        @Override
        public void close() {
            k32.CloseHandle(handle);
        }
    }
}

package pipe;

import java.nio.charset.StandardCharsets;

/**
 * The other JVM of {@link NamedPipeTest}. Prints "ready" once its end of the pipe is open, then:
 *
 * <ul>
 *   <li>{@code client NAME}: opens NAME and writes without end, until killed or refused;
 *   <li>{@code server NAME}: serves NAME and writes without end to its client;
 *   <li>{@code echo NAME COUNT}: opens NAME, sends COUNT messages, checks each echo, exits 0;
 *   <li>{@code messages NAME SIZE}: opens NAME and writes messages of SIZE bytes, message i
 *       {@code ApiFixture.pattern(SIZE, i)}, without end, until killed or refused;
 *   <li>{@code connect-at-once NAME}: before anything else loads the library, calls
 *       {@code PipeConnection.connect(NAME, Duration.ZERO)} and prints the outcome's class name.
 * </ul>
 */
public final class PipePeerMain {
    private PipePeerMain() {}

    public static void main(String[] args) {
        String role = args[0];
        String name = args[1];
        if (role.equals("connect-at-once")) {
            try (PipeConnection connection = PipeConnection.connect(name, java.time.Duration.ZERO)) {
                System.out.println(connection.getClass().getSimpleName());
            } catch (java.io.IOException e) {
                System.out.println(e.getClass().getSimpleName());
            }
            return;
        }
        int handle;
        if (role.equals("server")) {
            handle = Pipe.CreateNamedPipe(name, Win32.PIPE_ACCESS_DUPLEX, Win32.PIPE_TYPE_BYTE, 1,
                    65536, 65536, 0, 0);
            System.out.println("ready");
            System.out.flush();
            if (Pipe.ConnectNamedPipe(handle, 0) == 0 && Pipe.GetLastError() != Win32.ERROR_PIPE_CONNECTED) {
                fail("ConnectNamedPipe");
            }
        } else {
            if (Pipe.WaitNamedPipe(name, Win32.NMPWAIT_WAIT_FOREVER) == 0) {
                fail("WaitNamedPipe");
            }
            handle = Pipe.CreateFile(name, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                    Win32.OPEN_EXISTING, 0, 0);
            if (handle == Win32.INVALID_HANDLE_VALUE) {
                fail("CreateFile");
            }
            System.out.println("ready");
            System.out.flush();
        }
        if (role.equals("echo")) {
            int count = Integer.parseInt(args[2]);
            for (int i = 0; i < count; i++) {
                byte[] message = ("message " + i).getBytes(StandardCharsets.US_ASCII);
                if (Pipe.WriteFile(handle, message, message.length) != message.length) {
                    fail("WriteFile");
                }
                byte[] echo = Pipe.ReadFile(handle, 256);
                if (echo == null || !new String(echo, StandardCharsets.US_ASCII).equals("message " + i)) {
                    fail("ReadFile");
                }
            }
            Pipe.CloseHandle(handle);
            return;
        }
        if (role.equals("messages")) {
            int size = Integer.parseInt(args[2]);
            for (int i = 0; ; i++) {
                if (Pipe.WriteFile(handle, ApiFixture.pattern(size, i), size) != size) {
                    System.exit(3);
                }
            }
        }
        byte[] chunk = new byte[65536];
        while (Pipe.WriteFile(handle, chunk, chunk.length) == chunk.length) {
            // until the peer or a kill stops it
        }
        System.exit(3);
    }

    private static void fail(String call) {
        System.err.println(call + " failed: " + Pipe.FormatMessage(Pipe.GetLastError()));
        System.exit(1);
    }
}

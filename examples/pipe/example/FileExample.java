package pipe.example;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import pipe.Pipe;
import pipe.Win32;

/**
 * Writes a file through {@link Pipe}, reads it back, echoes what it read, and shows the error text
 * for a file that isn't there.
 */
public final class FileExample {
    private FileExample() {}

    public static void main(String[] args) throws Exception {
        Path dir = Files.createTempDirectory("ostrel-example");
        Path path = dir.resolve("hello.txt");
        dir.toFile().deleteOnExit();
        path.toFile().deleteOnExit(); // deleted first: the last registered goes first
        String fileName = path.toString();
        byte[] greeting = "Hello from pipe.Pipe".getBytes(StandardCharsets.US_ASCII);

        int file = Pipe.CreateFile(fileName, Win32.GENERIC_WRITE, 0, 0, Win32.CREATE_ALWAYS,
                Win32.FILE_ATTRIBUTE_NORMAL, 0);
        check(file != Win32.INVALID_HANDLE_VALUE, "CreateFile");
        int written = Pipe.WriteFile(file, greeting, greeting.length);
        check(written == greeting.length, "WriteFile");
        check(Pipe.FlushFileBuffers(file) != 0, "FlushFileBuffers");
        Pipe.CloseHandle(file);
        System.out.println("Wrote " + written + " bytes to " + fileName);

        file = Pipe.CreateFile(fileName, Win32.GENERIC_READ, Win32.FILE_SHARE_READ, 0,
                Win32.OPEN_EXISTING, Win32.FILE_ATTRIBUTE_NORMAL, 0);
        check(file != Win32.INVALID_HANDLE_VALUE, "CreateFile");
        byte[] read = Pipe.ReadFile(file, 256);
        check(read != null, "ReadFile");
        Pipe.CloseHandle(file);
        System.out.println("Read " + read.length + " bytes back");

        // A failure leaves its reason in the thread's last-error code: read it at once.
        int missing = Pipe.CreateFile(dir.resolve("missing.txt").toString(), Win32.GENERIC_READ,
                0, 0, Win32.OPEN_EXISTING, Win32.FILE_ATTRIBUTE_NORMAL, 0);
        if (missing == Win32.INVALID_HANDLE_VALUE) {
            int error = Pipe.GetLastError();
            System.out.print("Opening missing.txt: " + Pipe.FormatMessage(error));
        }

        // Print writes through the C runtime's buffered stdout, which reaches the
        // console after System.out's lines at the latest when the JVM exits.
        Pipe.Print(new String(read, StandardCharsets.US_ASCII));
    }

    private static void check(boolean succeeded, String call) {
        if (!succeeded) {
            int error = Pipe.GetLastError();
            System.err.print(call + ": " + Pipe.FormatMessage(error));
            System.exit(1);
        }
    }
}

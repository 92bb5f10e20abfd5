package pipe.example;

import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import pipe.Pipe;
import pipe.Win32;

/**
 * A named-pipe server and its client in two JVMs. The server creates the pipe and starts the
 * client JVM; the client sends a few messages and prints each answer; the server prints each
 * message that arrives and answers it. Each side then provokes a failure on purpose and prints
 * what FormatMessage says about it.
 *
 * <p>Everything is printed with {@link Pipe#Print}, through the C runtime's stdout of each JVM:
 * on a terminal the lines come as they happen; into a file or pipe, each JVM's lines come when it
 * exits.
 */
public final class PipeDemo {
    private static final String[] MESSAGES = {"hello, server", "how are the pipes?", "", "bye"};

    private PipeDemo() {}

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("client")) {
            client(args[1]);
        } else {
            server("\\\\.\\pipe\\ostrel-demo-" + ProcessHandle.current().pid());
        }
    }

    private static void server(String name) throws Exception {
        int pipe = Pipe.CreateNamedPipe(name, Win32.PIPE_ACCESS_DUPLEX,
                Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE | Win32.PIPE_WAIT, 1, 4096,
                4096, 0, 0);
        check(pipe != Win32.INVALID_HANDLE_VALUE, "CreateNamedPipe");
        Pipe.Print("server: created " + name + ", starting the client JVM");
        Process client = startClient(name);

        // 535: the client came before this call, which is as good as waiting for it.
        if (Pipe.ConnectNamedPipe(pipe, 0) == 0) {
            check(Pipe.GetLastError() == Win32.ERROR_PIPE_CONNECTED, "ConnectNamedPipe");
        }
        Pipe.Print("server: a client is connected");
        byte[] message;
        while ((message = Pipe.ReadFile(pipe, 4096)) != null) {
            String text = new String(message, StandardCharsets.US_ASCII);
            Pipe.Print("server: got \"" + text + "\" (" + message.length + " bytes)");
            byte[] answer = ("you said: " + text).getBytes(StandardCharsets.US_ASCII);
            check(Pipe.WriteFile(pipe, answer, answer.length) == answer.length, "WriteFile");
        }
        // The loop ends with the failure that the client's close causes.
        Pipe.Print("server: ReadFile ended: " + Pipe.FormatMessage(Pipe.GetLastError()).trim());

        check(Pipe.DisconnectNamedPipe(pipe) != 0, "DisconnectNamedPipe");
        // On purpose: a disconnected instance has nothing to read.
        if (Pipe.ReadFile(pipe, 16) == null) {
            Pipe.Print("server: reading after the disconnect: "
                    + Pipe.FormatMessage(Pipe.GetLastError()).trim());
        }
        Pipe.CloseHandle(pipe);
        int status = client.waitFor();
        Pipe.Print("server: the client JVM exited with " + status);
        if (status != 0) {
            System.exit(1);
        }
    }

    private static void client(String name) {
        check(Pipe.WaitNamedPipe(name, Win32.NMPWAIT_WAIT_FOREVER) != 0, "WaitNamedPipe");
        int pipe = Pipe.CreateFile(name, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                Win32.OPEN_EXISTING, 0, 0);
        check(pipe != Win32.INVALID_HANDLE_VALUE, "CreateFile");

        // On purpose: the pipe has one instance, and this client holds it.
        if (Pipe.CreateFile(name, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                Win32.OPEN_EXISTING, 0, 0) == Win32.INVALID_HANDLE_VALUE) {
            Pipe.Print("client: opening a second time: "
                    + Pipe.FormatMessage(Pipe.GetLastError()).trim());
        }
        for (String text : MESSAGES) {
            byte[] message = text.getBytes(StandardCharsets.US_ASCII);
            check(Pipe.WriteFile(pipe, message, message.length) == message.length, "WriteFile");
            byte[] answer = Pipe.ReadFile(pipe, 4096);
            check(answer != null, "ReadFile");
            Pipe.Print("client: got \"" + new String(answer, StandardCharsets.US_ASCII) + "\"");
        }
        Pipe.CloseHandle(pipe);
    }

    /** The client: this JVM's java, class path, library path and native-access flag. */
    private static Process startClient(String name) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (argument.startsWith("--enable-native-access")) {
                command.add(argument);
            }
        }
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(PipeDemo.class.getName());
        command.add("client");
        command.add(name);
        return new ProcessBuilder(command).inheritIO().start();
    }

    private static void check(boolean succeeded, String call) {
        if (!succeeded) {
            Pipe.Print(call + " failed: " + Pipe.FormatMessage(Pipe.GetLastError()).trim());
            System.exit(1);
        }
    }
}

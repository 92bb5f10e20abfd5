package pipe.example;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import pipe.Pipe;
import pipe.PipeConnection;
import pipe.PipeException;
import pipe.PipeMode;
import pipe.PipeOptions;
import pipe.PipeServer;

/**
 * A named-pipe server and three clients, each client in a JVM of its own, all at once. The server
 * serves a message pipe, starts the three client JVMs and answers every message each sends; each
 * client prints the answers it gets. The server and the first client also provoke a failure on
 * purpose and print the exception, whose message carries the system's text for the error.
 *
 * <p>The story is told on {@code System.out}, a line at a time as it happens. The server also
 * echoes each message with {@link Pipe#Print}, which writes through the C runtime's buffered
 * stdout: on a terminal its lines come at once, into a file or a pipe they come when the server
 * exits.
 */
public final class PipeDemo {
    private static final int CLIENTS = 3;
    private static final Duration WAIT = Duration.ofSeconds(30);

    private PipeDemo() {}

    public static void main(String[] args) throws Exception {
        if (args.length == 3 && args[0].equals("client")) {
            client(args[1], "client " + args[2]);
        } else {
            server("ostrel-demo-" + ProcessHandle.current().pid());
        }
    }

    private static void server(String name) throws Exception {
        PipeOptions options = PipeOptions.defaults().withMode(PipeMode.MESSAGE);
        try (PipeServer server = PipeServer.open(name, options)) {
            say("server", "serving " + server.name() + " in message mode");
            try {
                PipeServer.open(name, options).close();
            } catch (PipeException e) {
                // On purpose: the name is served already, and FILE_FLAG_FIRST_PIPE_INSTANCE says no.
                say("server", "a second server of the name fails: " + e.getMessage());
            }
            List<Process> clients = new ArrayList<>();
            for (int i = 1; i <= CLIENTS; i++) {
                clients.add(startClient(server.name(), i));
            }
            say("server", "started " + CLIENTS + " client JVMs");
            ExecutorService conversations = Executors.newCachedThreadPool();
            List<Future<Integer>> answered = new ArrayList<>();
            for (int i = 1; i <= CLIENTS; i++) {
                PipeConnection connection = server.accept(WAIT);
                int number = i;
                say("server", "connection " + number + " accepted");
                answered.add(conversations.submit(() -> converse(connection, number)));
            }
            for (int i = 0; i < CLIENTS; i++) {
                say("server", "connection " + (i + 1) + " got " + answered.get(i).get() + " answers");
            }
            int failed = 0;
            for (int i = 0; i < CLIENTS; i++) {
                int status = clients.get(i).waitFor();
                failed += status == 0 ? 0 : 1;
                say("server", "the JVM of client " + (i + 1) + " exited with " + status);
            }
            conversations.shutdown();
            if (failed != 0) {
                System.exit(1);
            }
        }
    }

    /** Answers each message until the client closes; returns how many. */
    private static int converse(PipeConnection connection, int number) throws IOException {
        try (connection) {
            int count = 0;
            byte[] message;
            while ((message = connection.readMessage()) != null) {
                String text = new String(message, StandardCharsets.UTF_8);
                Pipe.Print("server got \"" + text + "\" on connection " + number);
                say("server", "connection " + number + " asks \"" + text + "\" (" + message.length
                        + " bytes)");
                String answer = text.isEmpty() ? "an empty message, and still a message"
                        : "you said \"" + text + "\"";
                connection.writeMessage((answer + "\n").getBytes(StandardCharsets.UTF_8));
                count++;
            }
            say("server", "connection " + number + " ended by its client");
            return count;
        }
    }

    private static void client(String name, String me) throws IOException {
        if (me.equals("client 1")) {
            try {
                PipeConnection.connect(name + "-missing", Duration.ZERO).close();
            } catch (PipeException e) {
                say(me, "on purpose, a pipe that is not there: " + e.getMessage());
            }
        }
        try (PipeConnection pipe = PipeConnection.connect(name, WAIT)) {
            say(me, "connected");
            // A client end reads bytes, not messages: each answer ends its line.
            BufferedReader answers = new BufferedReader(
                    new InputStreamReader(pipe.inputStream(), StandardCharsets.UTF_8));
            for (String request : new String[] {"hello from " + me, "how are the pipes?", "", "bye"}) {
                pipe.writeMessage(request.getBytes(StandardCharsets.UTF_8));
                say(me, "got " + answers.readLine());
            }
        }
    }

    /** One line of the story, whole and at once. */
    private static void say(String who, String what) {
        System.out.println(who + ": " + what);
    }

    /** A client: this JVM's java, class path, native-access flag and ostrel properties. */
    private static Process startClient(String name, int number) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (argument.startsWith("--enable-native-access") || argument.startsWith("-Dostrel.")
                    || argument.startsWith("-Djava.library.path=")) {
                command.add(argument);
            }
        }
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(PipeDemo.class.getName());
        command.add("client");
        command.add(name);
        command.add(Integer.toString(number));
        return new ProcessBuilder(command).inheritIO().start();
    }
}

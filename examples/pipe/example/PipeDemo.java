package pipe.example;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import pipe.Pipe;
import pipe.PipeConnection;
import pipe.PipeException;
import pipe.PipeMode;
import pipe.PipeOptions;
import pipe.PipeServer;
import pipe.PipeTimeoutException;

/**
 * A named-pipe server and three clients, each client in a JVM of its own, all at once. The server
 * serves a message pipe, starts the three client JVMs and answers every message each sends, and
 * closes a connection once it has answered its "bye"; each client reads its answers as whole
 * messages. The server and the first two clients also provoke a failure on purpose and print the
 * exception: a second server of the name, a pipe that is not there, a read that times out.
 *
 * <p>The third client is a duplex one: it asks for notifications, and one thread reads whatever
 * comes, answers and notifications alike, while another thread sends its requests on the same
 * connection. The server sends a notification after each answer it gives that client. A read and
 * a write at once on one connection need overlapped handles, which the API opens wherever the
 * system does overlapped pipe I/O, Linux's layer included; the demo's build target asks for them
 * with {@code -Dostrel.overlapped=true} all the same, and the server says so.
 *
 * <p>The story is told on {@code System.out}, a line at a time as it happens. The server also
 * echoes each message with {@link Pipe#Print}, which writes through the C runtime's buffered
 * stdout: on a terminal its lines come at once, into a file or a pipe they come when the server
 * exits.
 */
public final class PipeDemo {
    private static final int CLIENTS = 3;
    private static final Duration WAIT = Duration.ofSeconds(30);
    /** The first request of a client that wants a notification after each answer. */
    private static final String SUBSCRIBE = "subscribe";
    /** The last request of every client: the server answers it and closes the connection. */
    private static final String BYE = "bye";

    /** Answers sent on all connections, which the notifications tell. */
    private static final AtomicInteger ANSWERED = new AtomicInteger();

    private PipeDemo() {}

    public static void main(String[] args) throws Exception {
        if (args.length == 3 && args[0].equals("client")) {
            int number = Integer.parseInt(args[2]);
            String me = "client " + number;
            boolean done;
            try {
                done = client(args[1], number, me);
            } catch (IOException | RuntimeException e) {
                say(me, "failed: " + e);
                done = false;
            }
            System.exit(done ? 0 : 1);
        } else {
            server("ostrel-demo-" + ProcessHandle.current().pid());
        }
    }

    private static void server(String name) throws Exception {
        PipeOptions options = PipeOptions.defaults().withMode(PipeMode.MESSAGE);
        try (PipeServer server = PipeServer.open(name, options)) {
            say("server", "serving " + server.name() + " in message mode, as process "
                    + ProcessHandle.current().pid());
            String overlapped = System.getProperty("ostrel.overlapped");
            if (overlapped != null) {
                // Its client JVMs get the same property.
                say("server", "-Dostrel.overlapped=" + overlapped + (Boolean.parseBoolean(overlapped)
                        ? ": overlapped handles, so that client 3 can read and write at once"
                        : ": synchronous handles, one call at a time each: client 3, which reads and"
                                + " writes at once, and every time-out fail"));
            }
            try {
                PipeServer.open(name, options).close();
                say("server", "a second server of the name was let in: this system does not refuse "
                        + "FILE_FLAG_FIRST_PIPE_INSTANCE on a name served already");
            } catch (PipeException e) {
                // On purpose: the name is served already, and FILE_FLAG_FIRST_PIPE_INSTANCE says no.
                say("server", "a second server of the name fails: " + e.getMessage());
            }
            List<Process> clients = new ArrayList<>();
            Map<Long, String> clientsByProcess = new HashMap<>();
            for (int i = 1; i <= CLIENTS; i++) {
                Process client = startClient(server.name(), i);
                clients.add(client);
                clientsByProcess.put(client.pid(), "client " + i);
            }
            say("server", "started " + CLIENTS + " client JVMs");
            ExecutorService conversations = Executors.newCachedThreadPool();
            Map<String, Future<Integer>> answered = new TreeMap<>();
            for (int i = 1; i <= CLIENTS; i++) {
                PipeConnection connection = server.accept(WAIT);
                // The clients connect in any order; the client end's process tells them apart.
                long process = connection.peerProcessId();
                String who = clientsByProcess.get(process);
                if (who == null) {
                    // Where the client's kernel32 is not the JVM's own system (Wine under Linux),
                    // its process has an id of that system's.
                    who = "the client of process " + process;
                    say("server", "accepted " + who);
                } else {
                    say("server", "accepted " + who + ", process " + process);
                }
                String client = who;
                answered.put(client, conversations.submit(() -> converse(connection, client)));
            }
            int failed = 0;
            for (Map.Entry<String, Future<Integer>> conversation : answered.entrySet()) {
                try {
                    say("server", conversation.getKey() + " got " + conversation.getValue().get() + " answers");
                } catch (ExecutionException e) {
                    say("server", "the conversation with " + conversation.getKey() + " failed: " + e.getCause());
                    failed++;
                }
            }
            conversations.shutdown();
            for (int i = 0; i < CLIENTS; i++) {
                int status = clients.get(i).waitFor();
                failed += status == 0 ? 0 : 1;
                say("server", "the JVM of client " + (i + 1) + " exited with " + status);
            }
            if (failed != 0) {
                System.exit(1);
            }
        }
    }

    /**
     * Answers each message, and after each answer sends a notification once the client has
     * subscribed; closes the connection after answering "bye". Returns how many it answered.
     */
    private static int converse(PipeConnection connection, String who) throws IOException {
        try (connection) {
            // A client that hangs cannot hold the server: a read waits this long at most.
            connection.setReadTimeout(WAIT);
            boolean subscribed = false;
            int count = 0;
            byte[] message;
            while ((message = connection.readMessage()) != null) {
                String text = text(message);
                Pipe.Print("server got \"" + text + "\" from " + who);
                say("server", who + " asks \"" + text + "\" (" + message.length + " bytes)");
                String answer;
                if (count == 0 && text.equals(SUBSCRIBE)) {
                    subscribed = true;
                    answer = "answer: subscribed, a notification follows each answer";
                } else if (text.isEmpty()) {
                    answer = "answer: an empty message, and still a message";
                } else {
                    answer = "answer: you said \"" + text + "\"";
                }
                connection.writeMessage(bytes(answer));
                count++;
                int all = ANSWERED.incrementAndGet();
                if (subscribed) {
                    connection.writeMessage(bytes("notification: answers sent so far on all connections: " + all));
                }
                if (text.equals(BYE)) {
                    // Closing loses nothing: the client still reads all it was sent, then the end.
                    say("server", who + " said bye: the server closes the connection");
                    return count;
                }
            }
            say("server", who + " ended the connection");
            return count;
        }
    }

    /** Returns whether the client did all it should. */
    private static boolean client(String name, int number, String me) throws Exception {
        if (number == 1) {
            try {
                PipeConnection.connect(name + "-missing", Duration.ZERO).close();
            } catch (PipeException e) {
                say(me, "on purpose, a pipe that is not there: " + e.getMessage());
            }
        }
        try (PipeConnection pipe = PipeConnection.connect(name, WAIT)) {
            say(me, "connected, as process " + ProcessHandle.current().pid() + ", to the server's process "
                    + pipe.peerProcessId());
            if (number == 2) {
                pipe.setReadTimeout(Duration.ofMillis(200));
                try {
                    pipe.readMessage();
                    say(me, "a message came before any was asked for");
                    return false;
                } catch (PipeTimeoutException e) {
                    say(me, "on purpose, a read before asking: " + e.getMessage());
                }
                pipe.setReadTimeout(WAIT);
            }
            if (number == 3) {
                return duplex(pipe, me);
            }
            for (String request : new String[] {"hello from " + me, "how are the pipes?", "", BYE}) {
                pipe.writeMessage(bytes(request));
                say(me, text(pipe.readMessage()));
            }
            return true;
        }
    }

    /**
     * One connection, two threads: a reader that prints every message until the end of the
     * stream, and this thread, which sends the requests meanwhile without waiting for answers.
     */
    private static boolean duplex(PipeConnection pipe, String me) throws Exception {
        say(me, "reads on one thread while it writes on another, on this one connection");
        String[] requests = {SUBSCRIBE, "hello from " + me, "how are the pipes?", BYE};
        FutureTask<Integer> reading = new FutureTask<>(() -> {
            int count = 0;
            byte[] message;
            while ((message = pipe.readMessage()) != null) {
                say(me + " reader", text(message));
                count++;
            }
            say(me + " reader", "the end of the stream: the server has closed");
            return count;
        });
        Thread reader = new Thread(reading, me + " reader");
        reader.start();
        for (String request : requests) {
            pipe.writeMessage(bytes(request));
            say(me + " writer", "sent \"" + request + "\"");
        }
        int read;
        try {
            read = reading.get(WAIT.toSeconds(), TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            say(me, "the reader failed: " + e.getCause());
            return false;
        }
        say(me, "its reader got " + read + " messages: an answer and a notification for each of "
                + requests.length + " requests");
        return read == 2 * requests.length;
    }

    private static byte[] bytes(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    private static String text(byte[] message) {
        return new String(message, StandardCharsets.UTF_8);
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

package bench;

import static pipe.Win32.ERROR_NO_DATA;
import static pipe.Win32.ERROR_PIPE_BUSY;
import static pipe.Win32.ERROR_PIPE_CONNECTED;
import static pipe.Win32.GENERIC_READ;
import static pipe.Win32.GENERIC_WRITE;
import static pipe.Win32.OPEN_EXISTING;
import static pipe.Win32.PIPE_ACCESS_DUPLEX;
import static pipe.Win32.PIPE_TYPE_BYTE;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import pipe.Pipe;
import pipe.PipeConnection;
import pipe.PipeOptions;
import pipe.PipeServer;

/**
 * One forked JVM of the benchmark: runs one workload with one peer and prints a line
 * {@code R <key> <value>} per measured interval, as the native peers do.
 *
 * <pre>
 * Fork --workload percall|throughput|latency|scale|growth|readsize|connect
 *      --peer pipe|nio|api-channel|api-streams|api|jna-iface|jna-direct|ffm
 *      [--sizes 1,64,...] [--counts 64,...] [--pipes N] [--size N] [--small N] [--large N] [--target pipe|device]
 *      [--warmup-ms N] [--iterations N] [--iteration-ms N] [--pipe-buffer N]
 * </pre>
 */
public final class Fork {
    private Fork() {}

    /** The access of every handle the peers open: both ways. */
    static final int GENERIC_READ_WRITE = GENERIC_READ | GENERIC_WRITE;

    // ---- arguments and timing ----

    static final class Args {
        final List<String> names = new ArrayList<>();
        final List<String> values = new ArrayList<>();

        Args(String[] argv) {
            if (argv.length % 2 != 0) {
                throw new IllegalArgumentException("arguments come in --name value pairs");
            }
            for (int i = 0; i < argv.length; i += 2) {
                if (!argv[i].startsWith("--")) {
                    throw new IllegalArgumentException("unexpected argument " + argv[i]);
                }
                names.add(argv[i].substring(2));
                values.add(argv[i + 1]);
            }
        }

        String get(String name, String fallback) {
            int i = names.indexOf(name);
            return i < 0 ? fallback : values.get(i);
        }

        long num(String name, long fallback) {
            return Long.parseLong(get(name, Long.toString(fallback)));
        }

        long[] list(String name, String fallback) {
            String[] parts = get(name, fallback).split(",");
            long[] out = new long[parts.length];
            for (int i = 0; i < parts.length; i++) {
                out[i] = Long.parseLong(parts[i]);
            }
            return out;
        }
    }

    static final class Timing {
        final long warmupMs, iterations, iterationMs;

        Timing(Args args) {
            warmupMs = args.num("warmup-ms", 500);
            iterations = args.num("iterations", 5);
            iterationMs = args.num("iteration-ms", 200);
        }
    }

    static void report(String key, double value) {
        System.out.println("R " + key + " " + value);
        System.out.flush();
    }

    static void die(String what) {
        System.err.println("FAILED: " + what);
        System.err.flush();
        System.exit(1);
    }

    /** Warms up, then reports the counters' growth per second (or 1e9 over it) per interval. */
    static void sample(String key, List<AtomicLong> counters, Timing timing, boolean inverse)
            throws InterruptedException {
        Thread.sleep(timing.warmupMs);
        for (long i = 0; i < timing.iterations; i++) {
            long t0 = System.nanoTime();
            long c0 = total(counters);
            Thread.sleep(timing.iterationMs);
            long t1 = System.nanoTime();
            long c1 = total(counters);
            double rate = (c1 - c0) * 1e9 / (t1 - t0);
            report(key, inverse ? (rate > 0 ? 1e9 / rate : 0) : rate);
        }
    }

    static long total(List<AtomicLong> counters) {
        long sum = 0;
        for (AtomicLong c : counters) {
            sum += c.get();
        }
        return sum;
    }

    static long statusKb(String field) throws IOException {
        try (BufferedReader in = Files.newBufferedReader(Path.of("/proc/self/status"))) {
            for (String line; (line = in.readLine()) != null; ) {
                if (line.startsWith(field + ":")) {
                    return Long.parseLong(line.substring(field.length() + 1).replace("kB", "").trim());
                }
            }
        }
        return 0;
    }

    // ---- transports: connected pairs of ends ----

    abstract static class End {
        /** Bytes read into (or, for pipe.Pipe, returned in place of) buffer; -1 at the end. */
        abstract int read(byte[] buffer, int count);

        /** Bytes written, or -1. */
        abstract int write(byte[] buffer, int count);

        abstract void close();
    }

    interface Transport {
        End[] open() throws Exception; // {server, client}

        String failure();
    }

    static final AtomicInteger sequence = new AtomicInteger();

    static final class PipeEnd extends End {
        final int handle;
        final boolean owned;

        PipeEnd(int handle, boolean owned) {
            this.handle = handle;
            this.owned = owned;
        }

        @Override
        int read(byte[] buffer, int count) {
            byte[] got = Pipe.ReadFile(handle, count);
            return got == null ? -1 : got.length;
        }

        @Override
        int write(byte[] buffer, int count) {
            return Pipe.WriteFile(handle, buffer, count);
        }

        @Override
        void close() {
            if (owned) {
                Pipe.CloseHandle(handle);
            }
        }
    }

    static final class PipeTransport implements Transport {
        final int bufferSize;
        final boolean device;

        PipeTransport(int bufferSize, boolean device) {
            this.bufferSize = bufferSize;
            this.device = device;
        }

        @Override
        public String failure() {
            return "error " + Pipe.GetLastError();
        }

        @Override
        public End[] open() throws Exception {
            if (device) {
                int h = Pipe.CreateFile("/dev/zero", GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
                if (h == -1) {
                    throw new IOException("CreateFile(/dev/zero): " + failure());
                }
                return new End[] {new PipeEnd(h, true), new PipeEnd(h, false)};
            }
            String name = "\\\\.\\pipe\\ostrel-bench-java-" + ProcessHandle.current().pid() + "-"
                    + sequence.getAndIncrement();
            int server = Pipe.CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, bufferSize,
                    bufferSize, 0, 0);
            if (server == -1) {
                throw new IOException("CreateNamedPipe(" + name + "): " + failure());
            }
            AtomicBoolean connected = new AtomicBoolean();
            Thread accept = new Thread(() -> connected.set(Pipe.ConnectNamedPipe(server, 0) != 0
                    || Pipe.GetLastError() == ERROR_PIPE_CONNECTED));
            accept.start();
            int client = -1;
            String why = "";
            for (int attempt = 0; attempt < 100 && client == -1; attempt++) {
                client = Pipe.CreateFile(name, GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
                if (client == -1) {
                    int code = Pipe.GetLastError();
                    why = "error " + code;
                    if (code != ERROR_PIPE_BUSY) {
                        break;
                    }
                    Pipe.WaitNamedPipe(name, 1000);
                }
            }
            if (client == -1) {
                Pipe.CloseHandle(server);
                accept.join();
                throw new IOException("CreateFile(" + name + "): " + why);
            }
            accept.join();
            if (!connected.get()) {
                throw new IOException("ConnectNamedPipe did not connect");
            }
            return new End[] {new PipeEnd(server, true), new PipeEnd(client, true)};
        }
    }

    static final class NioEnd extends End {
        final SocketChannel channel;

        NioEnd(SocketChannel channel) {
            this.channel = channel;
        }

        @Override
        int read(byte[] buffer, int count) {
            try {
                return channel.read(ByteBuffer.wrap(buffer, 0, count));
            } catch (IOException e) {
                return -1;
            }
        }

        @Override
        int write(byte[] buffer, int count) {
            try {
                ByteBuffer out = ByteBuffer.wrap(buffer, 0, count);
                while (out.hasRemaining()) {
                    channel.write(out);
                }
                return count;
            } catch (IOException e) {
                return -1;
            }
        }

        @Override
        void close() {
            try {
                channel.close();
            } catch (IOException e) {
                // closing is all that is asked
            }
        }
    }

    static final class NioTransport implements Transport {
        String last = "";

        @Override
        public String failure() {
            return last;
        }

        @Override
        public End[] open() throws Exception {
            Path path = Path.of(System.getProperty("java.io.tmpdir"),
                    "ostrel-bench-nio-" + ProcessHandle.current().pid() + "-" + sequence.getAndIncrement() + ".sock");
            UnixDomainSocketAddress address = UnixDomainSocketAddress.of(path);
            try (ServerSocketChannel listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
                listener.bind(address);
                SocketChannel client = SocketChannel.open(address);
                SocketChannel server = listener.accept();
                return new End[] {new NioEnd(server), new NioEnd(client)};
            } finally {
                Files.deleteIfExists(path);
            }
        }
    }

    /** The Java API over pipe.Pipe: a connection as a channel, or through its streams. */
    static final class ApiEnd extends End {
        final ApiTransport transport;
        final PipeConnection connection;
        final PipeServer server; // closed with the server's end
        final InputStream in;
        final OutputStream out;

        ApiEnd(ApiTransport transport, PipeConnection connection, PipeServer server) {
            this.transport = transport;
            this.connection = connection;
            this.server = server;
            in = transport.streams ? connection.inputStream() : null;
            out = transport.streams ? connection.outputStream() : null;
        }

        @Override
        int read(byte[] buffer, int count) {
            try {
                return in != null ? in.read(buffer, 0, count) : connection.read(ByteBuffer.wrap(buffer, 0, count));
            } catch (IOException e) {
                transport.last = e.toString();
                return -1;
            }
        }

        @Override
        int write(byte[] buffer, int count) {
            try {
                if (out != null) {
                    out.write(buffer, 0, count);
                } else {
                    connection.write(ByteBuffer.wrap(buffer, 0, count));
                }
                return count;
            } catch (IOException e) {
                transport.last = e.toString();
                return -1;
            }
        }

        @Override
        void close() {
            connection.close();
            if (server != null) {
                server.close();
            }
        }
    }

    static final class ApiTransport implements Transport {
        final int bufferSize;
        final boolean streams;
        volatile String last = "";

        ApiTransport(int bufferSize, boolean streams) {
            this.bufferSize = bufferSize;
            this.streams = streams;
        }

        @Override
        public String failure() {
            return last;
        }

        /** A server with the default options but for its buffers, and a client that came first. */
        @Override
        public End[] open() throws Exception {
            String name = "ostrel-bench-api-" + ProcessHandle.current().pid() + "-" + sequence.getAndIncrement();
            PipeServer server = PipeServer.open(name, PipeOptions.defaults().withBufferSize(bufferSize));
            PipeConnection client = PipeConnection.connect(name, Duration.ofSeconds(10));
            PipeConnection accepted = server.accept();
            return new End[] {new ApiEnd(this, accepted, server), new ApiEnd(this, client, null)};
        }
    }

    static Transport transportOf(String peer, Args args) {
        boolean device = args.get("target", "pipe").equals("device");
        switch (peer) {
            case "pipe":
                return new PipeTransport((int) args.num("pipe-buffer", 65536), device);
            case "nio":
                return new NioTransport();
            case "api-channel":
                return new ApiTransport((int) args.num("pipe-buffer", 65536), false);
            case "api-streams":
                return new ApiTransport((int) args.num("pipe-buffer", 65536), true);
            default:
                throw new IllegalArgumentException("no streaming peer " + peer);
        }
    }

    // ---- streaming workloads ----

    static final class Stream {
        final Transport transport;
        final int size;
        final End server, client;
        final AtomicLong bytes = new AtomicLong();
        final AtomicBoolean stop = new AtomicBoolean();
        volatile String failure;
        Thread reader, writer;

        Stream(Transport transport, int size) throws Exception {
            this.transport = transport;
            this.size = size;
            End[] ends = transport.open();
            server = ends[0];
            client = ends[1];
        }

        void start() {
            byte[] in = new byte[size];
            byte[] out = new byte[size];
            java.util.Arrays.fill(out, (byte) 'x');
            reader = new Thread(() -> {
                long total = 0;
                for (;;) {
                    int n = server.read(in, size);
                    if (n <= 0) {
                        break;
                    }
                    total += n;
                    bytes.lazySet(total);
                }
            });
            writer = new Thread(() -> {
                while (!stop.get()) {
                    if (client.write(out, size) <= 0) {
                        failure = transport.failure();
                        break;
                    }
                }
                client.close();
            });
            reader.start();
            writer.start();
        }

        void finish() throws InterruptedException {
            stop.set(true);
            writer.join();
            reader.join();
            server.close();
            if (failure != null) {
                die("a write failed: " + failure);
            }
        }
    }

    static void throughput(Transport transport, long[] sizes, Timing timing) throws Exception {
        for (long size : sizes) {
            Stream stream = new Stream(transport, (int) size);
            stream.start();
            sample("throughput/" + size, List.of(stream.bytes), timing, false);
            stream.finish();
        }
    }

    static void latency(Transport transport, Timing timing) throws Exception {
        End[] ends = transport.open();
        End server = ends[0], client = ends[1];
        AtomicLong trips = new AtomicLong();
        AtomicBoolean stop = new AtomicBoolean();
        String[] failure = new String[1];
        Thread echo = new Thread(() -> {
            byte[] b = new byte[1];
            while (server.read(b, 1) > 0 && server.write(b, 1) > 0) {
                // echo each byte
            }
        });
        Thread ping = new Thread(() -> {
            byte[] b = {'p'};
            long n = 0;
            while (!stop.get()) {
                if (client.write(b, 1) <= 0 || client.read(b, 1) <= 0) {
                    failure[0] = transport.failure();
                    break;
                }
                trips.lazySet(++n);
            }
            client.close();
        });
        echo.start();
        ping.start();
        sample("latency/1", List.of(trips), timing, true);
        stop.set(true);
        ping.join();
        echo.join();
        server.close();
        if (failure[0] != null) {
            die("a round trip failed: " + failure[0]);
        }
    }

    static void scale(Transport transport, int pipes, int size, Timing timing) throws Exception {
        List<Stream> streams = new ArrayList<>();
        List<AtomicLong> counters = new ArrayList<>();
        for (int i = 0; i < pipes; i++) {
            Stream s = new Stream(transport, size);
            streams.add(s);
            counters.add(s.bytes);
        }
        for (Stream s : streams) {
            s.start();
        }
        sample("scale/" + pipes, counters, timing, false);
        for (Stream s : streams) {
            s.stop.set(true);
        }
        for (Stream s : streams) {
            s.finish();
        }
        report("scale-hwm/" + pipes, statusKb("VmHWM"));
    }

    static void growth(Transport transport, long small, long large) throws Exception {
        End[] ends = transport.open();
        End server = ends[0], client = ends[1];
        byte[] out = "0123456789abcdef".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        byte[] in = new byte[16];
        // Both readings are taken the same way and reported at the end.
        long atSmall = statusKb("VmRSS");
        for (long i = 1; i <= large; i++) {
            if (client.write(out, 16) != 16 || server.read(in, 16) != 16) {
                die("write and read of 16 bytes: " + transport.failure());
            }
            if (i == small) {
                atSmall = statusKb("VmRSS");
            }
        }
        long atLarge = statusKb("VmRSS");
        report("growth-rss/" + small, atSmall);
        report("growth-rss/" + large, atLarge);
        client.close();
        server.close();
    }

    /**
     * A 16-byte message written and read on one thread, the read asking for up to each count in turn: ns
     * per write-and-read pair, timed in batches.
     */
    static void readSize(Transport transport, long[] counts, Timing timing) throws Exception {
        End[] ends = transport.open();
        End server = ends[0], client = ends[1];
        byte[] out = "0123456789abcdef".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        long largest = 16;
        for (long count : counts) {
            largest = Math.max(largest, count);
        }
        byte[] in = new byte[(int) largest];
        final int batch = 100;
        for (long count : counts) {
            Runnable pairs = () -> {
                for (int i = 0; i < batch; i++) {
                    if (client.write(out, 16) != 16 || server.read(in, (int) count) != 16) {
                        die("a 16-byte message read with a count of " + count + ": " + transport.failure());
                    }
                }
            };
            timeBatches("readsize/" + count, batch, pairs, timing);
        }
        client.close();
        server.close();
    }

    /** Runs batches of calls through the warm-up, then reports ns per call for each interval. */
    static void timeBatches(String key, int batch, Runnable calls, Timing timing) {
        long end = System.nanoTime() + timing.warmupMs * 1_000_000;
        while (System.nanoTime() < end) {
            calls.run();
        }
        for (long i = 0; i < timing.iterations; i++) {
            long t0 = System.nanoTime();
            long stop = t0 + timing.iterationMs * 1_000_000;
            long done = 0;
            long t1;
            do {
                calls.run();
                done += batch;
                t1 = System.nanoTime();
            } while (t1 < stop);
            report(key, (double) (t1 - t0) / done);
        }
    }

    // ---- connections: connect, one round trip, close ----

    /**
     * A server that answers each client's one byte and then waits for the client to close, and the
     * client that connects to it. The server runs on a thread of its own until {@link #stopServing}.
     */
    interface ConnectPeer {
        void serve() throws Exception;

        /** Connects, sends a byte, reads the answer and closes. */
        void connectOnce(byte[] ping) throws Exception;

        /**
         * Makes {@link #serve} return once it has answered every client so far: a client that sends
         * nothing wakes it wherever it waits.
         */
        void stopServing() throws Exception;
    }

    static final class PipeConnectPeer implements ConnectPeer {
        final String name = "\\\\.\\pipe\\ostrel-bench-connect-" + ProcessHandle.current().pid();
        final int instance;
        volatile boolean stopping;

        PipeConnectPeer() throws IOException {
            instance = Pipe.CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 65536, 65536, 0, 0);
            if (instance == -1) {
                throw new IOException("CreateNamedPipe(" + name + "): error " + Pipe.GetLastError());
            }
        }

        /** One instance, served again after each client: ConnectNamedPipe, answer, DisconnectNamedPipe. */
        @Override
        public void serve() throws IOException {
            for (;;) {
                if (Pipe.ConnectNamedPipe(instance, 0) == 0) {
                    int code = Pipe.GetLastError();
                    if (code != ERROR_PIPE_CONNECTED && code != ERROR_NO_DATA) {
                        throw new IOException("ConnectNamedPipe: error " + code);
                    }
                }
                byte[] request = Pipe.ReadFile(instance, 1);
                boolean answered = request != null && request.length == 1;
                if (answered) {
                    if (Pipe.WriteFile(instance, request, 1) != 1) {
                        throw new IOException("WriteFile: error " + Pipe.GetLastError());
                    }
                    Pipe.ReadFile(instance, 1); // null once the client has closed
                }
                Pipe.DisconnectNamedPipe(instance);
                if (!answered && stopping) { // the waker, which sends nothing
                    Pipe.CloseHandle(instance);
                    return;
                }
            }
        }

        /** The instance is busy until the server has disconnected the last client: wait, then open. */
        int open() throws IOException {
            for (;;) {
                int handle = Pipe.CreateFile(name, GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
                if (handle != -1) {
                    return handle;
                }
                int code = Pipe.GetLastError();
                if (code != ERROR_PIPE_BUSY) {
                    throw new IOException("CreateFile(" + name + "): error " + code);
                }
                Pipe.WaitNamedPipe(name, 5000);
            }
        }

        @Override
        public void connectOnce(byte[] ping) throws IOException {
            int handle = open();
            byte[] answer = Pipe.WriteFile(handle, ping, 1) == 1 ? Pipe.ReadFile(handle, 1) : null;
            Pipe.CloseHandle(handle);
            if (answer == null || answer.length != 1) {
                throw new IOException("a round trip failed: error " + Pipe.GetLastError());
            }
        }

        /** Nothing interrupts ConnectNamedPipe: a client that opens and closes wakes it. */
        @Override
        public void stopServing() throws IOException {
            stopping = true;
            Pipe.CloseHandle(open());
        }
    }

    static final class NioConnectPeer implements ConnectPeer {
        final Path path = Path.of(System.getProperty("java.io.tmpdir"),
                "ostrel-bench-connect-" + ProcessHandle.current().pid() + ".sock");
        final UnixDomainSocketAddress address = UnixDomainSocketAddress.of(path);
        final ServerSocketChannel listener;
        volatile boolean stopping;

        NioConnectPeer() throws IOException {
            Files.deleteIfExists(path);
            listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
            listener.bind(address);
        }

        @Override
        public void serve() throws IOException {
            ByteBuffer buffer = ByteBuffer.allocate(1);
            for (boolean answered = true; answered || !stopping; ) {
                try (SocketChannel client = listener.accept()) {
                    buffer.clear();
                    answered = client.read(buffer) == 1;
                    if (answered) {
                        buffer.flip();
                        client.write(buffer);
                        buffer.clear();
                        client.read(buffer); // -1 once the client has closed
                    }
                }
            }
            listener.close();
            Files.deleteIfExists(path);
        }

        @Override
        public void connectOnce(byte[] ping) throws IOException {
            try (SocketChannel channel = SocketChannel.open(address)) {
                channel.write(ByteBuffer.wrap(ping, 0, 1));
                if (channel.read(ByteBuffer.allocate(1)) != 1) {
                    throw new IOException("a round trip failed: no answer");
                }
            }
        }

        @Override
        public void stopServing() throws IOException {
            stopping = true;
            SocketChannel.open(address).close();
        }
    }

    /** The Java API's server, which keeps a spare instance and gives each closed connection's back. */
    static final class ApiConnectPeer implements ConnectPeer {
        final PipeServer server;

        ApiConnectPeer() throws IOException {
            server = PipeServer.open("ostrel-bench-connect-api-" + ProcessHandle.current().pid());
        }

        @Override
        public void serve() throws IOException {
            ByteBuffer buffer = ByteBuffer.allocate(1);
            for (;;) {
                PipeConnection client;
                try {
                    client = server.accept();
                } catch (ClosedChannelException e) {
                    return; // closed by stopServing
                }
                try (client) {
                    buffer.clear();
                    if (client.read(buffer) == 1) {
                        buffer.flip();
                        client.write(buffer);
                        buffer.clear();
                        client.read(buffer); // -1 once the client has closed
                    }
                }
            }
        }

        @Override
        public void connectOnce(byte[] ping) throws IOException {
            try (PipeConnection connection = PipeConnection.connect(server.name(), Duration.ofSeconds(5))) {
                connection.write(ByteBuffer.wrap(ping, 0, 1));
                if (connection.read(ByteBuffer.allocate(1)) != 1) {
                    throw new IOException("a round trip failed: no answer");
                }
            }
        }

        @Override
        public void stopServing() {
            server.close(); // wakes the accept
        }
    }

    static ConnectPeer connectPeerOf(String peer) throws Exception {
        switch (peer) {
            case "pipe":
                return new PipeConnectPeer();
            case "nio":
                return new NioConnectPeer();
            case "api":
                return new ApiConnectPeer();
            default:
                throw new IllegalArgumentException("no connecting peer " + peer);
        }
    }

    /** One client thread connecting over and over to one server thread: connections per second. */
    static void connections(ConnectPeer peer, Timing timing) throws Exception {
        AtomicLong count = new AtomicLong();
        AtomicBoolean stop = new AtomicBoolean();
        Exception[] failure = new Exception[2];
        Thread server = new Thread(() -> {
            try {
                peer.serve();
            } catch (Exception e) {
                failure[0] = e;
            }
        });
        Thread client = new Thread(() -> {
            byte[] ping = {'p'};
            try {
                for (long n = 1; !stop.get(); n++) {
                    peer.connectOnce(ping);
                    count.lazySet(n);
                }
            } catch (Exception e) {
                failure[1] = e;
            }
        });
        server.start();
        client.start();
        sample("connect/rate", List.of(count), timing, false);
        stop.set(true);
        client.join();
        if (failure[0] == null) {
            peer.stopServing();
        }
        server.join();
        for (Exception e : failure) {
            if (e != null) {
                die("connections: " + e);
            }
        }
    }

    // ---- the cost of one call ----

    /** One way of calling the layer from Java. */
    public interface CallPeer {
        int getLastError();

        /** Opens a device that takes and gives bytes, for pair16. */
        void open();

        /** A 16-byte WriteFile and ReadFile on the device; the bytes read end up in buffer. */
        void pair16(byte[] buffer);

        void close();
    }

    static final class PipeCalls implements CallPeer {
        int handle = -1;

        @Override
        public int getLastError() {
            return Pipe.GetLastError();
        }

        @Override
        public void open() {
            handle = Pipe.CreateFile("/dev/zero", GENERIC_READ_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
            if (handle == -1) {
                die("CreateFile(/dev/zero): error " + Pipe.GetLastError());
            }
        }

        @Override
        public void pair16(byte[] buffer) {
            if (Pipe.WriteFile(handle, buffer, 16) != 16) {
                die("WriteFile: error " + Pipe.GetLastError());
            }
            byte[] got = Pipe.ReadFile(handle, 16);
            if (got == null || got.length != 16) {
                die("ReadFile: error " + Pipe.GetLastError());
            }
        }

        @Override
        public void close() {
            Pipe.CloseHandle(handle);
        }
    }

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

    static CallPeer callPeerOf(String peer) throws Exception {
        switch (peer) {
            case "pipe":
                return new PipeCalls();
            case "jna-iface":
                return new JnaInterfaceCalls();
            case "jna-direct":
                return new JnaDirectCalls();
            case "ffm":
                // Built apart, with a JDK that has java.lang.foreign.
                return (CallPeer) Class.forName("bench.FfmCalls").getDeclaredConstructor().newInstance();
            default:
                throw new IllegalArgumentException("no call peer " + peer);
        }
    }

    static volatile long sink;

    static final int BATCH = 1000;

    static long batch(CallPeer peer, boolean pair, byte[] buffer) {
        long sum = 0;
        if (pair) {
            for (int i = 0; i < BATCH; i++) {
                peer.pair16(buffer);
                sum += buffer[i & 15];
            }
        } else {
            for (int i = 0; i < BATCH; i++) {
                sum += peer.getLastError();
            }
        }
        return sum;
    }

    static void perCall(CallPeer peer, String[] ops, Timing timing) {
        peer.open();
        byte[] buffer = new byte[16];
        for (String op : ops) {
            boolean pair = op.equals("pair16");
            timeBatches("percall/" + op, BATCH, () -> sink += batch(peer, pair, buffer), timing);
        }
        peer.close();
    }

    public static void main(String[] argv) throws Exception {
        Args args = new Args(argv);
        Timing timing = new Timing(args);
        String workload = args.get("workload", "");
        String peer = args.get("peer", "");
        switch (workload) {
            case "percall":
                perCall(callPeerOf(peer), args.get("ops", "getlasterror,pair16").split(","), timing);
                break;
            case "throughput":
                throughput(transportOf(peer, args), args.list("sizes", "65536"), timing);
                break;
            case "latency":
                latency(transportOf(peer, args), timing);
                break;
            case "scale":
                scale(transportOf(peer, args), (int) args.num("pipes", 1), (int) args.num("size", 65536), timing);
                break;
            case "growth":
                growth(transportOf(peer, args), args.num("small", 10000), args.num("large", 1000000));
                break;
            case "connect":
                connections(connectPeerOf(peer), timing);
                break;
            case "readsize":
                readSize(transportOf(peer, args), args.list("counts", "64"), timing);
                break;
            default:
                die("unknown --workload " + workload);
        }
        System.out.flush();
        System.exit(0);
    }
}

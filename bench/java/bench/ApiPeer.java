package bench;

import static bench.Fork.sequence;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import pipe.PipeConnection;
import pipe.PipeOptions;
import pipe.PipeServer;

/**
 * The Java API over pipe.Pipe: {@code --peer api-channel}, {@code api-direct}, {@code api-streams}
 * and {@code api}.
 */
final class ApiPeer {
    private ApiPeer() {}

    /**
     * Dies unless the API opens the handles that -Dostrel.overlapped asks for, so that a row named
     * for one kind never measures the other (the property is internal to the API, and read there).
     */
    static void checkHandles() {
        String wanted = System.getProperty("ostrel.overlapped");
        if (wanted == null) {
            return;
        }
        boolean overlapped;
        try {
            java.lang.reflect.Method supported = Class.forName("pipe.OverlappedIo").getDeclaredMethod("supported");
            supported.setAccessible(true);
            overlapped = (boolean) supported.invoke(null);
        } catch (ReflectiveOperationException | RuntimeException e) {
            Measure.die("cannot tell which handles the API opens (pipe.OverlappedIo.supported()): " + e);
            return;
        }
        if (overlapped != Boolean.parseBoolean(wanted)) {
            Measure.die("-Dostrel.overlapped=" + wanted + ", yet the API opens "
                    + (overlapped ? "overlapped" : "synchronous") + " handles");
        }
    }

    /** How an end moves its bytes. */
    enum Use {
        /** read and write of heap buffers over the caller's arrays. */
        CHANNEL,
        /** the connection's input and output streams. */
        STREAMS,
        /**
         * read and write of one direct buffer of the end's own, which both use (the workloads
         * never read and write one end at once): the caller's arrays are not touched.
         */
        DIRECT
    }

    /** The Java API over pipe.Pipe: a connection as a channel, or through its streams. */
    static final class ApiEnd extends End {
        final ApiTransport transport;
        final PipeConnection connection;
        final PipeServer server; // closed with the server's end
        final InputStream in;
        final OutputStream out;
        final ByteBuffer direct;

        ApiEnd(ApiTransport transport, PipeConnection connection, PipeServer server) {
            this.transport = transport;
            this.connection = connection;
            this.server = server;
            in = transport.use == Use.STREAMS ? connection.inputStream() : null;
            out = transport.use == Use.STREAMS ? connection.outputStream() : null;
            direct = transport.use == Use.DIRECT ? ByteBuffer.allocateDirect(DIRECT_CAPACITY) : null;
        }

        @Override
        int read(byte[] buffer, int count) {
            try {
                if (direct != null) {
                    direct.clear().limit(count);
                    return connection.read(direct);
                }
                return in != null ? in.read(buffer, 0, count) : connection.read(ByteBuffer.wrap(buffer, 0, count));
            } catch (IOException e) {
                transport.last = e.toString();
                return -1;
            }
        }

        @Override
        int write(byte[] buffer, int count) {
            try {
                if (direct != null) {
                    direct.clear().limit(count);
                    while (direct.hasRemaining()) {
                        connection.write(direct);
                    }
                } else if (out != null) {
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

    /** The largest message a direct end moves. */
    static final int DIRECT_CAPACITY = 1 << 20;

    static final class ApiTransport implements Transport {
        final int bufferSize;
        final Use use;
        volatile String last = "";

        ApiTransport(int bufferSize, Use use) {
            this.bufferSize = bufferSize;
            this.use = use;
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
}

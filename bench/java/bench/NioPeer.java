package bench;

import static bench.Fork.sequence;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * NIO's Unix domain socket channels, for comparison: {@code --peer nio} with heap buffers over the
 * caller's arrays, {@code nio-direct} with one direct buffer of each end's own, which its reads and
 * writes share (the workloads never read and write one end at once).
 */
final class NioPeer {
    private NioPeer() {}

    static final class NioEnd extends End {
        final SocketChannel channel;
        final ByteBuffer direct;

        NioEnd(SocketChannel channel, boolean direct) {
            this.channel = channel;
            this.direct = direct ? ByteBuffer.allocateDirect(ApiPeer.DIRECT_CAPACITY) : null;
        }

        @Override
        int read(byte[] buffer, int count) {
            try {
                if (direct != null) {
                    direct.clear().limit(count);
                    return channel.read(direct);
                }
                return channel.read(ByteBuffer.wrap(buffer, 0, count));
            } catch (IOException e) {
                return -1;
            }
        }

        @Override
        int write(byte[] buffer, int count) {
            try {
                ByteBuffer out = direct != null ? direct.clear().limit(count) : ByteBuffer.wrap(buffer, 0, count);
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
        final boolean direct;
        String last = "";

        NioTransport(boolean direct) {
            this.direct = direct;
        }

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
                return new End[] {new NioEnd(server, direct), new NioEnd(client, direct)};
            } finally {
                Files.deleteIfExists(path);
            }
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
}

package bench;

import static bench.Measure.die;
import static bench.Measure.report;
import static bench.Measure.sample;
import static bench.Measure.statusKb;
import static bench.Measure.timeBatches;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/** The streaming workloads over a {@link Transport}: throughput, latency, echo, scale, growth, readsize. */
final class Streaming {
    private Streaming() {}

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

    /** Reads until {@code count} bytes are in, or the end: false at the end. */
    private static boolean readFully(End end, byte[] buffer, int count) {
        for (int got = 0; got < count; ) {
            int n = end.read(buffer, count - got);
            if (n <= 0) {
                return false;
            }
            got += n;
        }
        return true;
    }

    /**
     * The client writes a message of {@code size} bytes, the server reads all of it and writes it
     * back, the client reads all of it: the bytes echoed per second, each way. (A read of part of a
     * message goes on into the same array from its start: the bytes are only counted.)
     */
    static void echo(Transport transport, int size, Timing timing) throws Exception {
        End[] ends = transport.open();
        End server = ends[0], client = ends[1];
        AtomicLong bytes = new AtomicLong();
        AtomicBoolean stop = new AtomicBoolean();
        String[] failure = new String[1];
        Thread echo = new Thread(() -> {
            byte[] b = new byte[size];
            while (readFully(server, b, size) && server.write(b, size) > 0) {
                // echo each message
            }
        });
        Thread ping = new Thread(() -> {
            byte[] out = new byte[size];
            byte[] in = new byte[size];
            java.util.Arrays.fill(out, (byte) 'x');
            long total = 0;
            while (!stop.get()) {
                if (client.write(out, size) <= 0 || !readFully(client, in, size)) {
                    failure[0] = transport.failure();
                    break;
                }
                total += size;
                bytes.lazySet(total);
            }
            client.close();
        });
        echo.start();
        ping.start();
        sample("echo/" + size, List.of(bytes), timing, false);
        stop.set(true);
        ping.join();
        echo.join();
        server.close();
        if (failure[0] != null) {
            die("an echo failed: " + failure[0]);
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
}

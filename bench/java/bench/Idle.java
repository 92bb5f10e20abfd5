package bench;

import static bench.Measure.die;
import static bench.Measure.report;
import static bench.Measure.statusKb;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import pipe.PipeConnection;
import pipe.PipeServer;

/**
 * The idle workload: what idle connections cost in threads. A server of this JVM accepts {@code
 * connections} clients of this JVM, and each client reads on a virtual thread of its own, waiting
 * for a byte that never comes. Once every one of those threads waits, each interval reports the
 * JVM's live platform threads ({@code idle-threads/N}, what {@link ThreadMXBean} counts: virtual
 * threads are not among them) and the process's threads as the kernel counts them ({@code
 * idle-os-threads/N}: the VM's own, the collector's and compilers' included); {@code /0} is the
 * same JVM before its first pipe. Needs virtual threads (JDK 21 or later).
 */
final class Idle {
    private Idle() {}

    /** Starts {@code body} on a new virtual thread; through reflection, as the harness builds for Java 17. */
    private static Thread startVirtual(Method ofVirtual, Method start, Runnable body) throws Exception {
        return (Thread) start.invoke(ofVirtual.invoke(null), body);
    }

    static void idle(int connections, Timing timing) throws Exception {
        Method ofVirtual;
        Method start;
        try {
            ofVirtual = Thread.class.getMethod("ofVirtual");
            start = Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        } catch (ReflectiveOperationException e) {
            die("virtual threads need JDK 21 or later: " + e);
            return;
        }
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long javaBefore = threads.getThreadCount();
        long osBefore = statusKb("Threads");

        String name = "ostrel-bench-idle-" + ProcessHandle.current().pid();
        List<PipeConnection> accepted = new ArrayList<>();
        List<PipeConnection> clients = new ArrayList<>();
        List<Thread> readers = new ArrayList<>();
        String[] failure = new String[1];
        try (PipeServer server = PipeServer.open(name)) {
            for (int i = 0; i < connections; i++) {
                PipeConnection client = PipeConnection.connect(name, Duration.ofSeconds(10));
                clients.add(client);
                accepted.add(server.accept());
                readers.add(startVirtual(ofVirtual, start, () -> {
                    try {
                        if (client.read(ByteBuffer.allocate(1)) >= 0) {
                            failure[0] = "a read that should wait returned a byte";
                        }
                    } catch (java.io.IOException e) {
                        // the close at the end
                    }
                }));
            }
            // Every reader waits once it is parked: in its read, or for the platform thread that
            // makes the read for it.
            long deadline = System.nanoTime() + Duration.ofSeconds(60).toNanos();
            while (readers.stream().anyMatch(t -> t.getState() != Thread.State.WAITING)) {
                if (System.nanoTime() > deadline) {
                    die("the readers did not all wait within 60 s");
                }
                Thread.sleep(10);
            }
            report("idle-threads/0", javaBefore);
            report("idle-os-threads/0", osBefore);
            Thread.sleep(timing.warmupMs);
            for (long i = 0; i < timing.iterations; i++) {
                Thread.sleep(timing.iterationMs);
                report("idle-threads/" + connections, threads.getThreadCount());
                report("idle-os-threads/" + connections, statusKb("Threads"));
            }
            for (PipeConnection c : accepted) {
                c.close();
            }
            for (PipeConnection c : clients) {
                c.close();
            }
        }
        for (Thread t : readers) {
            t.join(Duration.ofSeconds(10).toMillis());
        }
        if (failure[0] != null) {
            die(failure[0]);
        }
    }
}

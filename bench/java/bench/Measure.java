package bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/** How a fork measures and reports: the lines {@code R <key> <value>}, and its failures. */
final class Measure {
    private Measure() {}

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
}

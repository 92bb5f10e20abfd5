package bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Runs every peer of every workload in processes of their own (forked JVMs for the Java peers),
 * interleaved fork by fork so that a noisy stretch of the machine falls on all of them alike,
 * and writes the tables, the ratios and the plot ({@link ReportWriter}, {@link Plot}).
 *
 * <p>Each process prints {@code R <key> <value>} per measured interval. A value's figure is the
 * median of all intervals of all forks; its spread is half the interquartile range, as a share of
 * the median ({@link Statistics}). Ratios are ratios of medians taken in this one run.
 */
public final class Driver {
    private Driver() {}

    static String prop(String name) {
        String value = System.getProperty(name);
        if (value == null) {
            throw new IllegalArgumentException("missing -D" + name);
        }
        return value;
    }

    static String prop(String name, String fallback) {
        String value = System.getProperty(name);
        return value == null || value.isEmpty() ? fallback : value;
    }

    /** What this run measures, as the report describes it. */
    record Settings(boolean quick, int forks, long[] sizes, int[] scales, long[] readCounts, long growthSmall,
            long growthLarge, String java, String command, String target, boolean wine, boolean ffm,
            int idleConnections, String loadAtStart) {}

    /** One peer of one workload: the command of one process, run once per fork. */
    record Case(String section, Peer peer, List<String> command, Map<String, String> env) {}

    static final boolean quick = Boolean.getBoolean("bench.quick");
    static final Results results = new Results();
    static PrintWriter raw;

    static List<String> timing(long warmupMs, long iterations, long iterationMs) {
        if (quick) {
            return List.of("--warmup-ms", "100", "--iterations", "2", "--iteration-ms", "100");
        }
        return List.of("--warmup-ms", Long.toString(warmupMs), "--iterations", Long.toString(iterations),
                "--iteration-ms", Long.toString(iterationMs));
    }

    static List<String> concat(List<String> a, List<String> b) {
        List<String> all = new ArrayList<>(a);
        all.addAll(b);
        return all;
    }

    /** The heap of most Java peers: fixed, so that the collector's sizing does not differ from fork to fork. */
    static final List<String> FIXED_HEAP = List.of("-Xms256m", "-Xmx256m");

    static List<String> javaFork(String java, String classPath, boolean nativeAccess, List<String> args) {
        // The growth runs touch their whole (smaller) heap at start, so that resident memory
        // measures what the calls keep, not how much of the heap the collector has used yet.
        List<String> heap = args.contains("growth") ? List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch") : FIXED_HEAP;
        return javaFork(java, classPath, nativeAccess, heap, args);
    }

    static List<String> javaFork(String java, String classPath, boolean nativeAccess, List<String> heap,
            List<String> args) {
        return javaFork(java, classPath, nativeAccess, heap, List.of(), args);
    }

    /** A forked JVM with these heap options and further options (a peer's) before the class path. */
    static List<String> javaFork(String java, String classPath, boolean nativeAccess, List<String> heap,
            List<String> options, List<String> args) {
        List<String> command = new ArrayList<>(List.of(java));
        command.addAll(heap);
        command.addAll(options);
        command.addAll(List.of(
                "-Djava.library.path=" + prop("bench.libpath"), "-Djna.library.path=" + prop("bench.libpath"),
                "-Dostrel.kernel32=" + prop("bench.kernel32")));
        if (nativeAccess) {
            command.add("--enable-native-access=ALL-UNNAMED");
        }
        command.addAll(List.of("-cp", classPath, "bench.Fork"));
        command.addAll(args);
        return command;
    }

    static List<String> forkArgs(Peer peer, List<String> args) {
        return concat(List.of("--peer", peer.forkPeer()), args);
    }

    /** The command of a peer on Linux: a forked JVM with the default heaps, or a program of bench.bin. */
    static List<String> command(Peer peer, List<String> args) {
        if (peer.forkPeer() != null) {
            List<String> all = forkArgs(peer, args);
            List<String> heap = all.contains("growth") ? List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch") : FIXED_HEAP;
            return javaFork(prop("bench.java"), prop("bench.cp"), false, heap, peer.options(), all);
        }
        List<String> program = new ArrayList<>(List.of(prop("bench.bin") + "/" + peer.program()));
        program.addAll(peer.options());
        if (peer.program().equals("jni_bench")) {
            program.addAll(List.of("--library", prop("bench.libostrel")));
        }
        return concat(program, args);
    }

    static void run(Case c, int fork) throws Exception {
        String caseId = Results.id(c.section(), c.peer());
        if (results.failed(c.section(), c.peer())) {
            return; // a peer that failed once is not run again
        }
        ProcessBuilder builder = new ProcessBuilder(c.command());
        builder.environment().putAll(c.env());
        if (c.env().containsKey("WINEPREFIX")) {
            builder.environment().remove("DISPLAY");
            builder.environment().remove("WAYLAND_DISPLAY");
        }
        Path errors = Files.createTempFile("ostrel-bench", ".err");
        builder.redirectError(errors.toFile());
        System.out.printf("  [%s] fork %d: %s%n", c.section(), fork, c.peer().label());
        raw.println("# " + caseId + " fork " + fork + ": " + String.join(" ", c.command()));
        Process process = builder.start();
        List<String> lines = new ArrayList<>();
        // Read on a thread of its own, so that a peer that hangs is stopped at the time-out.
        Thread reader = new Thread(() -> {
            try (BufferedReader out = new BufferedReader(
                    new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                for (String line; (line = out.readLine()) != null; ) {
                    synchronized (lines) {
                        lines.add(line.strip());
                    }
                }
            } catch (IOException e) {
                // the process is gone; what was read stands
            }
        });
        reader.start();
        boolean ended = process.waitFor(180, TimeUnit.SECONDS);
        if (!ended) {
            process.destroyForcibly();
            process.waitFor();
        }
        reader.join();
        int count = 0;
        for (String line : lines) {
            raw.println(line);
            String[] parts = line.split(" ");
            if (parts.length == 3 && parts[0].equals("R")) {
                results.add(c.section(), c.peer(), parts[1], Double.parseDouble(parts[2]));
                count++;
            }
        }
        String stderr = Files.readString(errors);
        Files.delete(errors);
        int code = ended ? process.exitValue() : -1;
        if (code != 0 || count == 0) {
            String tail = stderr.strip();
            if (tail.length() > 400) {
                tail = "..." + tail.substring(tail.length() - 400);
            }
            String why = (ended ? "exit " + code : "timed out") + (count == 0 ? ", no results" : "") + ": " + tail;
            results.fail(c.section(), c.peer(), why);
            raw.println("# FAILED " + caseId + ": " + why);
            System.out.println("    FAILED: " + why);
        }
        raw.flush();
    }

    static String list(long[] values) {
        return String.join(",", Arrays.stream(values).mapToObj(Long::toString).toList());
    }

    /** Every case of the run, in the order they run within a fork. */
    static List<Case> plan(Settings s, Path work) {
        List<Case> cases = new ArrayList<>();
        perCallCases(s, cases);
        streamCases(s, cases);
        scaleCases(s, cases);
        growthCases(s, cases);
        readSizeCases(s, cases);
        connectCases(cases);
        if (s.wine()) {
            wineCases(s, cases);
        }
        overlappedCases(s, cases);
        // 9. the loader: fresh JVMs, each loading the library once
        String java = s.java();
        String cp = prop("bench.cp");
        cases.add(new Case("loader", Peer.PIPE, List.of(java, "-cp", cp, "bench.LoaderFork", "--java", java,
                "--class-path", cp, "--library-dir", prop("bench.libpath"), "--work", work.resolve("loader").toString(),
                "--runs", s.quick() ? "2" : "10"), Map.of()));

        // -Dbench.only=percall,throughput,...: just these workloads (scale covers every scale-N).
        String only = prop("bench.only", "");
        if (!only.isEmpty()) {
            List<String> wanted = List.of(only.split(","));
            cases.removeIf(c -> wanted.stream().noneMatch(w -> c.section().equals(w) || c.section().startsWith(w + "-")));
        }
        return cases;
    }

    /** 1. The cost of one call. */
    static void perCallCases(Settings s, List<Case> cases) {
        String cp = prop("bench.cp");
        List<String> perCall = concat(List.of("--workload", "percall"), timing(1000, 5, 200));
        for (Peer p : List.of(Peer.PIPE_JNI, Peer.JNA_INTERFACE, Peer.JNA_DIRECT)) {
            cases.add(new Case("percall", p,
                    javaFork(s.java(), cp, s.ffm(), concat(perCall, List.of("--peer", p.forkPeer()))), Map.of()));
        }
        if (s.ffm()) {
            cases.add(new Case("percall", Peer.FFM, javaFork(s.java(), cp + ":" + prop("bench.ffm.cp"), true,
                    concat(perCall, List.of("--peer", Peer.FFM.forkPeer()))), Map.of()));
        }
        cases.add(new Case("percall", Peer.LAYER, command(Peer.LAYER, perCall), Map.of()));
        cases.add(new Case("percall", Peer.LIBRARY, command(Peer.LIBRARY, perCall), Map.of()));
    }

    /** The peers of throughput and latency: the four of scale, the library without a VM, the Java API. */
    static final List<Peer> STREAMERS = List.of(Peer.PIPE, Peer.NIO, Peer.LAYER, Peer.SOCKET, Peer.LIBRARY,
            Peer.API_CHANNEL, Peer.API_STREAMS);

    /** 2. Throughput and 3. latency. */
    static void streamCases(Settings s, List<Case> cases) {
        for (Peer p : STREAMERS) {
            List<String> t = concat(List.of("--workload", "throughput", "--sizes", list(s.sizes())), timing(300, 5, 200));
            cases.add(new Case("throughput", p, command(p, t), Map.of()));
        }
        for (Peer p : STREAMERS) {
            // Round trips wait on the scheduler's wake-ups, the noisiest figure here: more samples.
            List<String> t = concat(List.of("--workload", "latency"), timing(500, 10, 200));
            cases.add(new Case("latency", p, command(p, t), Map.of()));
        }
    }

    /** 4. Scale: many pipes at once. */
    static void scaleCases(Settings s, List<Case> cases) {
        String cp = prop("bench.cp");
        for (int n : s.scales()) {
            List<String> t = concat(List.of("--workload", "scale", "--pipes", Integer.toString(n), "--size", "65536"),
                    timing(500, 5, 200));
            for (Peer p : List.of(Peer.PIPE, Peer.NIO, Peer.LAYER, Peer.SOCKET)) {
                // The JVM sizes its own heap here, as for a user who sets none: a fixed 256 MiB
                // fills every few milliseconds at this rate, and then the collector's pauses,
                // not the calls, set the pace. The fixed heap runs beside it.
                List<String> command = p.forkPeer() != null
                        ? javaFork(s.java(), cp, false, List.of(), forkArgs(p, t))
                        : command(p, t);
                cases.add(new Case("scale-" + n, p, command, Map.of()));
            }
            cases.add(new Case("scale-" + n, Peer.PIPE_FIXED_HEAP,
                    javaFork(s.java(), cp, false, FIXED_HEAP, forkArgs(Peer.PIPE_FIXED_HEAP, t)), Map.of()));
        }
    }

    /** 5. No growth. */
    static void growthCases(Settings s, List<Case> cases) {
        for (Peer p : List.of(Peer.PIPE, Peer.NIO, Peer.LIBRARY, Peer.LAYER)) {
            List<String> t = List.of("--workload", "growth", "--target", s.target(), "--small",
                    Long.toString(s.growthSmall()), "--large", Long.toString(s.growthLarge()));
            cases.add(new Case("growth", p, command(p, t), Map.of()));
        }
    }

    /** 7. A small message read with a large count. */
    static void readSizeCases(Settings s, List<Case> cases) {
        for (Peer p : List.of(Peer.PIPE, Peer.LIBRARY, Peer.LAYER)) {
            List<String> t = concat(List.of("--workload", "readsize", "--counts", list(s.readCounts())),
                    timing(500, 5, 200));
            cases.add(new Case("readsize", p, command(p, t), Map.of()));
        }
    }

    /** 8. Connections: connect, a 1-byte round trip, close. */
    static void connectCases(List<Case> cases) {
        for (Peer p : List.of(Peer.API, Peer.PIPE, Peer.NIO)) {
            List<String> t = concat(List.of("--workload", "connect"), timing(500, 5, 200));
            cases.add(new Case("connect", p, command(p, t), Map.of()));
        }
    }

    /** The sections of the Java API on overlapped handles (10), which --only overlapped selects. */
    static final String OVERLAPPED = "overlapped";

    /** 10. The Java API on overlapped handles, beside NIO, the layer, and its synchronous handles. */
    static void overlappedCases(Settings s, List<Case> cases) {
        String cp = prop("bench.cp");
        List<String> echo = concat(List.of("--workload", "echo", "--size", "65536"), timing(300, 5, 200));
        for (Peer p : ReportWriter.ECHO_PEERS) {
            cases.add(new Case(OVERLAPPED + "-echo", p, command(p, echo), Map.of()));
        }
        List<String> latency = concat(List.of("--workload", "latency"), timing(500, 10, 200));
        for (Peer p : List.of(Peer.API_OVERLAPPED, Peer.API_SYNC, Peer.NIO)) {
            cases.add(new Case(OVERLAPPED + "-latency", p, command(p, latency), Map.of()));
        }
        List<String> connect = concat(List.of("--workload", "connect"), timing(500, 5, 200));
        for (Peer p : List.of(Peer.API_CONNECT_OVERLAPPED, Peer.API_CONNECT_SYNC, Peer.NIO, Peer.LAYER)) {
            cases.add(new Case(OVERLAPPED + "-connect", p, command(p, connect), Map.of()));
        }
        if (s.idleConnections() > 0) {
            List<String> idle = concat(List.of("--workload", "idle", "--connections",
                    Integer.toString(s.idleConnections())), timing(200, 3, 100));
            for (Peer p : List.of(Peer.API_CONNECT_OVERLAPPED, Peer.API_CONNECT_SYNC)) {
                cases.add(new Case(OVERLAPPED + "-idle", p, command(p, idle), Map.of()));
            }
        }
        // As in section 4, the JVM sizes its own heap.
        List<String> scale = concat(List.of("--workload", "scale", "--pipes", Integer.toString(ReportWriter.OVERLAPPED_PIPES),
                "--size", "65536"), timing(500, 5, 200));
        for (Peer p : List.of(Peer.API_OVERLAPPED, Peer.API_SYNC, Peer.NIO, Peer.LAYER)) {
            List<String> command = p.forkPeer() != null
                    ? javaFork(s.java(), cp, false, List.of(), p.options(), forkArgs(p, scale))
                    : command(p, scale);
            cases.add(new Case(OVERLAPPED + "-scale", p, command, Map.of()));
        }
        List<String> calls = concat(List.of("--sizes", "16,65536"), timing(300, 5, 200));
        for (Peer p : List.of(Peer.CALLS_SYNC, Peer.CALLS_OVERLAPPED, Peer.CALLS_SKIP, Peer.CALLS_EPOLL)) {
            cases.add(new Case(OVERLAPPED + "-calls", p, command(p, calls), Map.of()));
        }
        if (s.wine()) {
            String wineBin = prop("bench.wine.bin");
            String wine = prop("bench.wine");
            cases.add(new Case(OVERLAPPED + "-wine", Peer.WINE_DLL_OVERLAPPED, concat(List.of(wine,
                    wineBin + "/" + Peer.WINE_DLL_OVERLAPPED.program() + ".exe", "--library", wineBin + "/ostrel.dll"),
                    echo), wineEnv()));
            cases.add(new Case(OVERLAPPED + "-wine", Peer.WINE_KERNEL32_OVERLAPPED,
                    concat(List.of(wine, wineBin + "/" + Peer.WINE_KERNEL32_OVERLAPPED.program() + ".exe"), echo),
                    wineEnv()));
        }
    }

    static Map<String, String> wineEnv() {
        return Map.of("WINEPREFIX", prop("bench.wine.prefix"), "WINEDEBUG", "-all", "WINEDLLOVERRIDES", "mscoree,mshtml=");
    }

    /** The feature release of a JDK's java (17, 25, ...), from its -version; 0 when unknown. */
    static int feature(String javaCommand) {
        String first = ReportWriter.firstLine(List.of(javaCommand, "-version"));
        Matcher m = Pattern.compile("\"(1\\.)?(\\d+)").matcher(first);
        return m.find() ? Integer.parseInt(m.group(2)) : 0;
    }

    /** 6. Under Wine: ostrel.dll and Wine's kernel32, cross-built. */
    static void wineCases(Settings s, List<Case> cases) {
        String wineBin = prop("bench.wine.bin");
        Map<String, String> wineEnv = wineEnv();
        String wine = prop("bench.wine");
        List<String> t = concat(List.of("--workload", "throughput", "--sizes", list(s.sizes())), timing(300, 5, 200));
        cases.add(new Case("wine", Peer.WINE_DLL, concat(List.of(wine, wineBin + "/" + Peer.WINE_DLL.program() + ".exe",
                "--library", wineBin + "/ostrel.dll"), t), wineEnv));
        cases.add(new Case("wine", Peer.WINE_KERNEL32,
                concat(List.of(wine, wineBin + "/" + Peer.WINE_KERNEL32.program() + ".exe"), t), wineEnv));
    }

    /** The first three fields of /proc/loadavg. */
    static String loadAverage() {
        try {
            String[] fields = Files.readString(Path.of("/proc/loadavg")).split(" ");
            return fields[0] + ", " + fields[1] + ", " + fields[2];
        } catch (IOException | RuntimeException e) {
            return "?";
        }
    }

    public static void main(String[] argv) throws Exception {
        Path out = Path.of(prop("bench.out"));
        Path work = Path.of(prop("bench.work"));
        Files.createDirectories(work);
        raw = new PrintWriter(Files.newBufferedWriter(work.resolve("raw.txt")));
        int forks = quick ? 1 : Integer.parseInt(prop("bench.forks", "3"));
        Settings settings = new Settings(quick, forks,
                quick ? new long[] {1, 65536, 1048576} : new long[] {1, 16, 256, 4096, 65536, 262144, 1048576},
                quick ? new int[] {1, 8} : new int[] {1, 8, 64, 256},
                quick ? new long[] {64, 16 << 20} : new long[] {64, 65536, 1 << 20, 16 << 20},
                10_000, quick ? 100_000 : 1_000_000,
                prop("bench.java"), prop("bench.command"), prop("bench.target", "pipe"),
                !prop("bench.wine.bin", "").isEmpty(), !prop("bench.ffm.cp", "").isEmpty(),
                // Idle connections wait on virtual threads: JDK 21 or later.
                feature(prop("bench.java")) >= 21 ? 1000 : 0, loadAverage());
        List<Case> cases = plan(settings, work);

        long started = System.nanoTime();
        List<String> sections = new ArrayList<>();
        for (Case c : cases) {
            if (!sections.contains(c.section())) {
                sections.add(c.section());
            }
        }
        for (String section : sections) {
            System.out.println("== " + section);
            boolean roundTrips = section.equals("latency") || section.equals(OVERLAPPED + "-latency");
            int sectionForks = section.equals("growth") ? 1 : roundTrips && !quick ? forks + 2 : forks;
            for (int fork = 1; fork <= sectionForks; fork++) {
                for (Case c : cases) {
                    if (c.section().equals(section)) {
                        run(c, fork);
                    }
                }
            }
        }
        raw.close();
        double minutes = (System.nanoTime() - started) / 60e9;

        String report = new ReportWriter(settings, results).write(work, minutes);
        System.out.println();
        System.out.print(report);
        // -Dbench.splice=FILE: a run of section 10 alone gives FILE its section 10, the rest as it was.
        String splice = prop("bench.splice", "");
        if (!splice.isEmpty()) {
            report = ReportWriter.splice(Files.readString(Path.of(splice)), ReportWriter.section(report, "## 10. "));
        }
        Files.writeString(out.resolve("RESULTS.md"), report);
        if (sections.contains("throughput")) {
            Plot.throughput(out, work, settings.sizes(), ReportWriter.plotSeries());
        }
        if (!results.failures().isEmpty()) {
            System.out.println("Peers that failed to run:");
            results.failures().forEach((k, v) -> System.out.println("  " + k + ": " + v));
            System.exit(1);
        }
    }
}

package bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;

/**
 * Runs every peer of every workload in processes of their own (forked JVMs for the Java peers),
 * interleaved fork by fork so that a noisy stretch of the machine falls on all of them alike,
 * and writes the tables, the ratios and the plot.
 *
 * <p>Each process prints {@code R <key> <value>} per measured interval. A value's figure is the
 * median of all intervals of all forks; its spread is half the interquartile range, as a share of
 * the median. Ratios are ratios of medians taken in this one run.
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

    /** One peer of one workload: the command of one process, run once per fork. */
    record Case(String section, String peer, List<String> command, Map<String, String> env) {}

    static final boolean quick = Boolean.getBoolean("bench.quick");
    static final Map<String, Map<String, List<Double>>> results = new LinkedHashMap<>();
    static final Map<String, String> failures = new LinkedHashMap<>();
    static PrintWriter raw;

    static String id(String section, String peer) {
        return section + ":" + peer;
    }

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
    static final String SCALE_FIXED_HEAP = "pipe.Pipe, 256 MiB heap";

    static List<String> javaFork(String java, String classPath, boolean nativeAccess, List<String> args) {
        // The growth runs touch their whole (smaller) heap at start, so that resident memory
        // measures what the calls keep, not how much of the heap the collector has used yet.
        List<String> heap = args.contains("growth") ? List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch") : FIXED_HEAP;
        return javaFork(java, classPath, nativeAccess, heap, args);
    }

    static List<String> javaFork(String java, String classPath, boolean nativeAccess, List<String> heap,
            List<String> args) {
        List<String> command = new ArrayList<>(List.of(java));
        command.addAll(heap);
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

    static void run(Case c, int fork) throws Exception {
        String caseId = id(c.section(), c.peer());
        if (failures.containsKey(caseId)) {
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
        System.out.printf("  [%s] fork %d: %s%n", c.section(), fork, c.peer());
        raw.println("# " + caseId + " fork " + fork + ": " + String.join(" ", c.command()));
        Process process = builder.start();
        Map<String, List<Double>> values = results.computeIfAbsent(caseId, k -> new LinkedHashMap<>());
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
                values.computeIfAbsent(parts[1], k -> new ArrayList<>()).add(Double.parseDouble(parts[2]));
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
            failures.put(caseId, why);
            raw.println("# FAILED " + caseId + ": " + why);
            System.out.println("    FAILED: " + why);
        }
        raw.flush();
    }

    // ---- statistics and formatting ----

    static double[] sorted(List<Double> values) {
        double[] v = values.stream().mapToDouble(Double::doubleValue).toArray();
        Arrays.sort(v);
        return v;
    }

    static double quantile(double[] v, double q) {
        double at = q * (v.length - 1);
        int lo = (int) Math.floor(at);
        int hi = (int) Math.ceil(at);
        return v[lo] + (v[hi] - v[lo]) * (at - lo);
    }

    static List<Double> samples(String section, String peer, String key) {
        Map<String, List<Double>> byKey = results.get(id(section, peer));
        if (byKey == null || failures.containsKey(id(section, peer))) {
            return null;
        }
        List<Double> v = byKey.get(key);
        return v == null || v.isEmpty() ? null : v;
    }

    static double median(String section, String peer, String key) {
        List<Double> v = samples(section, peer, key);
        return v == null ? Double.NaN : quantile(sorted(v), 0.5);
    }

    static String sig(double x) {
        if (Double.isNaN(x)) {
            return "n/a";
        }
        double a = Math.abs(x);
        if (a >= 100) {
            return String.format(Locale.ROOT, "%.0f", x);
        }
        if (a >= 10) {
            return String.format(Locale.ROOT, "%.1f", x);
        }
        if (a >= 1) {
            return String.format(Locale.ROOT, "%.2f", x);
        }
        return String.format(Locale.ROOT, "%.3f", x);
    }

    /** "median ±spread%" of the samples, times scale. */
    static String cell(String section, String peer, String key, double scale) {
        if (failures.containsKey(id(section, peer))) {
            return "failed";
        }
        List<Double> v = samples(section, peer, key);
        if (v == null) {
            return "n/a";
        }
        double[] s = sorted(v);
        double m = quantile(s, 0.5);
        double spread = m == 0 ? 0 : (quantile(s, 0.75) - quantile(s, 0.25)) / 2 / m * 100;
        return sig(m * scale) + " ±" + String.format(Locale.ROOT, "%.0f", spread) + "%";
    }

    static String ratio(double a, double b) {
        return Double.isNaN(a) || Double.isNaN(b) || b == 0 ? "n/a" : String.format(Locale.ROOT, "%.2f", a / b);
    }

    static final StringBuilder report = new StringBuilder();

    static void line(String text) {
        report.append(text).append('\n');
    }

    static void table(List<String> header, List<List<String>> rows) {
        line("| " + String.join(" | ", header) + " |");
        StringBuilder rule = new StringBuilder("|");
        for (int i = 0; i < header.size(); i++) {
            rule.append(i == 0 ? "---|" : "---:|");
        }
        line(rule.toString());
        for (List<String> row : rows) {
            line("| " + String.join(" | ", row) + " |");
        }
        line("");
    }

    static String firstLine(List<String> command) {
        try {
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            p.waitFor();
            String[] lines = out.strip().split("\n");
            return lines.length == 0 ? "?" : lines[0].strip();
        } catch (Exception e) {
            return "?";
        }
    }

    static String cpuModel() {
        try {
            for (String l : Files.readAllLines(Path.of("/proc/cpuinfo"))) {
                if (l.startsWith("model name")) {
                    return l.substring(l.indexOf(':') + 1).strip();
                }
            }
        } catch (IOException e) {
            // reported as unknown
        }
        return "unknown";
    }

    // ---- targets ----

    record Target(String what, String measured, String goal, Boolean met) {}

    static final List<Target> targets = new ArrayList<>();

    static void target(String what, double value, String goal, boolean atLeast, double bound) {
        Boolean met = Double.isNaN(value) ? null : (atLeast ? value >= bound : value <= bound);
        // Three places, so that a ratio just past its bound does not print as the bound.
        targets.add(new Target(what, Double.isNaN(value) ? "n/a" : String.format(Locale.ROOT, "%.3f", value), goal, met));
    }

    public static void main(String[] argv) throws Exception {
        Path out = Path.of(prop("bench.out"));
        Path work = Path.of(prop("bench.work"));
        Files.createDirectories(work);
        raw = new PrintWriter(Files.newBufferedWriter(work.resolve("raw.txt")));
        String bin = prop("bench.bin");
        String java = prop("bench.java");
        String cp = prop("bench.cp");
        String ffmCp = prop("bench.ffm.cp", "");
        String libostrel = prop("bench.libostrel");
        String wineBin = prop("bench.wine.bin", "");
        int forks = quick ? 1 : Integer.parseInt(prop("bench.forks", "3"));
        String deviceOrPipe = prop("bench.target", "pipe");
        Map<String, String> none = Map.of();

        long[] sizes = quick ? new long[] {1, 65536, 1048576} : new long[] {1, 16, 256, 4096, 65536, 262144, 1048576};
        String sizeList = String.join(",", Arrays.stream(sizes).mapToObj(Long::toString).toList());
        int[] scales = quick ? new int[] {1, 8} : new int[] {1, 8, 64, 256};
        long growthSmall = 10_000, growthLarge = quick ? 100_000 : 1_000_000;

        List<Case> cases = new ArrayList<>();
        // 1. the cost of one call
        List<String> perCall = concat(List.of("--workload", "percall"), timing(1000, 5, 200));
        cases.add(new Case("percall", "pipe.Pipe (JNI)", javaFork(java, cp, !ffmCp.isEmpty(), concat(perCall, List.of("--peer", "pipe"))), none));
        cases.add(new Case("percall", "JNA interface", javaFork(java, cp, !ffmCp.isEmpty(), concat(perCall, List.of("--peer", "jna-iface"))), none));
        cases.add(new Case("percall", "JNA direct", javaFork(java, cp, !ffmCp.isEmpty(), concat(perCall, List.of("--peer", "jna-direct"))), none));
        if (!ffmCp.isEmpty()) {
            cases.add(new Case("percall", "FFM", javaFork(java, cp + ":" + ffmCp, true, concat(perCall, List.of("--peer", "ffm"))), none));
        }
        cases.add(new Case("percall", "C++ on the layer", concat(List.of(bin + "/layer_bench"), perCall), none));
        cases.add(new Case("percall", "libostrel, no VM", concat(List.of(bin + "/jni_bench", "--library", libostrel), perCall), none));

        // 2. throughput, 3. latency, 4. scale: the same four peers, and the library without a VM;
        // throughput and latency also through the Java API
        String[][] streamers = {
            {"pipe.Pipe", "java:pipe"}, {"NIO Unix channel", "java:nio"}, {"C++ on the layer", bin + "/layer_bench"},
            {"C++ bare socket", bin + "/socket_bench"}, {"libostrel, no VM", bin + "/jni_bench"},
            {"API channel", "java:api-channel"}, {"API streams", "java:api-streams"},
        };
        for (String[] s : streamers) {
            List<String> t = concat(List.of("--workload", "throughput", "--sizes", sizeList), timing(300, 5, 200));
            cases.add(new Case("throughput", s[0], streamCommand(s[1], java, cp, libostrel, t), none));
        }
        for (String[] s : streamers) {
            // Round trips wait on the scheduler's wake-ups, the noisiest figure here: more samples.
            List<String> t = concat(List.of("--workload", "latency"), timing(500, 10, 200));
            cases.add(new Case("latency", s[0], streamCommand(s[1], java, cp, libostrel, t), none));
        }
        for (int n : scales) {
            List<String> t = concat(List.of("--workload", "scale", "--pipes", Integer.toString(n), "--size", "65536"),
                    timing(500, 5, 200));
            for (int i = 0; i < 4; i++) {
                String[] s = streamers[i];
                // The JVM sizes its own heap here, as for a user who sets none: a fixed 256 MiB
                // fills every few milliseconds at this rate, and then the collector's pauses,
                // not the calls, set the pace. The fixed heap runs beside it.
                List<String> command = s[1].startsWith("java:")
                        ? javaFork(java, cp, false, List.of(), concat(List.of("--peer", s[1].substring(5)), t))
                        : streamCommand(s[1], java, cp, libostrel, t);
                cases.add(new Case("scale-" + n, s[0], command, none));
            }
            cases.add(new Case("scale-" + n, SCALE_FIXED_HEAP,
                    javaFork(java, cp, false, FIXED_HEAP, concat(List.of("--peer", "pipe"), t)), none));
        }
        // 5. no growth
        for (String[] s : new String[][] {streamers[0], streamers[1], streamers[4], streamers[2]}) {
            List<String> t = List.of("--workload", "growth", "--target", deviceOrPipe, "--small", Long.toString(growthSmall),
                    "--large", Long.toString(growthLarge));
            cases.add(new Case("growth", s[0], streamCommand(s[1], java, cp, libostrel, t), none));
        }
        // 7. a small message read with a large count
        long[] readCounts = quick ? new long[] {64, 16 << 20} : new long[] {64, 65536, 1 << 20, 16 << 20};
        String countList = String.join(",", Arrays.stream(readCounts).mapToObj(Long::toString).toList());
        for (String[] s : new String[][] {streamers[0], streamers[4], streamers[2]}) {
            List<String> t = concat(List.of("--workload", "readsize", "--counts", countList), timing(500, 5, 200));
            cases.add(new Case("readsize", s[0], streamCommand(s[1], java, cp, libostrel, t), none));
        }
        // 8. connections: connect, a 1-byte round trip, close
        for (String[] s : new String[][] {{"API", "java:api"}, streamers[0], streamers[1]}) {
            List<String> t = concat(List.of("--workload", "connect"), timing(500, 5, 200));
            cases.add(new Case("connect", s[0], streamCommand(s[1], java, cp, libostrel, t), none));
        }
        // 6. under Wine
        if (!wineBin.isEmpty()) {
            Map<String, String> wineEnv = Map.of("WINEPREFIX", prop("bench.wine.prefix"), "WINEDEBUG", "-all",
                    "WINEDLLOVERRIDES", "mscoree,mshtml=");
            String wine = prop("bench.wine");
            List<String> t = concat(List.of("--workload", "throughput", "--sizes", sizeList), timing(300, 5, 200));
            cases.add(new Case("wine", "ostrel.dll", concat(List.of(wine, wineBin + "/jni_bench.exe", "--library",
                    wineBin + "/ostrel.dll"), t), wineEnv));
            cases.add(new Case("wine", "C++ on Wine's kernel32", concat(List.of(wine, wineBin + "/layer_bench.exe"), t), wineEnv));
        }

        // 9. the loader: fresh JVMs, each loading the library once
        cases.add(new Case("loader", "pipe.Pipe", List.of(java, "-cp", cp, "bench.LoaderFork", "--java", java,
                "--class-path", cp, "--library-dir", prop("bench.libpath"), "--work", work.resolve("loader").toString(),
                "--runs", quick ? "2" : "10"), none));

        // -Dbench.only=percall,throughput,...: just these workloads (scale covers every scale-N).
        String only = prop("bench.only", "");
        if (!only.isEmpty()) {
            List<String> wanted = List.of(only.split(","));
            cases.removeIf(c -> wanted.stream().noneMatch(w -> c.section().equals(w) || c.section().startsWith(w + "-")));
        }

        long started = System.nanoTime();
        List<String> sections = new ArrayList<>();
        for (Case c : cases) {
            if (!sections.contains(c.section())) {
                sections.add(c.section());
            }
        }
        for (String section : sections) {
            System.out.println("== " + section);
            int sectionForks = section.equals("growth") ? 1 : section.equals("latency") && !quick ? forks + 2 : forks;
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

        writeReport(out, work, sizes, scales, readCounts, growthSmall, growthLarge, forks, minutes, java,
                !wineBin.isEmpty(), !ffmCp.isEmpty());
        if (!failures.isEmpty()) {
            System.out.println("Peers that failed to run:");
            failures.forEach((k, v) -> System.out.println("  " + k + ": " + v));
            System.exit(1);
        }
    }

    static List<String> streamCommand(String how, String java, String cp, String libostrel, List<String> args) {
        if (how.startsWith("java:")) {
            return javaFork(java, cp, false, concat(List.of("--peer", how.substring(5)), args));
        }
        if (how.endsWith("/jni_bench")) {
            return concat(List.of(how, "--library", libostrel), args);
        }
        return concat(List.of(how), args);
    }

    static void writeReport(Path out, Path work, long[] sizes, int[] scales, long[] readCounts, long small, long large,
            int forks, double minutes, String java, boolean wine, boolean ffm) throws Exception {
        double mib = 1.0 / (1024 * 1024);
        line("# ostrel benchmarks");
        line("");
        line("- date: " + ZonedDateTime.now(ZoneOffset.UTC).format(DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm 'UTC'")));
        line("- machine: " + cpuModel() + ", " + Runtime.getRuntime().availableProcessors() + " cores, Linux "
                + System.getProperty("os.version"));
        line("- JDK of every Java peer: " + firstLine(List.of(java, "-version")) + " (" + java + ")");
        line("- command: `" + prop("bench.command") + "`" + (quick ? " (a smoke run: its figures are not to be quoted)" : ""));
        line("- " + forks + " forks per peer (" + (quick ? forks : forks + 2) + " for round trips, 1 for growth), interleaved; " + String.format(Locale.ROOT, "%.1f", minutes)
                + " minutes. Each figure: the median of every measured interval of every fork, ± half the"
                + " interquartile range as a share of the median. Ratios are of medians from this run.");
        line("");

        line("## 1. Cost of one call (ns per call; pair16 = a 16-byte WriteFile and ReadFile on /dev/zero)");
        line("");
        List<String> callPeers = new ArrayList<>(List.of("pipe.Pipe (JNI)", "JNA interface", "JNA direct"));
        if (ffm) {
            callPeers.add("FFM");
        }
        callPeers.addAll(List.of("C++ on the layer", "libostrel, no VM"));
        List<String> header = new ArrayList<>(List.of("call"));
        header.addAll(callPeers);
        header.addAll(List.of("pipe.Pipe / JNA interface", "pipe.Pipe / JNA direct", "pipe.Pipe / FFM"));
        List<List<String>> rows = new ArrayList<>();
        for (String op : new String[] {"getlasterror", "pair16"}) {
            List<String> row = new ArrayList<>(List.of(op.equals("getlasterror") ? "GetLastError" : "WriteFile+ReadFile 16 B"));
            for (String p : callPeers) {
                row.add(cell("percall", p, "percall/" + op, 1));
            }
            double jni = median("percall", "pipe.Pipe (JNI)", "percall/" + op);
            row.add(ratio(jni, median("percall", "JNA interface", "percall/" + op)));
            row.add(ratio(jni, median("percall", "JNA direct", "percall/" + op)));
            row.add(ratio(jni, median("percall", "FFM", "percall/" + op)));
            rows.add(row);
        }
        table(header, rows);
        double passThrough = median("percall", "pipe.Pipe (JNI)", "percall/getlasterror")
                / median("percall", "JNA interface", "percall/getlasterror");
        target("pass-through GetLastError: pipe.Pipe / JNA interface mapping", passThrough, "<= 0.20", false, 0.20);
        target("16-byte WriteFile+ReadFile pair: pipe.Pipe / FFM", median("percall", "pipe.Pipe (JNI)", "percall/pair16")
                / median("percall", "FFM", "percall/pair16"), "<= 1.50", false, 1.50);

        line("## 2. Throughput, one server thread reading and one client thread writing (MiB/s)");
        line("");
        String[] streamPeers = {"pipe.Pipe", "NIO Unix channel", "C++ on the layer", "C++ bare socket", "libostrel, no VM",
            "API channel", "API streams"};
        header = new ArrayList<>(List.of("message"));
        header.addAll(List.of(streamPeers));
        header.addAll(List.of("pipe.Pipe / C++ on the layer", "pipe.Pipe / NIO", "pipe.Pipe / bare socket", "C++ on the layer / bare socket",
                "libostrel, no VM / C++ on the layer", "API channel / pipe.Pipe", "API streams / pipe.Pipe"));
        rows = new ArrayList<>();
        StringBuilder plotData = new StringBuilder("size");
        for (String p : streamPeers) {
            plotData.append(" \"").append(p).append('"');
        }
        plotData.append(" \"ostrel.dll (Wine)\" \"C++ on Wine's kernel32\"\n");
        for (long size : sizes) {
            String key = "throughput/" + size;
            List<String> row = new ArrayList<>(List.of(sizeName(size)));
            plotData.append(size);
            for (String p : streamPeers) {
                row.add(cell("throughput", p, key, mib));
                plotData.append(' ').append(plotValue(median("throughput", p, key) * mib));
            }
            plotData.append(' ').append(plotValue(median("wine", "ostrel.dll", key) * mib));
            plotData.append(' ').append(plotValue(median("wine", "C++ on Wine's kernel32", key) * mib)).append('\n');
            double pipe = median("throughput", "pipe.Pipe", key);
            double layer = median("throughput", "C++ on the layer", key);
            double socket = median("throughput", "C++ bare socket", key);
            row.add(ratio(pipe, layer));
            row.add(ratio(pipe, median("throughput", "NIO Unix channel", key)));
            row.add(ratio(pipe, socket));
            row.add(ratio(layer, socket));
            row.add(ratio(median("throughput", "libostrel, no VM", key), layer));
            row.add(ratio(median("throughput", "API channel", key), pipe));
            row.add(ratio(median("throughput", "API streams", key), pipe));
            rows.add(row);
        }
        table(header, rows);
        line("![throughput against message size](throughput.png)");
        line("");
        String k64 = "throughput/65536";
        target("64 KiB throughput: pipe.Pipe / C++ on the layer",
                median("throughput", "pipe.Pipe", k64) / median("throughput", "C++ on the layer", k64), ">= 0.80", true, 0.80);
        target("64 KiB throughput: pipe.Pipe / NIO Unix channel",
                median("throughput", "pipe.Pipe", k64) / median("throughput", "NIO Unix channel", k64), ">= 1.00", true, 1.00);
        target("64 KiB throughput: API channel / pipe.Pipe",
                median("throughput", "API channel", k64) / median("throughput", "pipe.Pipe", k64), ">= 0.90", true, 0.90);

        line("## 3. Round trip of a 1-byte ping-pong (µs)");
        line("");
        header = new ArrayList<>(List.of("round trip"));
        header.addAll(List.of(streamPeers));
        header.addAll(List.of("pipe.Pipe / C++ on the layer", "pipe.Pipe / NIO", "C++ on the layer / bare socket",
                "libostrel, no VM / C++ on the layer", "API channel / pipe.Pipe", "API streams / pipe.Pipe"));
        List<String> row = new ArrayList<>(List.of("1 byte"));
        for (String p : streamPeers) {
            row.add(cell("latency", p, "latency/1", 1e-3));
        }
        double pipeRt = median("latency", "pipe.Pipe", "latency/1");
        double layerRt = median("latency", "C++ on the layer", "latency/1");
        row.add(ratio(pipeRt, layerRt));
        row.add(ratio(pipeRt, median("latency", "NIO Unix channel", "latency/1")));
        row.add(ratio(layerRt, median("latency", "C++ bare socket", "latency/1")));
        row.add(ratio(median("latency", "libostrel, no VM", "latency/1"), layerRt));
        row.add(ratio(median("latency", "API channel", "latency/1"), pipeRt));
        row.add(ratio(median("latency", "API streams", "latency/1"), pipeRt));
        table(header, List.of(row));
        target("1-byte round trip: pipe.Pipe / C++ on the layer", pipeRt / layerRt, "<= 1.30", false, 1.30);
        target("1-byte round trip: API channel / pipe.Pipe", median("latency", "API channel", "latency/1") / pipeRt,
                "<= 1.10", false, 1.10);

        line("## 4. Scale: pipes at once, 64 KiB messages (aggregate MiB/s; peak memory VmHWM in MiB)");
        line("");
        header = new ArrayList<>(List.of("pipes"));
        for (int i = 0; i < 4; i++) {
            header.add(streamPeers[i] + " MiB/s");
        }
        for (int i = 0; i < 4; i++) {
            header.add(streamPeers[i] + " VmHWM");
        }
        header.add("pipe.Pipe / C++ on the layer");
        header.add(SCALE_FIXED_HEAP + " MiB/s");
        header.add(SCALE_FIXED_HEAP + " VmHWM");
        header.add(SCALE_FIXED_HEAP + " / C++ on the layer");
        rows = new ArrayList<>();
        for (int n : scales) {
            row = new ArrayList<>(List.of(Integer.toString(n)));
            for (int i = 0; i < 4; i++) {
                row.add(cell("scale-" + n, streamPeers[i], "scale/" + n, mib));
            }
            for (int i = 0; i < 4; i++) {
                row.add(sig(median("scale-" + n, streamPeers[i], "scale-hwm/" + n) / 1024));
            }
            double layerRate = median("scale-" + n, "C++ on the layer", "scale/" + n);
            row.add(ratio(median("scale-" + n, "pipe.Pipe", "scale/" + n), layerRate));
            row.add(cell("scale-" + n, SCALE_FIXED_HEAP, "scale/" + n, mib));
            row.add(sig(median("scale-" + n, SCALE_FIXED_HEAP, "scale-hwm/" + n) / 1024));
            row.add(ratio(median("scale-" + n, SCALE_FIXED_HEAP, "scale/" + n), layerRate));
            rows.add(row);
        }
        table(header, rows);
        line("The Java peers size their own heap here, as a JVM does when given none; the last columns are pipe.Pipe"
                + " with the fixed 256 MiB heap of the other sections, whose collector then sets the pace.");
        line("");
        for (int n : new int[] {64, 256}) {
            if (Arrays.stream(scales).anyMatch(m -> m == n)) {
                target(n + " pipes, 64 KiB messages: pipe.Pipe / C++ on the layer, aggregate",
                        median("scale-" + n, "pipe.Pipe", "scale/" + n) / median("scale-" + n, "C++ on the layer", "scale/" + n),
                        n == 64 ? ">= 0.60" : ">= 0.55", true, n == 64 ? 0.60 : 0.55);
            }
        }

        line("## 5. No growth: resident memory (VmRSS, KiB) during repeated 16-byte WriteFile and ReadFile pairs on "
                + (prop("bench.target", "pipe").equals("pipe") ? "one named pipe" : "/dev/zero"));
        line("");
        header = List.of("peer", "after " + small, "after " + large, "difference", "verdict");
        rows = new ArrayList<>();
        for (String p : new String[] {"pipe.Pipe", "NIO Unix channel", "libostrel, no VM", "C++ on the layer"}) {
            double a = median("growth", p, "growth-rss/" + small);
            double b = median("growth", p, "growth-rss/" + large);
            String verdict = Double.isNaN(a) || Double.isNaN(b) ? "n/a"
                    : (b - a <= growthTolerance(p, a) ? "no growth" : "GROWS");
            if (p.startsWith("NIO")) {
                verdict += " (no ostrel code: the JVM's own)";
            }
            rows.add(List.of(p, sig(a), sig(b), Double.isNaN(a) || Double.isNaN(b) ? "n/a" : String.format(Locale.ROOT, "%+.0f", b - a), verdict));
        }
        table(header, rows);
        line("A native peer passes with no more than 64 KiB more (the allocator's own caches); the JVM with no more than"
                + " 1% of its resident size (its 64 MiB heap is touched in full at start, but compiled code and metadata still"
                + " settle; NIO shows the JVM's own share).");
        line("");

        if (wine) {
            line("## 6. Under Wine: the same throughput through ostrel.dll and through Wine's kernel32 directly (MiB/s)");
            line("");
            line("Wine is not Windows: this shows what the DLL adds over the calls it makes, not Windows' speed."
                    + " ostrel.dll is driven by a C++ program with a JNIEnv of its own (no Windows JVM here).");
            line("");
            header = List.of("message", "ostrel.dll", "C++ on Wine's kernel32", "ostrel.dll / kernel32");
            rows = new ArrayList<>();
            for (long size : sizes) {
                String key = "throughput/" + size;
                rows.add(List.of(sizeName(size), cell("wine", "ostrel.dll", key, mib), cell("wine", "C++ on Wine's kernel32", key, mib),
                        ratio(median("wine", "ostrel.dll", key), median("wine", "C++ on Wine's kernel32", key))));
            }
            table(header, rows);
        }

        line("## 7. A 16-byte message read with a larger count (ns per 16-byte WriteFile and ReadFile pair on one named pipe)");
        line("");
        String[] readPeers = {"pipe.Pipe", "libostrel, no VM", "C++ on the layer"};
        header = new ArrayList<>(List.of("bytesToRead"));
        header.addAll(List.of(readPeers));
        header.addAll(List.of("pipe.Pipe / pipe.Pipe at 64", "libostrel, no VM / itself at 64"));
        rows = new ArrayList<>();
        long smallest = readCounts[0];
        for (long count : readCounts) {
            String key = "readsize/" + count;
            row = new ArrayList<>(List.of(sizeName(count)));
            for (String p : readPeers) {
                row.add(cell("readsize", p, key, 1));
            }
            row.add(ratio(median("readsize", "pipe.Pipe", key), median("readsize", "pipe.Pipe", "readsize/" + smallest)));
            row.add(ratio(median("readsize", "libostrel, no VM", key),
                    median("readsize", "libostrel, no VM", "readsize/" + smallest)));
            rows.add(row);
        }
        table(header, rows);
        line("C++ on the layer reads into a buffer it keeps: what the count costs the layer's ReadFile alone.");
        line("");
        double readAt64 = median("readsize", "pipe.Pipe", "readsize/64");
        target("16-byte message, bytesToRead 16 MiB: pipe.Pipe / the same at 64",
                median("readsize", "pipe.Pipe", "readsize/" + (16 << 20)) / readAt64, "<= 10", false, 10);
        target("16-byte message, bytesToRead 1 MiB: pipe.Pipe / the same at 64",
                median("readsize", "pipe.Pipe", "readsize/" + (1 << 20)) / readAt64, "<= 4", false, 4);

        line("## 8. Connections per second: connect, a 1-byte round trip, close (one client thread, one server thread)");
        line("");
        String[] connectPeers = {"API", "pipe.Pipe", "NIO Unix channel"};
        header = new ArrayList<>(List.of("connections"));
        header.addAll(List.of(connectPeers));
        header.addAll(List.of("API / pipe.Pipe", "API / NIO", "pipe.Pipe / NIO"));
        row = new ArrayList<>(List.of("per second"));
        for (String p : connectPeers) {
            row.add(cell("connect", p, "connect/rate", 1));
        }
        double apiRate = median("connect", "API", "connect/rate");
        double pipeRate = median("connect", "pipe.Pipe", "connect/rate");
        double nioRate = median("connect", "NIO Unix channel", "connect/rate");
        row.add(ratio(apiRate, pipeRate));
        row.add(ratio(apiRate, nioRate));
        row.add(ratio(pipeRate, nioRate));
        table(header, List.of(row));
        line("The API: PipeServer.accept and PipeConnection.connect with the default options (a spare instance listens while"
                + " a client is served; a closed connection's instance is disconnected and served again). pipe.Pipe serves one"
                + " instance again and again (ConnectNamedPipe, the answer, DisconnectNamedPipe once the client has closed);"
                + " its client waits with WaitNamedPipe when it finds the instance busy.");
        line("");
        LoaderFork.report();

        line("## Targets");
        line("");
        rows = new ArrayList<>();
        for (Target t : targets) {
            rows.add(List.of(t.what(), t.measured(), t.goal(), t.met() == null ? "not measured" : (t.met() ? "met" : "NOT met")));
        }
        table(List.of("target", "measured", "goal", ""), rows);

        line("Where the time goes, and why the targets above that are missed are missed: [PROFILE.md](PROFILE.md).");
        line("");

        if (!failures.isEmpty()) {
            line("## Peers that failed to run");
            line("");
            failures.forEach((k, v) -> line("- " + k + ": " + v.replace('\n', ' ')));
            line("");
        }

        System.out.println();
        System.out.print(report);
        Files.writeString(out.resolve("RESULTS.md"), report.toString());
        Files.writeString(work.resolve("throughput.dat"), plotData.toString());
        plot(out, work, sizes, streamPeers.length + 2);
    }

    static double growthTolerance(String peer, double rssKb) {
        return peer.equals("pipe.Pipe") || peer.startsWith("NIO") ? rssKb * 0.01 : 64;
    }

    static String plotValue(double v) {
        return Double.isNaN(v) ? "?" : String.format(Locale.ROOT, "%.4f", v);
    }

    static String sizeName(long size) {
        if (size >= 1 << 20 && size % (1 << 20) == 0) {
            return (size >> 20) + " MiB";
        }
        if (size >= 1024 && size % 1024 == 0) {
            return (size >> 10) + " KiB";
        }
        return size + " B";
    }

    /** Plots the columns of throughput.dat after the size: `series` of them. */
    static void plot(Path out, Path work, long[] sizes, int series) throws Exception {
        List<String> tics = new ArrayList<>();
        for (long size : sizes) {
            tics.add("\"" + sizeName(size) + "\" " + size);
        }
        String script = String.join("\n",
                "set terminal pngcairo size 1000,640 noenhanced",
                "set output '" + out.resolve("throughput.png") + "'",
                "set title 'Throughput against message size (one writer, one reader)'",
                "set xlabel 'message size (bytes)'",
                "set ylabel 'MiB/s'",
                "set logscale xy 2",
                "set xtics (" + String.join(", ", tics) + ")",
                "set grid",
                "set key left top",
                "set datafile missing '?'",
                "file = '" + work.resolve("throughput.dat") + "'",
                "plot for [i=2:" + (series + 1) + "] file using 1:i with linespoints title columnheader(i)",
                "");
        Path gp = work.resolve("throughput.gp");
        Files.writeString(gp, script);
        Process p = new ProcessBuilder("gnuplot", gp.toString()).inheritIO().start();
        if (p.waitFor() != 0) {
            System.out.println("gnuplot failed: no plot");
        }
    }
}

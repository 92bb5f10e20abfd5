package bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/** Writes RESULTS.md and the plot's data from the results of one run, one section per method. */
final class ReportWriter {
    private static final double MIB = 1.0 / (1024 * 1024);
    private static final List<Peer> STREAM_PEERS = List.of(Peer.PIPE, Peer.NIO, Peer.LAYER, Peer.SOCKET, Peer.LIBRARY,
            Peer.API_CHANNEL, Peer.API_STREAMS);
    /** The peers of the scale section: the first four of the streams'. */
    private static final List<Peer> SCALE_PEERS = STREAM_PEERS.subList(0, 4);

    private final Driver.Settings settings;
    private final Results results;
    private final Markdown md = new Markdown();

    ReportWriter(Driver.Settings settings, Results results) {
        this.settings = settings;
        this.results = results;
    }

    /** The whole report, and throughput.dat in work for the plot. */
    String write(Path work, double minutes) throws IOException {
        header(minutes);
        perCall();
        throughput(work);
        latency();
        scale();
        growth();
        if (settings.wine()) {
            wine();
        }
        readSize();
        connect();
        LoaderFork.report(md, results);
        goals();
        if (!results.failures().isEmpty()) {
            md.line("## Peers that failed to run");
            md.line("");
            results.failures().forEach((k, v) -> md.line("- " + k + ": " + v.replace('\n', ' ')));
            md.line("");
        }
        return md.toString();
    }

    /** The number of plotted series in throughput.dat. */
    static int plotSeries() {
        return STREAM_PEERS.size() + 2;
    }

    private List<String> labels(List<Peer> peers) {
        return peers.stream().map(Peer::label).toList();
    }

    private double median(String section, Peer peer, String key) {
        return results.median(section, peer, key);
    }

    private void header(double minutes) {
        boolean quick = settings.quick();
        int forks = settings.forks();
        md.line("# ostrel benchmarks");
        md.line("");
        md.line("- date: " + ZonedDateTime.now(ZoneOffset.UTC).format(DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm 'UTC'")));
        md.line("- machine: " + cpuModel() + ", " + Runtime.getRuntime().availableProcessors() + " cores, Linux "
                + System.getProperty("os.version"));
        md.line("- JDK of every Java peer: " + firstLine(List.of(settings.java(), "-version")) + " (" + settings.java() + ")");
        md.line("- command: `" + settings.command() + "`" + (quick ? " (a smoke run: its figures are not to be quoted)" : ""));
        md.line("- " + forks + " forks per peer (" + (quick ? forks : forks + 2) + " for round trips, 1 for growth), interleaved; "
                + String.format(Locale.ROOT, "%.1f", minutes)
                + " minutes. Each figure: the median of every measured interval of every fork, ± half the"
                + " interquartile range as a share of the median. Ratios are of medians from this run.");
        md.line("");
    }

    private void perCall() {
        md.line("## 1. Cost of one call (ns per call; pair16 = a 16-byte WriteFile and ReadFile on /dev/zero)");
        md.line("");
        List<Peer> callPeers = new ArrayList<>(List.of(Peer.PIPE_JNI, Peer.JNA_INTERFACE, Peer.JNA_DIRECT));
        if (settings.ffm()) {
            callPeers.add(Peer.FFM);
        }
        callPeers.addAll(List.of(Peer.LAYER, Peer.LIBRARY));
        List<String> header = new ArrayList<>(List.of("call"));
        header.addAll(labels(callPeers));
        header.addAll(List.of("pipe.Pipe / JNA interface", "pipe.Pipe / JNA direct", "pipe.Pipe / FFM"));
        List<List<String>> rows = new ArrayList<>();
        for (String op : new String[] {"getlasterror", "pair16"}) {
            String key = "percall/" + op;
            List<String> row = new ArrayList<>(List.of(op.equals("getlasterror") ? "GetLastError" : "WriteFile+ReadFile 16 B"));
            for (Peer p : callPeers) {
                row.add(results.cell("percall", p, key, 1));
            }
            double jni = median("percall", Peer.PIPE_JNI, key);
            row.add(Format.ratio(jni, median("percall", Peer.JNA_INTERFACE, key)));
            row.add(Format.ratio(jni, median("percall", Peer.JNA_DIRECT, key)));
            row.add(Format.ratio(jni, median("percall", Peer.FFM, key)));
            rows.add(row);
        }
        md.table(header, rows);
    }

    private void throughput(Path work) throws IOException {
        md.line("## 2. Throughput, one server thread reading and one client thread writing (MiB/s)");
        md.line("");
        List<String> header = new ArrayList<>(List.of("message"));
        header.addAll(labels(STREAM_PEERS));
        header.addAll(List.of("pipe.Pipe / C++ on the layer", "pipe.Pipe / NIO", "pipe.Pipe / bare socket",
                "C++ on the layer / bare socket", "libostrel, no VM / C++ on the layer", "API channel / pipe.Pipe",
                "API streams / pipe.Pipe"));
        List<List<String>> rows = new ArrayList<>();
        StringBuilder plotData = new StringBuilder("size");
        for (Peer p : STREAM_PEERS) {
            plotData.append(" \"").append(p.label()).append('"');
        }
        plotData.append(" \"").append(Peer.WINE_DLL.label()).append(" (Wine)\" \"").append(Peer.WINE_KERNEL32.label())
                .append("\"\n");
        for (long size : settings.sizes()) {
            String key = "throughput/" + size;
            List<String> row = new ArrayList<>(List.of(Format.size(size)));
            plotData.append(size);
            for (Peer p : STREAM_PEERS) {
                row.add(results.cell("throughput", p, key, MIB));
                plotData.append(' ').append(Format.plotValue(median("throughput", p, key) * MIB));
            }
            plotData.append(' ').append(Format.plotValue(median("wine", Peer.WINE_DLL, key) * MIB));
            plotData.append(' ').append(Format.plotValue(median("wine", Peer.WINE_KERNEL32, key) * MIB)).append('\n');
            double pipe = median("throughput", Peer.PIPE, key);
            double layer = median("throughput", Peer.LAYER, key);
            double socket = median("throughput", Peer.SOCKET, key);
            row.add(Format.ratio(pipe, layer));
            row.add(Format.ratio(pipe, median("throughput", Peer.NIO, key)));
            row.add(Format.ratio(pipe, socket));
            row.add(Format.ratio(layer, socket));
            row.add(Format.ratio(median("throughput", Peer.LIBRARY, key), layer));
            row.add(Format.ratio(median("throughput", Peer.API_CHANNEL, key), pipe));
            row.add(Format.ratio(median("throughput", Peer.API_STREAMS, key), pipe));
            rows.add(row);
        }
        md.table(header, rows);
        md.line("![throughput against message size](throughput.png)");
        md.line("");
        Files.writeString(work.resolve("throughput.dat"), plotData.toString());
    }

    private void latency() {
        String key = "latency/1";
        md.line("## 3. Round trip of a 1-byte ping-pong (µs)");
        md.line("");
        List<String> header = new ArrayList<>(List.of("round trip"));
        header.addAll(labels(STREAM_PEERS));
        header.addAll(List.of("pipe.Pipe / C++ on the layer", "pipe.Pipe / NIO", "C++ on the layer / bare socket",
                "libostrel, no VM / C++ on the layer", "API channel / pipe.Pipe", "API streams / pipe.Pipe"));
        List<String> row = new ArrayList<>(List.of("1 byte"));
        for (Peer p : STREAM_PEERS) {
            row.add(results.cell("latency", p, key, 1e-3));
        }
        double pipe = median("latency", Peer.PIPE, key);
        double layer = median("latency", Peer.LAYER, key);
        row.add(Format.ratio(pipe, layer));
        row.add(Format.ratio(pipe, median("latency", Peer.NIO, key)));
        row.add(Format.ratio(layer, median("latency", Peer.SOCKET, key)));
        row.add(Format.ratio(median("latency", Peer.LIBRARY, key), layer));
        row.add(Format.ratio(median("latency", Peer.API_CHANNEL, key), pipe));
        row.add(Format.ratio(median("latency", Peer.API_STREAMS, key), pipe));
        md.table(header, List.of(row));
    }

    private void scale() {
        md.line("## 4. Scale: pipes at once, 64 KiB messages (aggregate MiB/s; peak memory VmHWM in MiB)");
        md.line("");
        String fixed = Peer.PIPE_FIXED_HEAP.label();
        List<String> header = new ArrayList<>(List.of("pipes"));
        for (Peer p : SCALE_PEERS) {
            header.add(p.label() + " MiB/s");
        }
        for (Peer p : SCALE_PEERS) {
            header.add(p.label() + " VmHWM");
        }
        header.addAll(List.of("pipe.Pipe / C++ on the layer", fixed + " MiB/s", fixed + " VmHWM", fixed + " / C++ on the layer"));
        List<List<String>> rows = new ArrayList<>();
        for (int n : settings.scales()) {
            String section = "scale-" + n;
            String rate = "scale/" + n;
            String hwm = "scale-hwm/" + n;
            List<String> row = new ArrayList<>(List.of(Integer.toString(n)));
            for (Peer p : SCALE_PEERS) {
                row.add(results.cell(section, p, rate, MIB));
            }
            for (Peer p : SCALE_PEERS) {
                row.add(Format.sig(median(section, p, hwm) / 1024));
            }
            double layerRate = median(section, Peer.LAYER, rate);
            row.add(Format.ratio(median(section, Peer.PIPE, rate), layerRate));
            row.add(results.cell(section, Peer.PIPE_FIXED_HEAP, rate, MIB));
            row.add(Format.sig(median(section, Peer.PIPE_FIXED_HEAP, hwm) / 1024));
            row.add(Format.ratio(median(section, Peer.PIPE_FIXED_HEAP, rate), layerRate));
            rows.add(row);
        }
        md.table(header, rows);
        md.line("The Java peers size their own heap here, as a JVM does when given none; the last columns are pipe.Pipe"
                + " with the fixed 256 MiB heap of the other sections, whose collector then sets the pace.");
        md.line("");
    }

    private void growth() {
        long small = settings.growthSmall();
        long large = settings.growthLarge();
        md.line("## 5. No growth: resident memory (VmRSS, KiB) during repeated 16-byte WriteFile and ReadFile pairs on "
                + (settings.target().equals("pipe") ? "one named pipe" : "/dev/zero"));
        md.line("");
        List<String> header = List.of("peer", "after " + small, "after " + large, "difference", "verdict");
        List<List<String>> rows = new ArrayList<>();
        for (Peer p : List.of(Peer.PIPE, Peer.NIO, Peer.LIBRARY, Peer.LAYER)) {
            double a = median("growth", p, "growth-rss/" + small);
            double b = median("growth", p, "growth-rss/" + large);
            boolean measured = !Double.isNaN(a) && !Double.isNaN(b);
            String verdict = !measured ? "n/a" : (b - a <= growthTolerance(p, a) ? "no growth" : "GROWS");
            if (p == Peer.NIO) {
                verdict += " (no ostrel code: the JVM's own)";
            }
            rows.add(List.of(p.label(), Format.sig(a), Format.sig(b),
                    measured ? String.format(Locale.ROOT, "%+.0f", b - a) : "n/a", verdict));
        }
        md.table(header, rows);
        md.line("A native peer passes with no more than 64 KiB more (the allocator's own caches); the JVM with no more than"
                + " 1% of its resident size (its 64 MiB heap is touched in full at start, but compiled code and metadata still"
                + " settle; NIO shows the JVM's own share).");
        md.line("");
    }

    /** KiB of resident growth a peer may show: 1% for a JVM, the allocator's caches for native code. */
    private static double growthTolerance(Peer peer, double rssKb) {
        return peer == Peer.PIPE || peer == Peer.NIO ? rssKb * 0.01 : 64;
    }

    private void wine() {
        md.line("## 6. Under Wine: the same throughput through ostrel.dll and through Wine's kernel32 directly (MiB/s)");
        md.line("");
        md.line("Wine is not Windows: this shows what the DLL adds over the calls it makes, not Windows' speed."
                + " ostrel.dll is driven by a C++ program with a JNIEnv of its own (no Windows JVM here).");
        md.line("");
        List<String> header = List.of("message", Peer.WINE_DLL.label(), Peer.WINE_KERNEL32.label(), "ostrel.dll / kernel32");
        List<List<String>> rows = new ArrayList<>();
        for (long size : settings.sizes()) {
            String key = "throughput/" + size;
            rows.add(List.of(Format.size(size), results.cell("wine", Peer.WINE_DLL, key, MIB),
                    results.cell("wine", Peer.WINE_KERNEL32, key, MIB),
                    Format.ratio(median("wine", Peer.WINE_DLL, key), median("wine", Peer.WINE_KERNEL32, key))));
        }
        md.table(header, rows);
    }

    private void readSize() {
        md.line("## 7. A 16-byte message read with a larger count (ns per 16-byte WriteFile and ReadFile pair on one named pipe)");
        md.line("");
        List<Peer> readPeers = List.of(Peer.PIPE, Peer.LIBRARY, Peer.LAYER);
        List<String> header = new ArrayList<>(List.of("bytesToRead"));
        header.addAll(labels(readPeers));
        header.addAll(List.of("pipe.Pipe / pipe.Pipe at 64", "libostrel, no VM / itself at 64"));
        List<List<String>> rows = new ArrayList<>();
        String smallest = "readsize/" + settings.readCounts()[0];
        for (long count : settings.readCounts()) {
            String key = "readsize/" + count;
            List<String> row = new ArrayList<>(List.of(Format.size(count)));
            for (Peer p : readPeers) {
                row.add(results.cell("readsize", p, key, 1));
            }
            row.add(Format.ratio(median("readsize", Peer.PIPE, key), median("readsize", Peer.PIPE, smallest)));
            row.add(Format.ratio(median("readsize", Peer.LIBRARY, key), median("readsize", Peer.LIBRARY, smallest)));
            rows.add(row);
        }
        md.table(header, rows);
        md.line("C++ on the layer reads into a buffer it keeps: what the count costs the layer's ReadFile alone.");
        md.line("");
    }

    private void connect() {
        String key = "connect/rate";
        md.line("## 8. Connections per second: connect, a 1-byte round trip, close (one client thread, one server thread)");
        md.line("");
        List<Peer> connectPeers = List.of(Peer.API, Peer.PIPE, Peer.NIO);
        List<String> header = new ArrayList<>(List.of("connections"));
        header.addAll(labels(connectPeers));
        header.addAll(List.of("API / pipe.Pipe", "API / NIO", "pipe.Pipe / NIO"));
        List<String> row = new ArrayList<>(List.of("per second"));
        for (Peer p : connectPeers) {
            row.add(results.cell("connect", p, key, 1));
        }
        double api = median("connect", Peer.API, key);
        double pipe = median("connect", Peer.PIPE, key);
        double nio = median("connect", Peer.NIO, key);
        row.add(Format.ratio(api, pipe));
        row.add(Format.ratio(api, nio));
        row.add(Format.ratio(pipe, nio));
        md.table(header, List.of(row));
        md.line("The API: PipeServer.accept and PipeConnection.connect with the default options (a spare instance listens while"
                + " a client is served; a closed connection's instance is disconnected and served again). pipe.Pipe serves one"
                + " instance again and again (ConnectNamedPipe, the answer, DisconnectNamedPipe once the client has closed);"
                + " its client waits with WaitNamedPipe when it finds the instance busy.");
        md.line("");
    }

    private void goals() {
        md.line("## Targets");
        md.line("");
        List<List<String>> rows = new ArrayList<>();
        for (Goals.Goal g : Goals.TABLE) {
            String section = g.measured().section();
            // A scale the run left out (a smoke run's) has no row, not a "not measured" one.
            if (section.startsWith("scale-")
                    && Arrays.stream(settings.scales()).noneMatch(n -> section.equals("scale-" + n))) {
                continue;
            }
            double value = results.median(g.measured()) / results.median(g.base());
            String met = Double.isNaN(value) ? "not measured"
                    : (g.atLeast() ? value >= g.bound() : value <= g.bound()) ? "met" : "NOT met";
            // Three places, so that a ratio just past its bound does not print as the bound.
            String measured = Double.isNaN(value) ? "n/a" : String.format(Locale.ROOT, "%.3f", value);
            rows.add(List.of(g.what(), measured, g.goal(), met));
        }
        md.table(List.of("target", "measured", "goal", ""), rows);
        md.line("Where the time goes, and why the targets above that are missed are missed: [PROFILE.md](PROFILE.md).");
        md.line("");
    }

    private static String firstLine(List<String> command) {
        try {
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes(), java.nio.charset.StandardCharsets.UTF_8);
            p.waitFor();
            String[] lines = out.strip().split("\n");
            return lines.length == 0 ? "?" : lines[0].strip();
        } catch (Exception e) {
            return "?";
        }
    }

    private static String cpuModel() {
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
}

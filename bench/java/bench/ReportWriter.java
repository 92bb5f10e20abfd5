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
    /** Section 10's echo: the API both ways, NIO both ways, the same calls without a VM and on the layer. */
    static final List<Peer> ECHO_PEERS = List.of(Peer.API_OVERLAPPED, Peer.API_OVERLAPPED_DIRECT, Peer.API_SYNC,
            Peer.NIO, Peer.NIO_DIRECT, Peer.LIBRARY_OVERLAPPED, Peer.LAYER_OVERLAPPED);
    /** Section 10's pipes at once. */
    static final int OVERLAPPED_PIPES = 64;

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
        overlapped(minutes);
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

    /** The section that starts with the line {@code heading} in a report, up to the next "## " line. */
    static String section(String report, String heading) {
        int start = report.startsWith(heading) ? 0 : report.indexOf("\n" + heading) + 1;
        if (start == 0 && !report.startsWith(heading)) {
            throw new IllegalArgumentException("no section " + heading.strip());
        }
        int end = report.indexOf("\n## ", start);
        return end < 0 ? report.substring(start) : report.substring(start, end + 1);
    }

    /**
     * The report with its section 10 replaced by {@code replacement}, or, where it has none, with
     * the replacement before its targets.
     */
    static String splice(String report, String replacement) {
        String heading = replacement.substring(0, replacement.indexOf(' ', 3) + 1); // "## 10. "
        if (report.startsWith(heading) || report.contains("\n" + heading)) {
            String old = section(report, heading);
            int at = report.indexOf(old);
            return report.substring(0, at) + replacement + report.substring(at + old.length());
        }
        int targets = report.indexOf("\n## Targets");
        if (targets < 0) {
            return report + replacement;
        }
        return report.substring(0, targets + 1) + replacement + report.substring(targets + 1);
    }

    /** "measured / base" for a goal: the figure alone when there is no base; NaN when not measured. */
    private double goalValue(Goals.Figure measured, Goals.Figure base) {
        if (measured == null) {
            return Double.NaN;
        }
        return base == null ? results.median(measured) : results.median(measured) / results.median(base);
    }

    /** Three places for a ratio, so that one just past its bound does not print as the bound. */
    private static String goalText(double value, boolean ratio) {
        return Double.isNaN(value) ? "n/a" : ratio ? String.format(Locale.ROOT, "%.3f", value) : Format.count(value);
    }

    private void overlapped(double minutes) {
        String echo = "overlapped-echo";
        String latency = "overlapped-latency";
        String connect = "overlapped-connect";
        String idle = "overlapped-idle";
        String scale = "overlapped-scale";
        String calls = "overlapped-calls";
        String wine = "overlapped-wine";
        md.line("## 10. The Java API on overlapped handles");
        md.line("");
        md.line("- measured: " + ZonedDateTime.now(ZoneOffset.UTC).format(DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm 'UTC'"))
                + " by `" + settings.command() + "`" + (settings.quick() ? " (a smoke run: its figures are not to be quoted)" : "")
                + "; Java peers on " + firstLine(List.of(settings.java(), "-version")) + "; load average "
                + settings.loadAtStart() + " at the start of the run, " + Driver.loadAverage() + " at its end ("
                + String.format(Locale.ROOT, "%.1f", minutes) + " minutes)");
        md.line("- PipeConnection, PipeServer: the Java API with `-Dostrel.overlapped=true`, so that it opens overlapped"
                + " handles whatever its default; \"synchronous handles\": the same with `-Dostrel.overlapped=false`."
                + " Medians of every interval of every fork, ± half the interquartile range; ratios of medians of this run.");
        md.line("");
        List<List<String>> goalRows = new ArrayList<>();
        for (Goals.Goal g : Goals.OVERLAPPED) {
            boolean ratio = g.base() != null;
            double value = goalValue(g.measured(), g.base());
            String met = Double.isNaN(value) ? "not measured"
                    : (g.atLeast() ? value >= g.bound() : value <= g.bound()) ? "met" : "NOT met";
            String synchronous = g.synchronous() == null ? "" : goalText(goalValue(g.synchronous(), g.base()), ratio);
            goalRows.add(List.of(g.what(), goalText(value, ratio), g.goal(), met, synchronous));
        }
        md.table(List.of("figure", "measured", "goal", "", "with synchronous handles"), goalRows);

        md.line("### 64 KiB echo: the client writes a message, the server reads all of it and writes it back (MiB/s each way)");
        md.line("");
        String echoKey = "echo/65536";
        List<String> header = new ArrayList<>(List.of("message"));
        header.addAll(labels(ECHO_PEERS));
        header.addAll(List.of("PipeConnection / NIO", "PipeConnection, direct / NIO, direct",
                "synchronous handles / NIO", "libostrel, no VM / C++ on the layer, both overlapped"));
        List<String> row = new ArrayList<>(List.of("64 KiB"));
        for (Peer p : ECHO_PEERS) {
            row.add(results.cell(echo, p, echoKey, MIB));
        }
        double nio = median(echo, Peer.NIO, echoKey);
        row.add(Format.ratio(median(echo, Peer.API_OVERLAPPED, echoKey), nio));
        row.add(Format.ratio(median(echo, Peer.API_OVERLAPPED_DIRECT, echoKey), median(echo, Peer.NIO_DIRECT, echoKey)));
        row.add(Format.ratio(median(echo, Peer.API_SYNC, echoKey), nio));
        row.add(Format.ratio(median(echo, Peer.LIBRARY_OVERLAPPED, echoKey), median(echo, Peer.LAYER_OVERLAPPED, echoKey)));
        md.table(header, List.of(row));
        md.line("Heap buffers over the caller's arrays, but for the direct columns (one direct buffer per end). The two"
                + " native peers make the overlapped calls themselves, each end with a completion port of its own: straight"
                + " on the layer, and through pipe.Overlapped's exports of libostrel.so with a JNIEnv of the program's own.");
        md.line("");

        md.line("### 1-byte round trip (µs)");
        md.line("");
        List<Peer> trips = List.of(Peer.API_OVERLAPPED, Peer.API_SYNC, Peer.NIO);
        header = new ArrayList<>(List.of("round trip"));
        header.addAll(labels(trips));
        header.addAll(List.of("PipeConnection / NIO", "synchronous handles / NIO"));
        row = new ArrayList<>(List.of("1 byte"));
        for (Peer p : trips) {
            row.add(results.cell(latency, p, "latency/1", 1e-3));
        }
        nio = median(latency, Peer.NIO, "latency/1");
        row.add(Format.ratio(median(latency, Peer.API_OVERLAPPED, "latency/1"), nio));
        row.add(Format.ratio(median(latency, Peer.API_SYNC, "latency/1"), nio));
        md.table(header, List.of(row));

        md.line("### Connections per second: connect, a 1-byte round trip, close");
        md.line("");
        List<Peer> connects = List.of(Peer.API_CONNECT_OVERLAPPED, Peer.API_CONNECT_SYNC, Peer.NIO, Peer.LAYER);
        header = new ArrayList<>(List.of("connections"));
        header.addAll(labels(connects));
        header.addAll(List.of("PipeServer and PipeConnection / NIO", "synchronous handles / NIO",
                "C++ on the layer / NIO"));
        row = new ArrayList<>(List.of("per second"));
        for (Peer p : connects) {
            row.add(results.cell(connect, p, "connect/rate", 1));
        }
        nio = median(connect, Peer.NIO, "connect/rate");
        row.add(Format.ratio(median(connect, Peer.API_CONNECT_OVERLAPPED, "connect/rate"), nio));
        row.add(Format.ratio(median(connect, Peer.API_CONNECT_SYNC, "connect/rate"), nio));
        row.add(Format.ratio(median(connect, Peer.LAYER, "connect/rate"), nio));
        md.table(header, List.of(row));

        int n = settings.idleConnections();
        md.line("### Threads of a JVM whose " + (n > 0 ? n : 1000) + " client connections each wait in a read on a virtual thread");
        md.line("");
        if (n == 0) {
            md.line("Not measured: the Java peers ran on a JDK without virtual threads (21 or later needed).");
            md.line("");
        } else {
            List<List<String>> rows = new ArrayList<>();
            for (Peer p : List.of(Peer.API_CONNECT_OVERLAPPED, Peer.API_CONNECT_SYNC)) {
                rows.add(List.of(p.label(), Format.count(median(idle, p, "idle-threads/0")),
                        Format.count(median(idle, p, "idle-threads/" + n)), Format.count(median(idle, p, "idle-os-threads/0")),
                        Format.count(median(idle, p, "idle-os-threads/" + n))));
            }
            md.table(List.of("peer", "platform threads before the first pipe", "platform threads, " + n + " idle",
                    "the process's threads before", "the process's threads, " + n + " idle"), rows);
            md.line("Platform threads: the JVM's live threads as ThreadMXBean counts them (virtual threads are not among"
                    + " them). The process's: the kernel's count (/proc/self/status), the VM's own threads and the layer's"
                    + " included. The server accepting the connections is in the same JVM.");
            md.line("");
        }

        md.line("### " + OVERLAPPED_PIPES + " pipes at once, 64 KiB messages (aggregate MiB/s; peak memory VmHWM in MiB)");
        md.line("");
        String rateKey = "scale/" + OVERLAPPED_PIPES;
        String hwmKey = "scale-hwm/" + OVERLAPPED_PIPES;
        double layer = median(scale, Peer.LAYER, rateKey);
        double nioHwm = median(scale, Peer.NIO, hwmKey);
        List<List<String>> rows = new ArrayList<>();
        for (Peer p : List.of(Peer.API_OVERLAPPED, Peer.API_SYNC, Peer.NIO, Peer.LAYER)) {
            double hwm = median(scale, p, hwmKey);
            rows.add(List.of(p.label(), results.cell(scale, p, rateKey, MIB), Format.sig(hwm / 1024),
                    Format.ratio(median(scale, p, rateKey), layer), Format.ratio(hwm, nioHwm)));
        }
        md.table(List.of("peer", "MiB/s", "VmHWM", "/ C++ on the layer", "VmHWM / NIO"), rows);
        md.line("The Java peers size their own heap, as in section 4.");
        md.line("");

        md.line("### The layer's calls: a 16-byte pair and a 64 KiB echo with a forked child that serves (µs per round trip)");
        md.line("");
        List<Peer> callPeers = List.of(Peer.CALLS_SYNC, Peer.CALLS_OVERLAPPED, Peer.CALLS_SKIP, Peer.CALLS_EPOLL);
        header = new ArrayList<>(List.of("workload"));
        header.addAll(labels(callPeers));
        header.addAll(List.of("overlapped / sync", "overlapped / epoll"));
        rows = new ArrayList<>();
        for (long size : new long[] {16, 65536}) {
            String key = "roundtrip/" + size;
            row = new ArrayList<>(List.of(size == 16 ? "16-byte pair" : "64 KiB echo"));
            for (Peer p : callPeers) {
                row.add(results.cell(calls, p, key, 1e-3));
            }
            double overlappedCalls = median(calls, Peer.CALLS_OVERLAPPED, key);
            row.add(Format.ratio(overlappedCalls, median(calls, Peer.CALLS_SYNC, key)));
            row.add(Format.ratio(overlappedCalls, median(calls, Peer.CALLS_EPOLL, key)));
            rows.add(row);
        }
        md.table(header, rows);
        md.line("`native/overlapped_bench.cpp`: the synchronous calls; overlapped calls with every completion from a port, and"
                + " with FILE_SKIP_COMPLETION_PORT_ON_SUCCESS; a C++ epoll loop on a bare socket pair. Each interval is a"
                + " round of its own, with a new child.");
        md.line("");

        md.line("### Under Wine: the overlapped 64 KiB echo through ostrel.dll and on Wine's kernel32 directly (MiB/s each way)");
        md.line("");
        if (!settings.wine()) {
            md.line("Not measured: the run left Wine out.");
            md.line("");
        } else {
            double dll = median(wine, Peer.WINE_DLL_OVERLAPPED, echoKey);
            double kernel32 = median(wine, Peer.WINE_KERNEL32_OVERLAPPED, echoKey);
            md.table(List.of("message", Peer.WINE_DLL_OVERLAPPED.label(), Peer.WINE_KERNEL32_OVERLAPPED.label(),
                    "ostrel.dll / kernel32"), List.of(List.of("64 KiB", results.cell(wine, Peer.WINE_DLL_OVERLAPPED, echoKey, MIB),
                    results.cell(wine, Peer.WINE_KERNEL32_OVERLAPPED, echoKey, MIB), Format.ratio(dll, kernel32))));
            md.line("The loop of the echo above, cross-built: jni_bench.exe calls ostrel.dll's pipe.Overlapped exports with"
                    + " a JNIEnv of its own and direct buffers over its memory; layer_bench.exe makes the same calls on"
                    + " Wine's kernel32.");
            md.line("");
        }
    }

    static String firstLine(List<String> command) {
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

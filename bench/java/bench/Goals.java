package bench;

import java.util.List;

/** The goals the report checks: each a ratio of two medians of one run and its bound. */
final class Goals {
    private Goals() {}

    /** One figure of one run: the median of {@code key}'s samples of {@code peer} in {@code section}. */
    record Figure(String section, Peer peer, String key) {}

    /**
     * {@code what}: measured / base (measured alone when base is null), which must be at least (or
     * at most) {@code bound}; {@code synchronous}, when not null, is the same figure with the API's
     * synchronous handles, shown beside it.
     */
    record Goal(String what, Figure measured, Figure base, boolean atLeast, double bound, String goal,
            Figure synchronous) {
        Goal(String what, Figure measured, Figure base, boolean atLeast, double bound, String goal) {
            this(what, measured, base, atLeast, bound, goal, null);
        }
    }

    private static Figure of(String section, Peer peer, String key) {
        return new Figure(section, peer, key);
    }

    private static final String K64 = "throughput/65536";

    /** In the order of the report's sections. */
    static final List<Goal> TABLE = List.of(
            new Goal("pass-through GetLastError: pipe.Pipe / JNA interface mapping",
                    of("percall", Peer.PIPE_JNI, "percall/getlasterror"),
                    of("percall", Peer.JNA_INTERFACE, "percall/getlasterror"), false, 0.20, "<= 0.20"),
            new Goal("16-byte WriteFile+ReadFile pair: pipe.Pipe / FFM",
                    of("percall", Peer.PIPE_JNI, "percall/pair16"), of("percall", Peer.FFM, "percall/pair16"),
                    false, 1.50, "<= 1.50"),
            new Goal("64 KiB throughput: pipe.Pipe / C++ on the layer",
                    of("throughput", Peer.PIPE, K64), of("throughput", Peer.LAYER, K64), true, 0.80, ">= 0.80"),
            new Goal("64 KiB throughput: pipe.Pipe / NIO Unix channel",
                    of("throughput", Peer.PIPE, K64), of("throughput", Peer.NIO, K64), true, 1.00, ">= 1.00"),
            new Goal("64 KiB throughput: API channel / pipe.Pipe",
                    of("throughput", Peer.API_CHANNEL, K64), of("throughput", Peer.PIPE, K64), true, 0.90, ">= 0.90"),
            new Goal("1-byte round trip: pipe.Pipe / C++ on the layer",
                    of("latency", Peer.PIPE, "latency/1"), of("latency", Peer.LAYER, "latency/1"), false, 1.30, "<= 1.30"),
            new Goal("1-byte round trip: API channel / pipe.Pipe",
                    of("latency", Peer.API_CHANNEL, "latency/1"), of("latency", Peer.PIPE, "latency/1"),
                    false, 1.10, "<= 1.10"),
            new Goal("64 pipes, 64 KiB messages: pipe.Pipe / C++ on the layer, aggregate",
                    of("scale-64", Peer.PIPE, "scale/64"), of("scale-64", Peer.LAYER, "scale/64"), true, 0.60, ">= 0.60"),
            new Goal("256 pipes, 64 KiB messages: pipe.Pipe / C++ on the layer, aggregate",
                    of("scale-256", Peer.PIPE, "scale/256"), of("scale-256", Peer.LAYER, "scale/256"),
                    true, 0.55, ">= 0.55"),
            new Goal("16-byte message, bytesToRead 16 MiB: pipe.Pipe / the same at 64",
                    of("readsize", Peer.PIPE, "readsize/" + (16 << 20)), of("readsize", Peer.PIPE, "readsize/64"),
                    false, 10, "<= 10"),
            new Goal("16-byte message, bytesToRead 1 MiB: pipe.Pipe / the same at 64",
                    of("readsize", Peer.PIPE, "readsize/" + (1 << 20)), of("readsize", Peer.PIPE, "readsize/64"),
                    false, 4, "<= 4"));

    /** Section 10's goals: the Java API on overlapped handles. */
    static final List<Goal> OVERLAPPED = List.of(
            new Goal("64 KiB echo: PipeConnection / NIO Unix channel",
                    of("overlapped-echo", Peer.API_OVERLAPPED, "echo/65536"),
                    of("overlapped-echo", Peer.NIO, "echo/65536"), true, 1.0, ">= 1.0",
                    of("overlapped-echo", Peer.API_SYNC, "echo/65536")),
            new Goal("1-byte round trip: PipeConnection / NIO Unix channel",
                    of("overlapped-latency", Peer.API_OVERLAPPED, "latency/1"),
                    of("overlapped-latency", Peer.NIO, "latency/1"), false, 1.0, "<= 1.0",
                    of("overlapped-latency", Peer.API_SYNC, "latency/1")),
            new Goal("connections per second (connect, one round trip, close): PipeServer and PipeConnection / NIO",
                    of("overlapped-connect", Peer.API_CONNECT_OVERLAPPED, "connect/rate"),
                    of("overlapped-connect", Peer.NIO, "connect/rate"), true, 0.7, ">= 0.7",
                    of("overlapped-connect", Peer.API_CONNECT_SYNC, "connect/rate")),
            new Goal("platform threads of a JVM with 1000 idle client connections on virtual threads",
                    of("overlapped-idle", Peer.API_CONNECT_OVERLAPPED, "idle-threads/1000"), null, false, 32, "<= 32",
                    of("overlapped-idle", Peer.API_CONNECT_SYNC, "idle-threads/1000")),
            new Goal("64 pipes, 64 KiB messages: PipeConnection / C++ on the layer, aggregate",
                    of("overlapped-scale", Peer.API_OVERLAPPED, "scale/64"),
                    of("overlapped-scale", Peer.LAYER, "scale/64"), true, 0.8, ">= 0.8",
                    of("overlapped-scale", Peer.API_SYNC, "scale/64")),
            new Goal("peak resident memory (VmHWM) at 64 pipes: PipeConnection / NIO Unix channel",
                    of("overlapped-scale", Peer.API_OVERLAPPED, "scale-hwm/64"),
                    of("overlapped-scale", Peer.NIO, "scale-hwm/64"), false, 2, "<= 2",
                    of("overlapped-scale", Peer.API_SYNC, "scale-hwm/64")),
            new Goal("under Wine, overlapped 64 KiB echo: ostrel.dll / C++ on Wine's kernel32",
                    of("overlapped-wine", Peer.WINE_DLL_OVERLAPPED, "echo/65536"),
                    of("overlapped-wine", Peer.WINE_KERNEL32_OVERLAPPED, "echo/65536"), true, 0.9, ">= 0.9"));
}

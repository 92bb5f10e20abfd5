package bench;

import java.util.List;

/** The goals the report checks: each a ratio of two medians of one run and its bound. */
final class Goals {
    private Goals() {}

    /** One figure of one run: the median of {@code key}'s samples of {@code peer} in {@code section}. */
    record Figure(String section, Peer peer, String key) {}

    /** {@code what}: measured / base, which must be at least (or at most) {@code bound}. */
    record Goal(String what, Figure measured, Figure base, boolean atLeast, double bound, String goal) {}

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
}

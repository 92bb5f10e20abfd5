package bench;

import java.util.List;

/**
 * Every peer the benchmarks compare: the label the report prints for it and how it runs, as a Java
 * peer of {@link Fork} ({@code --peer NAME}) or as a native program of bench/native, with the
 * options it runs with (the JVM's for a Java peer, the program's own for a native one). Results
 * are looked up by the peer itself, so a label can change without breaking a lookup.
 */
enum Peer {
    PIPE_JNI("pipe.Pipe (JNI)", "pipe", null),
    JNA_INTERFACE("JNA interface", "jna-iface", null),
    JNA_DIRECT("JNA direct", "jna-direct", null),
    FFM("FFM", "ffm", null),
    PIPE("pipe.Pipe", "pipe", null),
    PIPE_FIXED_HEAP("pipe.Pipe, 256 MiB heap", "pipe", null),
    NIO("NIO Unix channel", "nio", null),
    LAYER("C++ on the layer", null, "layer_bench"),
    SOCKET("C++ bare socket", null, "socket_bench"),
    LIBRARY("libostrel, no VM", null, "jni_bench"),
    API("API", "api", null),
    API_CHANNEL("API channel", "api-channel", null),
    API_STREAMS("API streams", "api-streams", null),
    /** jni_bench.exe over ostrel.dll, under Wine. */
    WINE_DLL("ostrel.dll", null, "jni_bench"),
    /** layer_bench.exe over Wine's kernel32. */
    WINE_KERNEL32("C++ on Wine's kernel32", null, "layer_bench"),

    // The Java API on overlapped handles (section 10): the property names the handles the API
    // opens, whatever its default.
    API_OVERLAPPED("PipeConnection", "api-channel", null, Handles.OVERLAPPED),
    API_OVERLAPPED_DIRECT("PipeConnection, direct buffers", "api-direct", null, Handles.OVERLAPPED),
    API_SYNC("PipeConnection, synchronous handles", "api-channel", null, Handles.SYNCHRONOUS),
    API_CONNECT_OVERLAPPED("PipeServer and PipeConnection", "api", null, Handles.OVERLAPPED),
    API_CONNECT_SYNC("PipeServer and PipeConnection, synchronous handles", "api", null, Handles.SYNCHRONOUS),
    NIO_DIRECT("NIO Unix channel, direct buffers", "nio-direct", null),
    LAYER_OVERLAPPED("C++ on the layer, overlapped", null, "layer_bench"),
    LIBRARY_OVERLAPPED("libostrel, no VM, overlapped", null, "jni_bench"),
    /** jni_bench.exe over ostrel.dll's overlapped exports, under Wine. */
    WINE_DLL_OVERLAPPED("ostrel.dll, overlapped", null, "jni_bench"),
    /** layer_bench.exe over Wine's kernel32, overlapped. */
    WINE_KERNEL32_OVERLAPPED("C++ on Wine's kernel32, overlapped", null, "layer_bench"),
    // overlapped_bench's peers: the layer's calls with a forked child that serves.
    CALLS_SYNC("sync layer calls", null, "overlapped_bench", List.of("--peer", "sync")),
    CALLS_OVERLAPPED("overlapped, port", null, "overlapped_bench", List.of("--peer", "overlapped")),
    CALLS_SKIP("overlapped, port, skip on success", null, "overlapped_bench", List.of("--peer", "skip")),
    CALLS_EPOLL("C++ epoll, bare socket", null, "overlapped_bench", List.of("--peer", "epoll"));

    /** The JVM options of the API's peers (a class of their own: constants cannot name the enum's). */
    private static final class Handles {
        static final List<String> OVERLAPPED = List.of("-Dostrel.overlapped=true");
        static final List<String> SYNCHRONOUS = List.of("-Dostrel.overlapped=false");
    }

    private final String label;
    private final String forkPeer;
    private final String program;
    private final List<String> options;

    Peer(String label, String forkPeer, String program) {
        this(label, forkPeer, program, List.of());
    }

    Peer(String label, String forkPeer, String program, List<String> options) {
        this.label = label;
        this.forkPeer = forkPeer;
        this.program = program;
        this.options = options;
    }

    /** The name the report and the progress lines print. */
    String label() {
        return label;
    }

    /** Fork's name for a Java peer; null for a native one. */
    String forkPeer() {
        return forkPeer;
    }

    /** The native program's name (without .exe); null for a Java peer. */
    String program() {
        return program;
    }

    /** A Java peer's options for its JVM, or a native one's arguments before the workload's. */
    List<String> options() {
        return options;
    }

    @Override
    public String toString() {
        return label;
    }
}

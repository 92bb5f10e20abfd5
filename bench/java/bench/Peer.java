package bench;

/**
 * Every peer the benchmarks compare: the label the report prints for it and how it runs, as a Java
 * peer of {@link Fork} ({@code --peer NAME}) or as a native program of bench/native. Results are
 * looked up by the peer itself, so a label can change without breaking a lookup.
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
    WINE_KERNEL32("C++ on Wine's kernel32", null, "layer_bench");

    private final String label;
    private final String forkPeer;
    private final String program;

    Peer(String label, String forkPeer, String program) {
        this.label = label;
        this.forkPeer = forkPeer;
        this.program = program;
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

    @Override
    public String toString() {
        return label;
    }
}

package bench;

import static pipe.Win32.GENERIC_READ;
import static pipe.Win32.GENERIC_WRITE;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * One forked JVM of the benchmark: runs one workload with one peer and prints a line
 * {@code R <key> <value>} per measured interval, as the native peers do.
 *
 * <pre>
 * Fork --workload percall|throughput|latency|scale|growth|readsize|connect|echo|idle
 *      --peer pipe|nio|nio-direct|api-channel|api-direct|api-streams|api|jna-iface|jna-direct|ffm
 *      [--sizes 1,64,...] [--counts 64,...] [--pipes N] [--size N] [--small N] [--large N] [--target pipe|device]
 *      [--connections N]
 *      [--warmup-ms N] [--iterations N] [--iteration-ms N] [--pipe-buffer N]
 * </pre>
 *
 * <p>The arguments are {@link Args} and {@link Timing}; the workloads {@link Streaming}, {@link
 * Connections}, {@link Idle} and {@link PerCall}, measured and reported through {@link Measure}; each peer is a
 * file of its own ({@link PipePeer}, {@link NioPeer}, {@link ApiPeer}, {@link JnaInterfacePeer},
 * {@link JnaDirectPeer}, and {@code FfmCalls}, built apart), implementing the kinds of peer a
 * workload takes: {@link Transport}, {@link ConnectPeer}, {@link CallPeer}.
 */
public final class Fork {
    private Fork() {}

    /** The access of every handle the peers open: both ways. */
    static final int GENERIC_READ_WRITE = GENERIC_READ | GENERIC_WRITE;

    /** Makes each pipe or socket name of this process its own. */
    static final AtomicInteger sequence = new AtomicInteger();

    static Transport transportOf(String peer, Args args) {
        boolean device = args.get("target", "pipe").equals("device");
        switch (peer) {
            case "pipe":
                return new PipePeer.PipeTransport((int) args.num("pipe-buffer", 65536), device);
            case "nio":
                return new NioPeer.NioTransport(false);
            case "nio-direct":
                return new NioPeer.NioTransport(true);
            case "api-channel":
                return new ApiPeer.ApiTransport((int) args.num("pipe-buffer", 65536), ApiPeer.Use.CHANNEL);
            case "api-direct":
                return new ApiPeer.ApiTransport((int) args.num("pipe-buffer", 65536), ApiPeer.Use.DIRECT);
            case "api-streams":
                return new ApiPeer.ApiTransport((int) args.num("pipe-buffer", 65536), ApiPeer.Use.STREAMS);
            default:
                throw new IllegalArgumentException("no streaming peer " + peer);
        }
    }

    static ConnectPeer connectPeerOf(String peer) throws Exception {
        switch (peer) {
            case "pipe":
                return new PipePeer.PipeConnectPeer();
            case "nio":
                return new NioPeer.NioConnectPeer();
            case "api":
                return new ApiPeer.ApiConnectPeer();
            default:
                throw new IllegalArgumentException("no connecting peer " + peer);
        }
    }

    static CallPeer callPeerOf(String peer) throws Exception {
        switch (peer) {
            case "pipe":
                return new PipePeer.PipeCalls();
            case "jna-iface":
                return new JnaInterfacePeer.JnaInterfaceCalls();
            case "jna-direct":
                return new JnaDirectPeer.JnaDirectCalls();
            case "ffm":
                // Built apart, with a JDK that has java.lang.foreign.
                return (CallPeer) Class.forName("bench.FfmCalls").getDeclaredConstructor().newInstance();
            default:
                throw new IllegalArgumentException("no call peer " + peer);
        }
    }

    public static void main(String[] argv) throws Exception {
        Args args = new Args(argv);
        Timing timing = new Timing(args);
        String workload = args.get("workload", "");
        String peer = args.get("peer", "");
        if (peer.startsWith("api")) {
            ApiPeer.checkHandles();
        }
        switch (workload) {
            case "percall":
                PerCall.perCall(callPeerOf(peer), args.get("ops", "getlasterror,pair16").split(","), timing);
                break;
            case "throughput":
                Streaming.throughput(transportOf(peer, args), args.list("sizes", "65536"), timing);
                break;
            case "latency":
                Streaming.latency(transportOf(peer, args), timing);
                break;
            case "scale":
                Streaming.scale(transportOf(peer, args), (int) args.num("pipes", 1), (int) args.num("size", 65536), timing);
                break;
            case "growth":
                Streaming.growth(transportOf(peer, args), args.num("small", 10000), args.num("large", 1000000));
                break;
            case "connect":
                Connections.connections(connectPeerOf(peer), timing);
                break;
            case "echo":
                Streaming.echo(transportOf(peer, args), (int) args.num("size", 65536), timing);
                break;
            case "idle":
                if (!peer.equals("api")) {
                    Measure.die("the idle workload is the API's: --peer api");
                }
                Idle.idle((int) args.num("connections", 1000), timing);
                break;
            case "readsize":
                Streaming.readSize(transportOf(peer, args), args.list("counts", "64"), timing);
                break;
            default:
                Measure.die("unknown --workload " + workload);
        }
        System.out.flush();
        System.exit(0);
    }
}

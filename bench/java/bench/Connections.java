package bench;

import static bench.Measure.die;
import static bench.Measure.sample;

import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/** The connect workload: connect, one round trip, close, over and over. */
final class Connections {
    private Connections() {}

    /** One client thread connecting over and over to one server thread: connections per second. */
    static void connections(ConnectPeer peer, Timing timing) throws Exception {
        AtomicLong count = new AtomicLong();
        AtomicBoolean stop = new AtomicBoolean();
        Exception[] failure = new Exception[2];
        Thread server = new Thread(() -> {
            try {
                peer.serve();
            } catch (Exception e) {
                failure[0] = e;
            }
        });
        Thread client = new Thread(() -> {
            byte[] ping = {'p'};
            try {
                for (long n = 1; !stop.get(); n++) {
                    peer.connectOnce(ping);
                    count.lazySet(n);
                }
            } catch (Exception e) {
                failure[1] = e;
            }
        });
        server.start();
        client.start();
        sample("connect/rate", List.of(count), timing, false);
        stop.set(true);
        client.join();
        if (failure[0] == null) {
            peer.stopServing();
        }
        server.join();
        for (Exception e : failure) {
            if (e != null) {
                die("connections: " + e);
            }
        }
    }
}

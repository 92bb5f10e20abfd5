package bench;

import static bench.Measure.timeBatches;

/** The percall workload: what one call costs, timed in batches. */
final class PerCall {
    private PerCall() {}

    static volatile long sink;

    static final int BATCH = 1000;

    static long batch(CallPeer peer, boolean pair, byte[] buffer) {
        long sum = 0;
        if (pair) {
            for (int i = 0; i < BATCH; i++) {
                peer.pair16(buffer);
                sum += buffer[i & 15];
            }
        } else {
            for (int i = 0; i < BATCH; i++) {
                sum += peer.getLastError();
            }
        }
        return sum;
    }

    static void perCall(CallPeer peer, String[] ops, Timing timing) {
        peer.open();
        byte[] buffer = new byte[16];
        for (String op : ops) {
            boolean pair = op.equals("pair16");
            timeBatches("percall/" + op, BATCH, () -> sink += batch(peer, pair, buffer), timing);
        }
        peer.close();
    }
}

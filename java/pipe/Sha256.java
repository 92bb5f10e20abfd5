package pipe;

import java.io.IOException;
import java.io.InputStream;

/**
 * SHA-256 (FIPS 180-4), with which the loader checks the library's copies against the jar's
 * index. It stands in for {@code MessageDigest} because the loader runs in every JVM that uses
 * {@link Pipe}, often first: the security providers' start-up on the first {@code
 * MessageDigest.getInstance} costs some 16 ms there, more than hashing the library itself.
 *
 * <p>Not thread-safe: one instance hashes one stream.
 */
final class Sha256 {
    private static final int[] K = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    };

    private final int[] state = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    };
    private final int[] schedule = new int[64];
    private final byte[] pending = new byte[64];
    private int pendingLength;
    private long length;

    /** The SHA-256 of everything left in {@code in}, in lower-case hex. */
    static String hex(InputStream in) throws IOException {
        Sha256 sha = new Sha256();
        byte[] buffer = new byte[16384];
        for (int count; (count = in.read(buffer)) > 0; ) {
            sha.update(buffer, 0, count);
        }
        return sha.finishHex();
    }

    void update(byte[] bytes, int offset, int count) {
        length += count;
        while (count > 0) {
            if (pendingLength == 0 && count >= 64) {
                compress(bytes, offset);
                offset += 64;
                count -= 64;
                continue;
            }
            int taken = Math.min(count, 64 - pendingLength);
            System.arraycopy(bytes, offset, pending, pendingLength, taken);
            pendingLength += taken;
            offset += taken;
            count -= taken;
            if (pendingLength == 64) {
                compress(pending, 0);
                pendingLength = 0;
            }
        }
    }

    /** Pads the message, and returns its hash in lower-case hex; the instance is spent. */
    String finishHex() {
        long bits = length * 8;
        byte[] padding = new byte[(pendingLength < 56 ? 56 : 120) - pendingLength + 8];
        padding[0] = (byte) 0x80;
        for (int i = 0; i < 8; i++) {
            padding[padding.length - 1 - i] = (byte) (bits >>> (8 * i));
        }
        update(padding, 0, padding.length);
        StringBuilder hex = new StringBuilder(64);
        for (int word : state) {
            String digits = Integer.toHexString(word);
            for (int i = digits.length(); i < 8; i++) {
                hex.append('0');
            }
            hex.append(digits);
        }
        return hex.toString();
    }

    private void compress(byte[] block, int offset) {
        int[] w = schedule;
        for (int i = 0; i < 16; i++) {
            int at = offset + 4 * i;
            w[i] = (block[at] << 24) | ((block[at + 1] & 0xff) << 16) | ((block[at + 2] & 0xff) << 8)
                    | (block[at + 3] & 0xff);
        }
        for (int i = 16; i < 64; i++) {
            int s0 = Integer.rotateRight(w[i - 15], 7) ^ Integer.rotateRight(w[i - 15], 18) ^ (w[i - 15] >>> 3);
            int s1 = Integer.rotateRight(w[i - 2], 17) ^ Integer.rotateRight(w[i - 2], 19) ^ (w[i - 2] >>> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        int a = state[0], b = state[1], c = state[2], d = state[3];
        int e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            int t1 = h + (Integer.rotateRight(e, 6) ^ Integer.rotateRight(e, 11) ^ Integer.rotateRight(e, 25))
                    + ((e & f) ^ (~e & g)) + K[i] + w[i];
            int t2 = (Integer.rotateRight(a, 2) ^ Integer.rotateRight(a, 13) ^ Integer.rotateRight(a, 22))
                    + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayInputStream;
import java.security.MessageDigest;
import java.util.HexFormat;
import java.util.Random;
import org.junit.jupiter.api.Test;

/** The loader's SHA-256 against the JDK's, across every padding case and however it is fed. */
class Sha256Test {
    @Test
    void agreesWithMessageDigestForEveryLengthAroundTheBlockBoundaries() throws Exception {
        Random random = new Random(12);
        // 55, 56 and 64 are where the padding needs one block or two.
        for (int length = 0; length <= 260; length++) {
            byte[] data = new byte[length];
            random.nextBytes(data);
            String expected = HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(data));

            assertEquals(expected, Sha256.hex(new ByteArrayInputStream(data)), "length " + length);
            Sha256 piecewise = new Sha256();
            for (int offset = 0; offset < length; offset += 7) {
                piecewise.update(data, offset, Math.min(7, length - offset));
            }
            assertEquals(expected, piecewise.finishHex(), "length " + length + " in pieces of 7");
        }
    }

    @Test
    void knownAnswer() throws Exception {
        assertEquals("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                Sha256.hex(new ByteArrayInputStream("abc".getBytes("US-ASCII"))));
    }
}

package pipe;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * Strings that {@link PrintMain} echoes in a child JVM, with the exact bytes each must put on
 * standard output. Non-ASCII text leaves as modified UTF-8: U+0000 as C0 80, and a character
 * beyond U+FFFF as its two surrogates of three bytes each. On Windows the C runtime's standard
 * output is a text-mode stream, which writes each line feed as CR LF.
 */
enum PrintCase {
    PERCENT_AND_BACKSLASH("100% sure: %s %d %n \\ \\n", line(ascii("100% sure: %s %d %n \\ \\n"))),
    EMPTY("", line()),
    LINE_FEED("first\nsecond", line(ascii("first\nsecond"))),
    LATIN_AND_EURO("caf\u00e9 \u20ac", line(ascii("caf"), bytes(0xC3, 0xA9), ascii(" "),
            bytes(0xE2, 0x82, 0xAC))),
    BEYOND_THE_BMP("\uD83D\uDE00", line(bytes(0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80))),
    EMBEDDED_NUL("a\u0000b", line(ascii("a"), bytes(0xC0, 0x80), ascii("b"))),
    NULL(null, new byte[0]);

    /**
     * Whether the natives run in a Windows process: on Windows itself, or through the bridge, whose
     * test runs set {@code ostrel.bridge}.
     */
    static final boolean WINDOWS_C_RUNTIME = System.getProperty("os.name").startsWith("Windows")
            || System.getProperty("ostrel.bridge") != null;

    final String message;
    private final byte[] printed;

    PrintCase(String message, byte[] printed) {
        this.message = message;
        this.printed = printed;
    }

    /** The bytes that reach standard output: those printf is given, as the C runtime writes them. */
    byte[] expectedOutput() {
        if (!WINDOWS_C_RUNTIME) {
            return printed.clone();
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte b : printed) {
            if (b == '\n') {
                out.write('\r');
            }
            out.write(b);
        }
        return out.toByteArray();
    }

    private static byte[] line(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(ascii("Native: "));
        for (byte[] part : parts) {
            out.writeBytes(part);
        }
        out.write('\n');
        return out.toByteArray();
    }

    private static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    private static byte[] bytes(int... values) {
        byte[] bytes = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            bytes[i] = (byte) values[i];
        }
        return bytes;
    }
}

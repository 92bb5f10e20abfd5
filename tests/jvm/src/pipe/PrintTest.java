package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The echo line, byte for byte, as a child JVM of the same JDK writes it. Print goes through the C
 * runtime's stdout, not System.out, so only another process can read it.
 */
class PrintTest {
    @TempDir Path dir;

    @ParameterizedTest
    @EnumSource(PrintCase.class)
    void printWritesTheEchoLine(PrintCase printCase) throws Exception {
        assertArrayEquals(printCase.expectedOutput(), runChild(printCase));
    }

    @Test
    void consecutiveCallsWriteTheirLinesInOrder() throws Exception {
        ByteArrayOutputStream expected = new ByteArrayOutputStream();
        expected.writeBytes(PrintCase.LINE_FEED.expectedOutput());
        expected.writeBytes(PrintCase.EMPTY.expectedOutput());
        expected.writeBytes(PrintCase.PERCENT_AND_BACKSLASH.expectedOutput());
        assertArrayEquals(expected.toByteArray(),
                runChild(PrintCase.LINE_FEED, PrintCase.EMPTY, PrintCase.PERCENT_AND_BACKSLASH));
    }

    /** Runs {@link PrintMain} on the cases and returns its standard output. */
    private byte[] runChild(PrintCase... cases) throws IOException, InterruptedException,
            URISyntaxException {
        List<String> names = new ArrayList<>();
        for (PrintCase printCase : cases) {
            names.add(printCase.name());
        }
        Path errors = dir.resolve("stderr.txt");
        ProcessBuilder builder = ChildJvm.builder(PrintMain.class, names).redirectError(errors.toFile());
        Process child = builder.start();
        child.getOutputStream().close();
        byte[] output;
        try (InputStream stdout = child.getInputStream()) {
            output = stdout.readAllBytes();
        }
        int status = child.waitFor();

        String stderr = Files.readString(errors, StandardCharsets.ISO_8859_1);
        assertEquals(0, status, () -> "child JVM failed: " + stderr);
        assertEquals("", stderr, "child JVM's standard error");
        return output;
    }
}

package pipe;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** A second JVM of the same JDK running {@link PipePeerMain}, for the test to wait on or kill. */
final class PeerJvm implements AutoCloseable {
    private final Process process;
    private final BufferedReader output;

    PeerJvm(String... arguments) throws IOException, URISyntaxException {
        ProcessBuilder builder = ChildJvm.builder(PipePeerMain.class, List.of(arguments))
                .redirectError(ProcessBuilder.Redirect.INHERIT);
        process = builder.start();
        process.getOutputStream().close();
        output = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII));
    }

    /** Blocks until the peer has opened its end and said so. */
    void awaitReady() throws IOException {
        String line = output.readLine();
        if (!"ready".equals(line)) {
            throw new AssertionError("peer JVM did not get ready, said " + line + ", exit "
                    + (process.isAlive() ? "none yet" : process.exitValue()));
        }
    }

    /** SIGKILL: the peer gets no chance to close anything. */
    void kill() throws InterruptedException {
        process.destroyForcibly();
        process.waitFor(60, TimeUnit.SECONDS);
    }

    int exitValue() throws InterruptedException {
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            throw new AssertionError("peer JVM still running");
        }
        return process.exitValue();
    }

    @Override
    public void close() {
        process.destroyForcibly();
    }
}

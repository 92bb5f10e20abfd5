package pipe;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** A second JVM of the same JDK running {@link PipePeerMain}, for the test to wait on or kill. */
final class PeerJvm implements AutoCloseable {
    private final Process process;
    private final BufferedReader output;

    PeerJvm(String... arguments) throws IOException, URISyntaxException {
        this(ChildJvm.builder(PipePeerMain.class, List.of(arguments)));
    }

    /**
     * A peer that finds the library as an application would, in the jar on its class path: it
     * extracts and checks its copy when it first uses pipe.Pipe, which takes tens of milliseconds.
     */
    static PeerJvm loadingFromTheJar(String... arguments) throws IOException, URISyntaxException {
        ProcessBuilder builder = ChildJvm.builder(PipePeerMain.class, List.of(arguments));
        builder.command().removeIf(argument -> argument.startsWith("-Dostrel.library."));
        return new PeerJvm(builder);
    }

    private PeerJvm(ProcessBuilder builder) throws IOException {
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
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

    /** Blocks for the peer's next line of output; null once it has ended it. */
    String readLine() throws IOException {
        return output.readLine();
    }

    /** SIGKILL: the peer gets no chance to close anything. */
    void kill() throws InterruptedException {
        process.destroyForcibly();
        process.waitFor(60, TimeUnit.SECONDS);
    }

    /** SIGSTOP, and waits until the kernel has stopped the peer: none of its threads runs. */
    void stop() throws IOException, InterruptedException {
        signal("STOP");
        Path stat = Path.of("/proc", Long.toString(process.pid()), "stat");
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (!stoppedState(Files.readString(stat))) {
            if (System.nanoTime() > deadline) {
                throw new AssertionError("peer JVM never stopped: " + Files.readString(stat));
            }
            Thread.sleep(1);
        }
    }

    /** SIGCONT: the peer runs again. */
    void resume() throws IOException, InterruptedException {
        signal("CONT");
    }

    /** The state field of /proc/PID/stat, after the command's parenthesis, is T when stopped. */
    private static boolean stoppedState(String stat) {
        return stat.substring(stat.lastIndexOf(')') + 1).trim().startsWith("T");
    }

    private void signal(String name) throws IOException, InterruptedException {
        Process kill = new ProcessBuilder("kill", "-" + name, Long.toString(process.pid()))
                .redirectErrorStream(true).start();
        if (!kill.waitFor(60, TimeUnit.SECONDS) || kill.exitValue() != 0) {
            throw new AssertionError("kill -" + name + " failed: " + new String(
                    kill.getInputStream().readAllBytes(), StandardCharsets.US_ASCII));
        }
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

package ostrel.jar;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.CompletableFuture;

/**
 * A fresh JVM running {@link LoadProbe} against the jar under test, as a user would start one: no
 * java.library.path, the jar on the class path or the module path, the options a test gives.
 */
final class LoadProbeJvm {
    /** The jar under test, the build's own libostrel.so, and a JDK 24 or later if there is one. */
    static final Path JAR = Path.of(requiredEnv("OSTREL_JAR"));
    static final Path LIBRARY = Path.of(requiredEnv("OSTREL_LIBRARY"));
    static final String NATIVE_ACCESS_JDK = System.getenv("OSTREL_NATIVE_ACCESS_JDK");

    /** How the jar reaches the child. */
    enum Placement {
        CLASS_PATH("ALL-UNNAMED"),
        MODULE_PATH("ostrel");

        /** What --enable-native-access names for code so placed. */
        final String nativeAccessTarget;

        Placement(String nativeAccessTarget) {
            this.nativeAccessTarget = nativeAccessTarget;
        }
    }

    /** What the probe printed, by key, and how the JVM ended. */
    record Outcome(int exitValue, Map<String, String> printed, String stderr) {
        String get(String key) {
            return printed.get(key);
        }

        @Override
        public String toString() {
            return "exit " + exitValue + ", printed " + printed + ", stderr: " + stderr;
        }
    }

    private final String javaHome;
    private final Placement placement;
    private final List<String> options = new ArrayList<>();
    private final Map<String, String> environment = new HashMap<>();
    private boolean nativeAccess = true;
    private Integer uid;
    private Path directory;
    private Path copies;
    private String mainClass = LoadProbe.class.getName();
    private final List<String> arguments = new ArrayList<>();

    LoadProbeJvm(Placement placement) {
        this(System.getProperty("java.home"), placement);
    }

    LoadProbeJvm(String javaHome, Placement placement) {
        this.javaHome = javaHome;
        this.placement = placement;
    }

    /** Adds a JVM option, such as {@code -Dostrel.tmpdir=DIR}. */
    LoadProbeJvm option(String option) {
        options.add(option);
        return this;
    }

    LoadProbeJvm environment(String name, String value) {
        environment.put(name, value);
        return this;
    }

    /** Leaves out --enable-native-access, which the child otherwise gets for its placement. */
    LoadProbeJvm withoutNativeAccess() {
        nativeAccess = false;
        return this;
    }

    /** Runs the child as the user and group {@code uid}, with no supplementary groups (root only). */
    LoadProbeJvm asUser(int uid) {
        this.uid = uid;
        return this;
    }

    /**
     * Runs the child on copies of the jar and of the probe's classes in {@code copies}, for a user
     * who may not reach the build's own.
     */
    LoadProbeJvm on(Path copies) {
        this.copies = copies;
        return this;
    }

    /** Runs {@code main} of this jar of tests, with {@code arguments}, rather than the plain probe. */
    LoadProbeJvm running(Class<?> main, String... arguments) {
        this.mainClass = main.getName();
        this.arguments.addAll(List.of(arguments));
        return this;
    }

    /** Runs the child in {@code directory}. */
    LoadProbeJvm in(Path directory) {
        this.directory = directory;
        return this;
    }

    Process start() throws IOException, URISyntaxException {
        List<String> command = new ArrayList<>();
        if (uid != null) {
            command.addAll(List.of("setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"));
        }
        command.add(Path.of(javaHome, "bin", "java").toString());
        if (nativeAccess) {
            command.add("--enable-native-access=" + placement.nativeAccessTarget);
        }
        command.addAll(options);
        Path probeJar = Path.of(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        Path jar = JAR;
        if (copies != null) {
            probeJar = readableCopy(probeJar, copies);
            jar = readableCopy(JAR, copies);
        }
        String probe = probeJar.toString();
        if (placement == Placement.MODULE_PATH) {
            command.addAll(List.of("--module-path", jar.toString(), "--add-modules", "ostrel", "-cp", probe));
        } else {
            command.addAll(List.of("-cp", probe + File.pathSeparator + jar));
        }
        command.add(mainClass);
        command.addAll(arguments);
        ProcessBuilder builder = new ProcessBuilder(command);
        for (String variable : new String[] {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}) {
            builder.environment().remove(variable); // the JVM would announce them on stderr
        }
        builder.environment().putAll(environment);
        if (directory != null) {
            builder.directory(directory.toFile());
        }
        Process process = builder.start();
        process.getOutputStream().close();
        return process;
    }

    private static Path readableCopy(Path file, Path directory) throws IOException {
        Path copy = Files.copy(file, directory.resolve(file.getFileName()), StandardCopyOption.REPLACE_EXISTING);
        Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rw-r--r--"));
        return copy;
    }

    /** Runs the child to its end. */
    Outcome run() throws IOException, URISyntaxException, InterruptedException {
        return outcome(start());
    }

    /** Waits for a child from {@link #start()} and reads what it printed. */
    static Outcome outcome(Process process) throws IOException, InterruptedException {
        CompletableFuture<String> stderr = CompletableFuture.supplyAsync(() -> read(process.getErrorStream()));
        String stdout = read(process.getInputStream());
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("child JVM still running after 120 s");
        }
        Map<String, String> printed = new HashMap<>();
        for (String line : stdout.split("\n")) {
            int equals = line.indexOf('=');
            if (equals > 0) {
                printed.put(line.substring(0, equals), line.substring(equals + 1));
            }
        }
        return new Outcome(process.exitValue(), printed, stderr.join());
    }

    private static String read(InputStream in) {
        try (in) {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    private static String requiredEnv(String name) {
        String value = System.getenv(name);
        if (value == null) {
            throw new IllegalStateException(name + " is not set: run this test through ctest");
        }
        return value;
    }
}

package bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * The loader's cost: fresh JVMs that each initialize pipe.Pipe once, so that its static
 * initializer finds, checks and loads the library as a user's first call would. For every child
 * it prints {@code R loader-init/MODE ns} (pipe.Pipe's initialization alone) and {@code
 * R loader-jvm/MODE ns} (the child from start to exit, the JVM's own start-up included).
 *
 * <pre>
 * LoaderFork --java JAVA --class-path CP --library-dir DIR --work DIR --runs N
 * LoaderFork --child MODE                  (in a child: times Class.forName("pipe.Pipe"))
 * </pre>
 *
 * <p>Modes: {@code first} extracts into an empty directory; {@code cached} finds the copy that an
 * earlier child extracted and checks its hash; {@code system} is {@code System.loadLibrary} from
 * java.library.path, the cost without the jar's copy, for comparison.
 */
public final class LoaderFork {
    private LoaderFork() {}

    static final List<String> MODES = List.of("first", "cached", "system");

    public static void main(String[] argv) throws Exception {
        Args args = new Args(argv);
        String child = args.get("child", null);
        if (child != null) {
            long started = System.nanoTime();
            Class.forName("pipe.Pipe", true, LoaderFork.class.getClassLoader());
            System.out.println("T " + (System.nanoTime() - started));
            return;
        }
        Path work = Path.of(args.get("work", null));
        Files.createDirectories(work);
        Path cached = Files.createTempDirectory(work, "cached-");
        run(args, "cached", List.of("-Dostrel.tmpdir=" + cached)); // extracts the copy the others find
        for (long i = 0; i < args.num("runs", 10); i++) {
            for (String mode : MODES) {
                Path empty = Files.createTempDirectory(work, "first-");
                List<String> options = switch (mode) {
                    case "first" -> List.of("-Dostrel.tmpdir=" + empty);
                    case "cached" -> List.of("-Dostrel.tmpdir=" + cached);
                    default -> List.of("-Dostrel.library.system=true", "-Djava.library.path=" + args.get("library-dir", null));
                };
                long[] times = run(args, mode, options);
                System.out.println("R loader-init/" + mode + " " + times[0]);
                System.out.println("R loader-jvm/" + mode + " " + times[1]);
                delete(empty);
            }
        }
        delete(cached);
    }

    private static void delete(Path tree) throws IOException {
        try (Stream<Path> paths = Files.walk(tree)) {
            for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) {
                Files.delete(path);
            }
        }
    }

    /** Runs one child; returns pipe.Pipe's initialization and the child's whole run, in ns. */
    private static long[] run(Args args, String mode, List<String> options) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(args.get("java", null), "--enable-native-access=ALL-UNNAMED",
                "-cp", args.get("class-path", null)));
        command.addAll(options);
        command.addAll(List.of(LoaderFork.class.getName(), "--child", mode));
        long started = System.nanoTime();
        Process process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).strip();
        int status = process.waitFor();
        long whole = System.nanoTime() - started;
        if (status != 0 || !out.startsWith("T ")) {
            throw new IllegalStateException("the " + mode + " child exited with " + status + ", printed: " + out);
        }
        return new long[] {Long.parseLong(out.substring(2)), whole};
    }

    /** Writes the report's section of the loader's figures. */
    static void report(Markdown md, Results results) {
        md.line("## 9. Loading the library: pipe.Pipe's first use in a fresh JVM (ms)");
        md.line("");
        List<List<String>> rows = new ArrayList<>();
        for (String mode : MODES) {
            String what = switch (mode) {
                case "first" -> "the jar's copy, extracted into an empty directory";
                case "cached" -> "the jar's copy, already extracted (hash checked)";
                default -> "System.loadLibrary from java.library.path (-Dostrel.library.system=true)";
            };
            rows.add(List.of(what, results.cell("loader", Peer.PIPE, "loader-init/" + mode, 1e-6),
                    results.cell("loader", Peer.PIPE, "loader-jvm/" + mode, 1e-6)));
        }
        md.table(List.of("library from", "pipe.Pipe initialization", "whole JVM, start to exit"), rows);
    }
}

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

/**
 * Holds the documentation's Java to what the jar offers, as a reader would use it:
 *
 * <ul>
 *   <li>every {@code java} block of the given Markdown files compiles against the jar as it
 *       stands, its own imports and nothing else: a block that declares a type is a source file,
 *       any other the body of a method;
 *   <li>every example of the given Java sources' Javadoc ({@code <pre>{@code ...}</pre>}) compiles
 *       the same way: with its own imports where it has some, else with those of its class
 *       and {@link #EXAMPLE_IMPORTS};
 *   <li>every {@code java} command of their {@code sh} blocks runs as printed (the build
 *       directory and the java launcher aside) and loads the library: {@code YourMain} in the
 *       current directory for the class path, the module {@code your.module} with {@code
 *       your.pkg.YourMain} in {@code your-app.jar} for the module path.
 * </ul>
 *
 * <p>{@code java CheckSnippets.java JAVA JAR BUILD_DIR WORK_DIR FILE...}, each FILE a {@code .md}
 * or a {@code .java} file.
 */
public class CheckSnippets {
    private static final Pattern BLOCK = Pattern.compile("(?m)^```(\\w+)\\n(.*?)^```$", Pattern.DOTALL);
    private static final Pattern JAVADOC_EXAMPLE = Pattern.compile(
            "<pre>\\{@code\\n(.*?)\\n\\s*\\*\\s*\\}</pre>", Pattern.DOTALL);
    /** What an example without imports of its own may take as given, beside its class's imports. */
    private static final String EXAMPLE_IMPORTS = """
            import pipe.*;
            import java.io.*;
            import java.nio.ByteBuffer;
            import java.nio.charset.StandardCharsets;
            import java.time.Duration;
            """;
    private static final Pattern IMPORT = Pattern.compile("(?m)^import [\\w.]+;$");
    private static final Pattern TYPE = Pattern.compile(
            "(?m)^(?:public |final |abstract )*(?:class|record|interface|enum) (\\w+)");

    /** A program that loads the library and says so: connecting to no pipe fails with code 2. */
    private static final String MAIN = """
            import java.time.Duration;
            import pipe.PipeConnection;
            import pipe.PipeNotFoundException;

            public class YourMain {
                public static void main(String[] args) throws Exception {
                    try {
                        PipeConnection.connect("no-such-pipe-" + ProcessHandle.current().pid(), Duration.ofSeconds(5)).close();
                    } catch (PipeNotFoundException e) {
                        System.out.println("loaded, code " + e.errorCode());
                    }
                }
            }
            """;

    public static void main(String[] args) throws Exception {
        String java = args[0];
        Path jar = Path.of(args[1]).toAbsolutePath();
        String buildDir = Path.of(args[2]).toAbsolutePath().toString();
        Path work = Path.of(args[3]).toAbsolutePath();
        deleteTree(work);
        List<String> faults = new ArrayList<>();
        int snippets = 0;
        int commands = 0;
        for (int i = 4; i < args.length; i++) {
            Path file = Path.of(args[i]);
            String text = Files.readString(file);
            if (file.toString().endsWith(".java")) {
                Matcher example = JAVADOC_EXAMPLE.matcher(text);
                while (example.find()) {
                    snippets++;
                    String code = example.group(1).replaceAll("(?m)^\\s*\\* ?", "");
                    if (!IMPORT.matcher(code).find()) {
                        StringBuilder imports = new StringBuilder(EXAMPLE_IMPORTS);
                        IMPORT.matcher(text).results().forEach(m -> imports.append(m.group()).append('\n'));
                        code = imports + code;
                    }
                    String fault = compileSnippet(code, jar, work.resolve("snippet" + snippets));
                    if (fault != null) {
                        faults.add(file.getFileName() + ":" + lineOf(text, example.start())
                                + ": the example does not compile:\n" + fault);
                    }
                }
                continue;
            }
            Matcher block = BLOCK.matcher(text);
            while (block.find()) {
                String where = file.getFileName() + ":" + lineOf(text, block.start());
                if (block.group(1).equals("java")) {
                    snippets++;
                    String fault = compileSnippet(block.group(2), jar, work.resolve("snippet" + snippets));
                    if (fault != null) {
                        faults.add(where + ": the snippet does not compile:\n" + fault);
                    }
                } else if (block.group(1).equals("sh")) {
                    for (String line : block.group(2).split("\n")) {
                        if (line.startsWith("java ")) {
                            commands++;
                            String fault = runCommand(line, java, jar, buildDir, work.resolve("command" + commands));
                            if (fault != null) {
                                faults.add(where + ": " + line + "\n" + fault);
                            }
                        }
                    }
                }
            }
        }
        if (snippets == 0 || commands == 0) {
            faults.add("found " + snippets + " Java snippets and " + commands + " java commands: expected both");
        }
        if (!faults.isEmpty()) {
            System.err.println(String.join("\n\n", faults));
            System.exit(1);
        }
        System.out.println(snippets + " snippets compile, " + commands + " commands run");
    }

    private static String compileSnippet(String code, Path jar, Path dir) throws IOException {
        StringBuilder imports = new StringBuilder();
        StringBuilder body = new StringBuilder();
        for (String line : code.split("\n", -1)) {
            (line.startsWith("import ") ? imports : body).append(line).append('\n');
        }
        Matcher type = TYPE.matcher(body);
        Path source;
        if (type.find()) {
            source = dir.resolve(type.group(1) + ".java");
            write(source, imports + "\n" + body);
        } else {
            source = dir.resolve("Snippet.java");
            write(source, imports + "\nclass Snippet {\n    static void snippet() throws Exception {\n"
                    + body.toString().indent(8) + "    }\n}\n");
        }
        return compile(dir.resolve("classes"), List.of("-cp", jar.toString()), source);
    }

    private static String runCommand(String line, String java, Path jar, String buildDir, Path dir)
            throws Exception {
        // The class path's YourMain in the current directory; the module path's in your-app.jar.
        Path classes = dir.resolve("module");
        String fault = compile(dir, List.of("-cp", jar.toString()), write(dir.resolve("YourMain.java"), MAIN));
        if (fault == null) {
            Path moduleSource = dir.resolve("src/your.module");
            write(moduleSource.resolve("module-info.java"), "module your.module {\n    requires ostrel;\n}\n");
            Path main = write(moduleSource.resolve("your/pkg/YourMain.java"), "package your.pkg;\n\n" + MAIN);
            fault = compile(classes, List.of("-p", jar.toString()),
                    moduleSource.resolve("module-info.java"), main);
        }
        if (fault != null) {
            return "the program to run does not compile:\n" + fault;
        }
        jarUp(classes, dir.resolve("your-app.jar"));
        String command = line.replaceFirst("^java ", Matcher.quoteReplacement(java) + " ")
                .replace("build/default", buildDir);
        Process process = new ProcessBuilder("sh", "-c", command).directory(dir.toFile())
                .redirectErrorStream(true).start();
        process.getOutputStream().close();
        String output;
        try (var in = process.getInputStream()) {
            output = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            return "did not end within 60 s";
        }
        if (process.exitValue() != 0 || !output.contains("loaded, code 2")) {
            return "exited with " + process.exitValue() + ", said:\n" + output;
        }
        return null;
    }

    /** Compiles the sources into {@code out} with warnings as errors: null, or what javac said. */
    private static String compile(Path out, List<String> path, Path... sources) {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        List<String> arguments = new ArrayList<>(List.of("--release", "17", "-Xlint:all", "-Werror",
                "-d", out.toString()));
        arguments.addAll(path);
        for (Path source : sources) {
            arguments.add(source.toString());
        }
        var said = new java.io.ByteArrayOutputStream();
        int status = javac.run(null, said, said, arguments.toArray(String[]::new));
        return status == 0 ? null : said.toString(StandardCharsets.UTF_8);
    }

    private static void jarUp(Path classes, Path jarFile) throws IOException {
        try (JarOutputStream out = new JarOutputStream(Files.newOutputStream(jarFile));
                Stream<Path> files = Files.walk(classes)) {
            for (Path file : (Iterable<Path>) files.filter(Files::isRegularFile)::iterator) {
                out.putNextEntry(new JarEntry(classes.relativize(file).toString().replace('\\', '/')));
                out.write(Files.readAllBytes(file));
                out.closeEntry();
            }
        }
    }

    private static Path write(Path file, String text) throws IOException {
        Files.createDirectories(file.getParent());
        return Files.writeString(file, text);
    }

    private static int lineOf(String text, int offset) {
        return (int) text.substring(0, offset).chars().filter(c -> c == '\n').count() + 1;
    }

    private static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root)) {
            return;
        }
        try (Stream<Path> paths = Files.walk(root)) {
            paths.sorted((a, b) -> b.compareTo(a)).forEach(path -> {
                try {
                    Files.delete(path);
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            });
        }
    }
}

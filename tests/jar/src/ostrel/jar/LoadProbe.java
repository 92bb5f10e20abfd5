package ostrel.jar;

import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The child JVM's program: initializes pipe.Pipe, makes one native call, and prints where the
 * library came from, or what initialization threw, one {@code key=value} line each.
 */
public final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] arguments) throws Exception {
        try {
            pipe.Pipe.GetLastError();
        } catch (ExceptionInInitializerError | UnsatisfiedLinkError e) {
            Throwable thrown = e instanceof ExceptionInInitializerError ? e.getCause() : e;
            System.out.println("error=" + thrown.getClass().getName());
            System.out.println("message=" + String.valueOf(thrown.getMessage()).replace("\n", "\\n"));
            System.out.println("suppressed=" + thrown.getSuppressed().length);
            return;
        }
        System.out.println("module=" + pipe.Pipe.class.getModule().getName());
        // The mapping that runs the library's code: a load that failed (a noexec directory)
        // leaves glibc's read-only mapping of that copy behind, in no fixed order.
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            String[] fields = line.split("\\s+", 6);
            int path = line.indexOf('/');
            if (path >= 0 && fields.length == 6 && fields[1].contains("x") && line.endsWith("/libostrel.so")) {
                System.out.println("loaded=" + line.substring(path));
                break;
            }
        }
    }
}

package ostrel.jar;

import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The child JVM's program: initializes pipe.Pipe, makes one native call, and prints where the
 * library came from, or what initialization threw, one {@code key=value} line each. With the
 * arguments {@code repeat MILLIS}, it then runs the loader again and again for that long, as a
 * long-lived JVM that creates class loaders might, and prints every copy of the library mapped.
 */
public final class LoadProbe {
    private static final String LIBRARY = "/libostrel.so";
    private static final String DELETED = " (deleted)";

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
        List<String> mapped = mapped();
        if (!mapped.isEmpty()) {
            String first = mapped.get(0);
            System.out.println("loaded=" + (first.endsWith(DELETED) ? first.substring(0, first.length() - DELETED.length()) : first));
            System.out.println("deleted=" + first.endsWith(DELETED));
        }
        if (arguments.length == 2 && arguments[0].equals("repeat")) {
            Method load = Class.forName("pipe.LibraryLoader").getDeclaredMethod("load");
            load.setAccessible(true);
            long end = System.nanoTime() + Long.parseLong(arguments[1]) * 1_000_000;
            int loads = 0;
            for (; loads < 5000 && System.nanoTime() < end; loads++) {
                load.invoke(null);
            }
            System.out.println("loads=" + loads);
            System.out.println("mapped=" + String.join(":", mapped()));
        }
    }

    /**
     * The copies of the library whose code is mapped, in the order of their addresses: only those
     * that run code, for a load that failed (a noexec directory) leaves glibc's read-only mapping
     * of that copy behind.
     */
    private static List<String> mapped() throws Exception {
        List<String> paths = new ArrayList<>();
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            String[] fields = line.split("\\s+", 6);
            int path = line.indexOf('/');
            if (path >= 0 && fields.length == 6 && fields[1].contains("x")
                    && (line.endsWith(LIBRARY) || line.endsWith(LIBRARY + DELETED))
                    && !paths.contains(line.substring(path))) {
                paths.add(line.substring(path));
            }
        }
        return paths;
    }
}

package ostrel.jar;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

/**
 * Another user's program, for the loader's tests: in a directory that user may write, it moves
 * the victim's directory {@code NAME} aside, puts a link to its own {@code EVIL} in its place, and
 * back, again and again for {@code MILLIS} at most. It prints "ready" once it runs.
 */
public final class Swapper {
    private Swapper() {}

    public static void main(String[] arguments) {
        Path name = Path.of(arguments[0]);
        Path evil = Path.of(arguments[1]);
        long end = System.nanoTime() + Long.parseLong(arguments[2]) * 1_000_000;
        System.out.println("ready");
        System.out.flush();
        int swaps = 0;
        while (System.nanoTime() < end) {
            // A name of its own each time, so that a directory the victim made anew never blocks it.
            Path aside = name.resolveSibling(name.getFileName() + ".aside-" + swaps);
            try {
                Files.move(name, aside, StandardCopyOption.ATOMIC_MOVE);
            } catch (IOException e) {
                // Not there this time: the link goes in all the same.
            }
            try {
                Files.createSymbolicLink(name, evil);
            } catch (IOException e) {
                // The victim made its directory anew.
            }
            swaps++;
            spin();
            try {
                if (Files.isSymbolicLink(name)) {
                    Files.delete(name);
                }
                Files.move(aside, name, StandardCopyOption.ATOMIC_MOVE);
            } catch (IOException e) {
                // Nothing aside, or a new directory in the way.
            }
            spin(); // as long in the victim's directory as in the link, to meet checks and loads alike
        }
        System.out.println("swaps=" + swaps);
    }

    private static void spin() {
        for (int i = 0; i < 2000; i++) {
            Thread.onSpinWait();
        }
    }
}

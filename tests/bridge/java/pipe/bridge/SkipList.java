package pipe.bridge;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;

/**
 * The tests that are not held to their verdict on this run's kernel (Wine's through the bridge,
 * or the layer's), read from the file that the system property {@code ostrel.test.skips} names. A line is {@code CLASS#METHOD REASON}; blank
 * lines and lines starting with {@code #} are ignored. Shared by the interceptor, which uses the
 * entries, and the audit, which reports the entries that no test used. Thread-safe.
 */
final class SkipList {
    static final String PROPERTY = "ostrel.test.skips";

    private static final SkipList INSTANCE = new SkipList(System.getProperty(PROPERTY));

    private final String source;
    private final Map<String, String> reasons;
    private final Set<String> used = Collections.synchronizedSet(new TreeSet<>());

    private SkipList(String file) {
        source = file;
        reasons = file == null ? Map.of() : read(Path.of(file));
    }

    static SkipList instance() {
        return INSTANCE;
    }

    String source() {
        return source;
    }

    /** The reason that {@code CLASS#METHOD} is listed with, or null; marks the entry used. */
    String reasonFor(String test) {
        String reason = reasons.get(test);
        if (reason != null) {
            used.add(test);
        }
        return reason;
    }

    /** The entries that no test has asked for. */
    Set<String> unused() {
        Set<String> unused = new TreeSet<>(reasons.keySet());
        unused.removeAll(used);
        return unused;
    }

    private static Map<String, String> read(Path file) {
        Map<String, String> reasons = new LinkedHashMap<>();
        try {
            for (String line : Files.readAllLines(file, StandardCharsets.UTF_8)) {
                String entry = line.strip();
                if (entry.isEmpty() || entry.startsWith("#")) {
                    continue;
                }
                String[] parts = entry.split("\\s+", 2);
                if (parts.length < 2 || !parts[0].contains("#")) {
                    throw new IllegalArgumentException(file + ": not CLASS#METHOD REASON: " + line);
                }
                if (reasons.put(parts[0], parts[1]) != null) {
                    throw new IllegalArgumentException(file + ": listed twice: " + parts[0]);
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return reasons;
    }
}

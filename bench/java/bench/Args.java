package bench;

import java.util.ArrayList;
import java.util.List;

/** A fork's arguments: {@code --name value} pairs, each read with its default. */
final class Args {
    final List<String> names = new ArrayList<>();
    final List<String> values = new ArrayList<>();

    Args(String[] argv) {
        if (argv.length % 2 != 0) {
            throw new IllegalArgumentException("arguments come in --name value pairs");
        }
        for (int i = 0; i < argv.length; i += 2) {
            if (!argv[i].startsWith("--")) {
                throw new IllegalArgumentException("unexpected argument " + argv[i]);
            }
            names.add(argv[i].substring(2));
            values.add(argv[i + 1]);
        }
    }

    String get(String name, String fallback) {
        int i = names.indexOf(name);
        return i < 0 ? fallback : values.get(i);
    }

    long num(String name, long fallback) {
        return Long.parseLong(get(name, Long.toString(fallback)));
    }

    long[] list(String name, String fallback) {
        String[] parts = get(name, fallback).split(",");
        long[] out = new long[parts.length];
        for (int i = 0; i < parts.length; i++) {
            out[i] = Long.parseLong(parts[i]);
        }
        return out;
    }
}

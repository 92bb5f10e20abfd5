package bench;

import java.util.Locale;

/** How the report prints numbers. */
final class Format {
    private Format() {}

    /** Three significant figures or so: fewer decimals for larger values; "n/a" for NaN. */
    static String sig(double x) {
        if (Double.isNaN(x)) {
            return "n/a";
        }
        double a = Math.abs(x);
        if (a >= 100) {
            return String.format(Locale.ROOT, "%.0f", x);
        }
        if (a >= 10) {
            return String.format(Locale.ROOT, "%.1f", x);
        }
        if (a >= 1) {
            return String.format(Locale.ROOT, "%.2f", x);
        }
        return String.format(Locale.ROOT, "%.3f", x);
    }

    /** A count, such as of threads: whole; a median between two counts keeps its half. */
    static String count(double x) {
        if (Double.isNaN(x)) {
            return "n/a";
        }
        return x == Math.rint(x) ? String.format(Locale.ROOT, "%.0f", x) : String.format(Locale.ROOT, "%.1f", x);
    }

    static String percent(double p) {
        return String.format(Locale.ROOT, "%.0f", p) + "%";
    }

    static String ratio(double a, double b) {
        return Double.isNaN(a) || Double.isNaN(b) || b == 0 ? "n/a" : String.format(Locale.ROOT, "%.2f", a / b);
    }

    /** Bytes as "16 B", "64 KiB" or "1 MiB", whichever is whole. */
    static String size(long size) {
        if (size >= 1 << 20 && size % (1 << 20) == 0) {
            return (size >> 20) + " MiB";
        }
        if (size >= 1024 && size % 1024 == 0) {
            return (size >> 10) + " KiB";
        }
        return size + " B";
    }

    /** A value for gnuplot: '?' for a missing one. */
    static String plotValue(double v) {
        return Double.isNaN(v) ? "?" : String.format(Locale.ROOT, "%.4f", v);
    }
}

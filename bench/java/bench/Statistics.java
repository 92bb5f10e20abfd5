package bench;

import java.util.Arrays;
import java.util.List;

/** The figures the report gives of a list of samples: the median and the spread about it. */
final class Statistics {
    private Statistics() {}

    static double[] sorted(List<Double> values) {
        double[] v = values.stream().mapToDouble(Double::doubleValue).toArray();
        Arrays.sort(v);
        return v;
    }

    /** The q-quantile of sorted values, interpolated between the two nearest. */
    static double quantile(double[] sorted, double q) {
        double at = q * (sorted.length - 1);
        int lo = (int) Math.floor(at);
        int hi = (int) Math.ceil(at);
        return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - lo);
    }

    static double median(List<Double> values) {
        return quantile(sorted(values), 0.5);
    }

    /** Half the interquartile range, as a percentage of the median (0 for a zero median). */
    static double spreadPercent(List<Double> values) {
        double[] s = sorted(values);
        double m = quantile(s, 0.5);
        return m == 0 ? 0 : (quantile(s, 0.75) - quantile(s, 0.25)) / 2 / m * 100;
    }
}

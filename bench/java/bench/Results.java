package bench;

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The samples of one run, by section, peer and key, and the peers that failed. A failed peer's
 * samples count for nothing: its figures read as missing.
 */
final class Results {
    private final Map<String, Map<String, List<Double>>> samples = new LinkedHashMap<>();
    private final Map<String, String> failures = new LinkedHashMap<>();

    /** How the raw figures and the failure list name one peer of one section. */
    static String id(String section, Peer peer) {
        return section + ":" + peer.label();
    }

    void add(String section, Peer peer, String key, double value) {
        samples.computeIfAbsent(id(section, peer), k -> new LinkedHashMap<>())
                .computeIfAbsent(key, k -> new ArrayList<>()).add(value);
    }

    void fail(String section, Peer peer, String why) {
        failures.put(id(section, peer), why);
    }

    boolean failed(String section, Peer peer) {
        return failures.containsKey(id(section, peer));
    }

    /** The failures by peer id, in the order they happened. */
    Map<String, String> failures() {
        return Collections.unmodifiableMap(failures);
    }

    /** The samples, or null when there are none or the peer failed. */
    List<Double> samples(String section, Peer peer, String key) {
        Map<String, List<Double>> byKey = samples.get(id(section, peer));
        if (byKey == null || failed(section, peer)) {
            return null;
        }
        List<Double> v = byKey.get(key);
        return v == null || v.isEmpty() ? null : v;
    }

    /** The median, or NaN when not measured. */
    double median(String section, Peer peer, String key) {
        List<Double> v = samples(section, peer, key);
        return v == null ? Double.NaN : Statistics.median(v);
    }

    double median(Goals.Figure figure) {
        return median(figure.section(), figure.peer(), figure.key());
    }

    /** "median ±spread%" of the samples, times scale; "failed" or "n/a" when there is no figure. */
    String cell(String section, Peer peer, String key, double scale) {
        if (failed(section, peer)) {
            return "failed";
        }
        List<Double> v = samples(section, peer, key);
        if (v == null) {
            return "n/a";
        }
        return Format.sig(Statistics.median(v) * scale) + " ±" + Format.percent(Statistics.spreadPercent(v));
    }
}

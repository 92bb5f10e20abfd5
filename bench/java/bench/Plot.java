package bench;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/** The throughput plot: gnuplot over throughput.dat, written as throughput.png. */
final class Plot {
    private Plot() {}

    /** Plots the columns of work/throughput.dat after the size, {@code series} of them, into out. */
    static void throughput(Path out, Path work, long[] sizes, int series) throws Exception {
        List<String> tics = new ArrayList<>();
        for (long size : sizes) {
            tics.add("\"" + Format.size(size) + "\" " + size);
        }
        String script = String.join("\n",
                "set terminal pngcairo size 1000,640 noenhanced",
                "set output '" + out.resolve("throughput.png") + "'",
                "set title 'Throughput against message size (one writer, one reader)'",
                "set xlabel 'message size (bytes)'",
                "set ylabel 'MiB/s'",
                "set logscale xy 2",
                "set xtics (" + String.join(", ", tics) + ")",
                "set grid",
                "set key left top",
                "set datafile missing '?'",
                "file = '" + work.resolve("throughput.dat") + "'",
                "plot for [i=2:" + (series + 1) + "] file using 1:i with linespoints title columnheader(i)",
                "");
        Path gp = work.resolve("throughput.gp");
        Files.writeString(gp, script);
        Process p = new ProcessBuilder("gnuplot", gp.toString()).inheritIO().start();
        if (p.waitFor() != 0) {
            System.out.println("gnuplot failed: no plot");
        }
    }
}

package bench;

/** How long a fork warms up and measures: {@code --warmup-ms}, {@code --iterations}, {@code --iteration-ms}. */
final class Timing {
    final long warmupMs, iterations, iterationMs;

    Timing(Args args) {
        warmupMs = args.num("warmup-ms", 500);
        iterations = args.num("iterations", 5);
        iterationMs = args.num("iteration-ms", 200);
    }
}

package pipe;

/** Child JVM of {@link PrintTest}: calls {@link Pipe#Print} for each named case, in order. */
public final class PrintMain {
    private PrintMain() {}

    public static void main(String[] args) {
        for (String name : args) {
            Pipe.Print(PrintCase.valueOf(name).message);
        }
    }
}

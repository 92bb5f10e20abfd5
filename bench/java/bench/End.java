package bench;

/** One end of a connected pair that a {@link Transport} opens. */
abstract class End {
    /** Bytes read into (or, for pipe.Pipe, returned in place of) buffer; -1 at the end. */
    abstract int read(byte[] buffer, int count);

    /** Bytes written, or -1. */
    abstract int write(byte[] buffer, int count);

    abstract void close();
}

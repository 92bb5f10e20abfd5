package pipe;

/** How a pipe carries data: as a stream of bytes, or as whole messages. */
public enum PipeMode {
    /**
     * A stream of bytes: a read may return bytes of several writes, or part of one. Windows'
     * {@code PIPE_TYPE_BYTE}.
     */
    BYTE,

    /**
     * Whole messages: each write is one message, and the server end reads one message at a time
     * with {@link PipeConnection#readMessage()}. Windows' {@code PIPE_TYPE_MESSAGE}, read by the
     * server in {@code PIPE_READMODE_MESSAGE}. A client end reads the same data as bytes.
     */
    MESSAGE
}

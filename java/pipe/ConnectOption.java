package pipe;

/** How {@link PipeConnection#connect(String, java.time.Duration, ConnectOption...)} connects. */
public enum ConnectOption {
    /**
     * Wait for the server to appear when no pipe of the name exists, polling until the time-out,
     * instead of failing at once with {@link PipeNotFoundException}.
     */
    AWAIT_SERVER,

    /** Open the client end for reading only, as a pipe of {@link PipeDirection#OUTBOUND} needs. */
    READ_ONLY,

    /** Open the client end for writing only, as a pipe of {@link PipeDirection#INBOUND} needs. */
    WRITE_ONLY
}

package pipe;

/** Which way data flow through a pipe, as its server sees it. */
public enum PipeDirection {
    /** Both ways. Windows' {@code PIPE_ACCESS_DUPLEX}. */
    DUPLEX,

    /**
     * From the client to the server only: the server reads, the client writes (and connects with
     * {@link ConnectOption#WRITE_ONLY}). Windows' {@code PIPE_ACCESS_INBOUND}.
     */
    INBOUND,

    /**
     * From the server to the client only: the server writes, the client reads (and connects with
     * {@link ConnectOption#READ_ONLY}). Windows' {@code PIPE_ACCESS_OUTBOUND}.
     */
    OUTBOUND
}

package bench;

/**
 * A server that answers each client's one byte and then waits for the client to close, and the
 * client that connects to it. The server runs on a thread of its own until {@link #stopServing}.
 */
interface ConnectPeer {
    void serve() throws Exception;

    /** Connects, sends a byte, reads the answer and closes. */
    void connectOnce(byte[] ping) throws Exception;

    /**
     * Makes {@link #serve} return once it has answered every client so far: a client that sends
     * nothing wakes it wherever it waits.
     */
    void stopServing() throws Exception;
}

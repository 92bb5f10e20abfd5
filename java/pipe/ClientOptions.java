package pipe;

/**
 * What a client's connection allows, beside how it connects ({@link ConnectOption}): an immutable
 * value, made from {@link #defaults()} and changed with its {@code with} methods, each of which
 * returns a new value, for {@link PipeConnection#connect(String, java.time.Duration,
 * ClientOptions, ConnectOption...)}.
 *
 * <pre>{@code
 * ClientOptions options = ClientOptions.defaults().withMaxMessageSize(1 << 20);
 * try (PipeConnection pipe = PipeConnection.connect("events", Duration.ofSeconds(5), options)) {
 *     byte[] event = pipe.readMessage();  // at most 1 MiB, or PipeMessageTooLargeException
 * }
 * }</pre>
 *
 * <p>Instances of this class are immutable and safe for use by any number of threads.
 */
public final class ClientOptions {
    private static final ClientOptions DEFAULTS = new ClientOptions(PipeOptions.UNLIMITED_MESSAGE_SIZE);

    private final int maxMessageSize;

    private ClientOptions(int maxMessageSize) {
        this.maxMessageSize = maxMessageSize;
    }

    /**
     * The defaults: no limit of the size of a message read but the largest array.
     *
     * @return the default options
     */
    public static ClientOptions defaults() {
        return DEFAULTS;
    }

    /**
     * Returns these options with another limit of the size of a message that {@link
     * PipeConnection#readMessage()} reads on the client's end, as {@link
     * PipeOptions#withMaxMessageSize(int)} limits a server's ends. A longer message is read to its
     * end and discarded, and readMessage throws {@link PipeMessageTooLargeException}; the next
     * readMessage reads the next message. A server can then make the client hold no more than this
     * for one message, however long a message it writes.
     *
     * @param maxMessageSize bytes, 0 or more, or {@link PipeOptions#UNLIMITED_MESSAGE_SIZE}
     * @return the changed options
     * @throws IllegalArgumentException if {@code maxMessageSize} is negative
     */
    public ClientOptions withMaxMessageSize(int maxMessageSize) {
        if (maxMessageSize < 0) {
            throw new IllegalArgumentException("maxMessageSize must not be negative: " + maxMessageSize);
        }
        return new ClientOptions(maxMessageSize);
    }

    /**
     * Returns the limit of the size of a message read.
     *
     * @return bytes, or {@link PipeOptions#UNLIMITED_MESSAGE_SIZE}
     */
    public int maxMessageSize() {
        return maxMessageSize;
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof ClientOptions that && maxMessageSize == that.maxMessageSize;
    }

    @Override
    public int hashCode() {
        return Integer.hashCode(maxMessageSize);
    }

    @Override
    public String toString() {
        return "ClientOptions[maxMessageSize="
                + (maxMessageSize == PipeOptions.UNLIMITED_MESSAGE_SIZE ? "unlimited" : maxMessageSize) + "]";
    }
}

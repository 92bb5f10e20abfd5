package pipe;

import java.time.Duration;
import java.util.Objects;

/**
 * How a {@link PipeServer} creates its pipe instances: an immutable value, made from {@link
 * #defaults()} and changed with its {@code with} methods, each of which returns a new value.
 *
 * <pre>{@code
 * PipeOptions options = PipeOptions.defaults()
 *         .withMode(PipeMode.MESSAGE)
 *         .withMaxInstances(4);
 * }</pre>
 *
 * <p>Instances of this class are immutable and safe for use by any number of threads.
 */
public final class PipeOptions {
    /** The {@link #maxInstances()} of a pipe without a limit: Windows' {@code PIPE_UNLIMITED_INSTANCES}. */
    public static final int UNLIMITED_INSTANCES = Win32.PIPE_UNLIMITED_INSTANCES;

    /**
     * The {@link #maxMessageSize()} that sets no limit of its own: a message is then read whole up
     * to the largest array, {@code Integer.MAX_VALUE - 8} bytes.
     */
    public static final int UNLIMITED_MESSAGE_SIZE = Integer.MAX_VALUE;

    private static final PipeOptions DEFAULTS = new PipeOptions(PipeMode.BYTE, PipeDirection.DUPLEX,
            UNLIMITED_INSTANCES, 64 * 1024, Duration.ofMillis(50), true, UNLIMITED_MESSAGE_SIZE);

    private final PipeMode mode;
    private final PipeDirection direction;
    private final int maxInstances;
    private final int bufferSize;
    private final Duration defaultTimeout;
    private final boolean firstInstance;
    private final int maxMessageSize;

    private PipeOptions(PipeMode mode, PipeDirection direction, int maxInstances, int bufferSize,
            Duration defaultTimeout, boolean firstInstance, int maxMessageSize) {
        this.mode = mode;
        this.direction = direction;
        this.maxInstances = maxInstances;
        this.bufferSize = bufferSize;
        this.defaultTimeout = defaultTimeout;
        this.firstInstance = firstInstance;
        this.maxMessageSize = maxMessageSize;
    }

    /**
     * The defaults: byte mode, duplex, unlimited instances, buffers of 64 KiB, a default time-out
     * of 50 ms, first instance on, and no limit of the size of a message read.
     *
     * @return the default options
     */
    public static PipeOptions defaults() {
        return DEFAULTS;
    }

    /**
     * Returns these options with another mode.
     *
     * @param mode bytes or messages
     * @return the changed options
     */
    public PipeOptions withMode(PipeMode mode) {
        return new PipeOptions(Objects.requireNonNull(mode, "mode"), direction, maxInstances,
                bufferSize, defaultTimeout, firstInstance, maxMessageSize);
    }

    /**
     * Returns these options with another direction.
     *
     * @param direction which way data flow, as the server sees it
     * @return the changed options
     */
    public PipeOptions withDirection(PipeDirection direction) {
        return new PipeOptions(mode, Objects.requireNonNull(direction, "direction"), maxInstances,
                bufferSize, defaultTimeout, firstInstance, maxMessageSize);
    }

    /**
     * Returns these options with another limit of instances, that is of clients served at once.
     *
     * @param maxInstances 1 to 254, or {@link #UNLIMITED_INSTANCES}
     * @return the changed options
     * @throws IllegalArgumentException if {@code maxInstances} is out of range
     */
    public PipeOptions withMaxInstances(int maxInstances) {
        if (maxInstances < 1 || maxInstances > UNLIMITED_INSTANCES) {
            throw new IllegalArgumentException(
                    "maxInstances must be 1 to 254 or UNLIMITED_INSTANCES, not " + maxInstances);
        }
        return new PipeOptions(mode, direction, maxInstances, bufferSize, defaultTimeout,
                firstInstance, maxMessageSize);
    }

    /**
     * Returns these options with another size advised for each instance's buffers, one each way.
     *
     * @param bufferSize bytes; 0 lets the system choose
     * @return the changed options
     * @throws IllegalArgumentException if {@code bufferSize} is negative
     */
    public PipeOptions withBufferSize(int bufferSize) {
        if (bufferSize < 0) {
            throw new IllegalArgumentException("bufferSize must not be negative: " + bufferSize);
        }
        return new PipeOptions(mode, direction, maxInstances, bufferSize, defaultTimeout,
                firstInstance, maxMessageSize);
    }

    /**
     * Returns these options with another default time-out: how long a client's {@code
     * WaitNamedPipe} waits when it asks for the pipe's default. A fraction of a millisecond counts
     * as a whole one.
     *
     * @param defaultTimeout from 1 ms to {@link Integer#MAX_VALUE} ms
     * @return the changed options
     * @throws IllegalArgumentException if {@code defaultTimeout} is out of range
     */
    public PipeOptions withDefaultTimeout(Duration defaultTimeout) {
        Objects.requireNonNull(defaultTimeout, "defaultTimeout");
        if (defaultTimeout.isNegative() || defaultTimeout.isZero()
                || defaultTimeout.compareTo(Duration.ofMillis(Integer.MAX_VALUE)) > 0) {
            throw new IllegalArgumentException(
                    "defaultTimeout must be from 1 ms to " + Integer.MAX_VALUE + " ms: " + defaultTimeout);
        }
        return new PipeOptions(mode, direction, maxInstances, bufferSize, defaultTimeout,
                firstInstance, maxMessageSize);
    }

    /**
     * Returns these options with first instance on or off. On, the server's first instance is
     * created with {@code FILE_FLAG_FIRST_PIPE_INSTANCE}: opening fails with {@link
     * PipeAccessDeniedException} when the name is already served, so that no other process can
     * quietly serve the same name alongside.
     *
     * @param firstInstance whether the server must be the name's first
     * @return the changed options
     */
    public PipeOptions withFirstInstance(boolean firstInstance) {
        return new PipeOptions(mode, direction, maxInstances, bufferSize, defaultTimeout,
                firstInstance, maxMessageSize);
    }

    /**
     * Returns these options with another limit of the size of a message that {@link
     * PipeConnection#readMessage()} reads on a server end of a pipe of {@link PipeMode#MESSAGE}. A
     * longer message is read to its end and discarded, and readMessage throws {@link
     * PipeMessageTooLargeException}; the next readMessage reads the next message. A peer can then
     * make the server hold no more than this for one message, however long a message it writes.
     * A client's ends have a limit of their own: {@link ClientOptions#withMaxMessageSize(int)}.
     *
     * @param maxMessageSize bytes, 0 or more, or {@link #UNLIMITED_MESSAGE_SIZE}
     * @return the changed options
     * @throws IllegalArgumentException if {@code maxMessageSize} is negative
     */
    public PipeOptions withMaxMessageSize(int maxMessageSize) {
        if (maxMessageSize < 0) {
            throw new IllegalArgumentException("maxMessageSize must not be negative: " + maxMessageSize);
        }
        return new PipeOptions(mode, direction, maxInstances, bufferSize, defaultTimeout,
                firstInstance, maxMessageSize);
    }

    /**
     * Returns the mode.
     *
     * @return bytes or messages
     */
    public PipeMode mode() {
        return mode;
    }

    /**
     * Returns the direction.
     *
     * @return which way data flow, as the server sees it
     */
    public PipeDirection direction() {
        return direction;
    }

    /**
     * Returns the limit of instances.
     *
     * @return 1 to 254, or {@link #UNLIMITED_INSTANCES}
     */
    public int maxInstances() {
        return maxInstances;
    }

    /**
     * Returns the size advised for each buffer.
     *
     * @return bytes; 0 lets the system choose
     */
    public int bufferSize() {
        return bufferSize;
    }

    /**
     * Returns the default time-out of clients' waits.
     *
     * @return a positive duration
     */
    public Duration defaultTimeout() {
        return defaultTimeout;
    }

    /**
     * Returns whether the server must be the first to serve its name.
     *
     * @return whether the first instance carries {@code FILE_FLAG_FIRST_PIPE_INSTANCE}
     */
    public boolean firstInstance() {
        return firstInstance;
    }

    /**
     * Returns the limit of the size of a message read.
     *
     * @return bytes, or {@link #UNLIMITED_MESSAGE_SIZE}
     */
    public int maxMessageSize() {
        return maxMessageSize;
    }

    /** The default time-out in whole milliseconds, rounded up, as CreateNamedPipe takes it. */
    int defaultTimeoutMillis() {
        long millis = defaultTimeout.toMillis();
        return (int) (defaultTimeout.equals(Duration.ofMillis(millis)) ? millis : millis + 1);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof PipeOptions that
                && mode == that.mode
                && direction == that.direction
                && maxInstances == that.maxInstances
                && bufferSize == that.bufferSize
                && defaultTimeout.equals(that.defaultTimeout)
                && firstInstance == that.firstInstance
                && maxMessageSize == that.maxMessageSize;
    }

    @Override
    public int hashCode() {
        return Objects.hash(mode, direction, maxInstances, bufferSize, defaultTimeout, firstInstance,
                maxMessageSize);
    }

    @Override
    public String toString() {
        return "PipeOptions[mode=" + mode + ", direction=" + direction + ", maxInstances="
                + (maxInstances == UNLIMITED_INSTANCES ? "unlimited" : maxInstances)
                + ", bufferSize=" + bufferSize + ", defaultTimeout=" + defaultTimeout
                + ", firstInstance=" + firstInstance + ", maxMessageSize="
                + (maxMessageSize == UNLIMITED_MESSAGE_SIZE ? "unlimited" : maxMessageSize) + "]";
    }
}

package pipe;

/**
 * A message was longer than {@link PipeConnection#readMessage()} reads: than the connection's
 * limit (its server's {@link PipeOptions#maxMessageSize()}, or on a client end its {@link
 * ClientOptions#maxMessageSize()}), or than the largest array. The message has been read to
 * its end and discarded, so the next readMessage reads the next one. Carries {@code
 * ERROR_MORE_DATA} (234), Windows' code for a message that goes on past what a read takes.
 */
public class PipeMessageTooLargeException extends PipeException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception.
     *
     * @param message the detail message
     */
    public PipeMessageTooLargeException(String message) {
        super(message, Win32.ERROR_MORE_DATA);
    }
}

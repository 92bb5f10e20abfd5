package pipe;

import java.io.InterruptedIOException;

/**
 * A wait on a pipe ran out of time: a connect that found no free instance, or an accept that no
 * client came to, within its time-out. Like {@link java.net.SocketTimeoutException}, what timed out
 * can be tried again.
 */
public class PipeTimeoutException extends InterruptedIOException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception.
     *
     * @param message the detail message
     */
    public PipeTimeoutException(String message) {
        super(message);
    }
}

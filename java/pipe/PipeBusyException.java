package pipe;

/** Every instance of the pipe is busy with another client: Windows' {@code ERROR_PIPE_BUSY} (231). */
public class PipeBusyException extends PipeException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception.
     *
     * @param message the detail message
     */
    public PipeBusyException(String message) {
        super(message, Win32.ERROR_PIPE_BUSY);
    }
}

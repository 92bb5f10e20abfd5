package pipe;

/** The pipe refused the access asked for, or the name is already served where the server asked to be its first instance: Windows' {@code ERROR_ACCESS_DENIED} (5). */
public class PipeAccessDeniedException extends PipeException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception.
     *
     * @param message the detail message
     */
    public PipeAccessDeniedException(String message) {
        super(message, Win32.ERROR_ACCESS_DENIED);
    }
}

package pipe;

/** No pipe of the name exists, or none is left to connect to: Windows' {@code ERROR_FILE_NOT_FOUND} (2). */
public class PipeNotFoundException extends PipeException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception.
     *
     * @param message the detail message
     */
    public PipeNotFoundException(String message) {
        super(message, Win32.ERROR_FILE_NOT_FOUND);
    }
}

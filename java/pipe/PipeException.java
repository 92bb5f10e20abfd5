package pipe;

import java.io.IOException;

/**
 * A call on a pipe failed: carries the Windows error code that the call left, and a message that
 * names the call, the pipe and the system's text for the code, such as {@code "CreateFile
 * \\.\pipe\echo: Failed with error 231: All pipe instances are busy."}.
 *
 * <p>The codes that callers most often tell apart have subclasses: {@link PipeNotFoundException}
 * (2), {@link PipeAccessDeniedException} (5) and {@link PipeBusyException} (231); {@link
 * PipeMessageTooLargeException} (234) is a message that {@link PipeConnection#readMessage()}
 * discarded.
 */
public class PipeException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The Windows error code. */
    private final int errorCode;

    /**
     * Creates an exception with a message and the code it reports.
     *
     * @param message the detail message
     * @param errorCode the Windows error code, as {@link Pipe#GetLastError()} gives it
     */
    public PipeException(String message, int errorCode) {
        super(message);
        this.errorCode = errorCode;
    }

    /**
     * Returns the Windows error code that the failed call left.
     *
     * @return the code, such as {@link Win32#ERROR_PIPE_BUSY}
     */
    public int errorCode() {
        return errorCode;
    }

    /**
     * The exception for {@code call} on {@code pipeName} failing with {@code errorCode}: of the
     * subclass for the code, if it has one.
     */
    static PipeException of(String call, String pipeName, int errorCode) {
        String message = call + " " + pipeName + ": " + systemText(errorCode);
        return switch (errorCode) {
            case Win32.ERROR_FILE_NOT_FOUND -> new PipeNotFoundException(message);
            case Win32.ERROR_ACCESS_DENIED -> new PipeAccessDeniedException(message);
            case Win32.ERROR_PIPE_BUSY -> new PipeBusyException(message);
            default -> new PipeException(message, errorCode);
        };
    }

    /** FormatMessage's text, without the line break that closes it. */
    private static String systemText(int errorCode) {
        String text = Pipe.FormatMessage(errorCode);
        return text == null ? "Failed with error " + errorCode : text.strip();
    }
}

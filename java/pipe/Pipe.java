package pipe;

/**
 * Windows named pipes and file handles for Java: each method is one native call that wraps one
 * kernel32 function of the same name (the ANSI form where Windows has two).
 *
 * <p>Values cross as Windows gives them. A handle travels in an {@code int}: it is sign-extended
 * into the 64-bit {@code HANDLE} and a returned handle keeps its low 32 bits; {@code -1} is
 * {@link Win32#INVALID_HANDLE_VALUE}. Every other {@code int} parameter reaches Windows as a
 * {@code DWORD} with the same 32 bits, so flags with the top bit set, such as
 * {@link Win32#GENERIC_READ}, are negative here. A method that returns a Windows {@code BOOL}
 * returns it as an {@code int}, unchanged: 0 for failure, any other value for success.
 *
 * <p>No method throws, but for the VM's own errors (see {@link #ReadFile}). Each reports failure
 * through its failure value and leaves the reason in the calling thread's last-error code: call
 * {@link #GetLastError()} on the same thread, before any other method of this class, and {@link
 * #FormatMessage(int)} for its text. The caller owns every handle returned and closes it with
 * {@link #CloseHandle(int)}. Handle numbers are reused at once after {@code CloseHandle}, as on
 * Windows: a number used after its close can reach a newer file or pipe of this process, so never
 * use a handle, or close it again, once closed.
 *
 * <p>Thread safety: any method may be called from any thread, but the calls on one handle run one
 * at a time, in the order they come, as Windows runs them on a handle opened without overlapped
 * I/O, which every handle of this class is: {@code ReadFile}, {@code WriteFile}, {@code
 * FlushFileBuffers}, {@code ConnectNamedPipe} and {@code DisconnectNamedPipe} wait while another
 * thread's call on the same handle is under way. A write on one thread therefore waits behind a
 * read blocked on another; a conversation on one handle needs strict turns. Different handles,
 * the two ends of one pipe among them, do not wait for each other.
 *
 * <p>Arguments that Windows could not be given safely are refused before any system call, with
 * the failure value and {@link Win32#ERROR_INVALID_PARAMETER}: a {@code null} string or array, a
 * nonzero {@code securityAttributes} or {@code overlapped} (Java holds no native addresses, so 0
 * is the only valid value), a negative count, and a write count beyond the array.
 *
 * <p>Strings reach the ANSI calls as their modified UTF-8 bytes; names should be plain ASCII.
 * Windows reads those bytes in the ANSI code page, so a name with characters outside ASCII
 * reaches it as another name (under code page 1252, {@code "caf\u00e9"} becomes {@code
 * "caf\u00c3\u00a9"}), which a peer that names the pipe by its text does not find; {@link
 * Overlapped#CreateNamedPipeW}, {@link Overlapped#CreateFileW} and {@link
 * Overlapped#WaitNamedPipeW} take a name's text as it is. On Linux the ANSI calls read the bytes
 * as UTF-8, the text Java gave.
 *
 * <p>The class loads the native library {@code ostrel} ({@code libostrel.so}, {@code ostrel.dll})
 * when it is initialized, from the first of these places that applies:
 *
 * <ol>
 *   <li>{@code -Dostrel.library.path=FILE}: exactly that file, or the class fails to initialize;
 *   <li>{@code -Dostrel.library.system=true}: {@code System.loadLibrary("ostrel")}, from {@code
 *       java.library.path}, and nothing else;
 *   <li>the jar's own copy for this platform, extracted once into a directory of the user's own
 *       under {@code -Dostrel.tmpdir} (by default {@code java.io.tmpdir}), or, where that directory
 *       is refused, unwritable or mounted without execution rights, under the user's cache
 *       directory ({@code XDG_CACHE_HOME} or {@code ~/.cache} on Linux, {@code LOCALAPPDATA} on
 *       Windows);
 *   <li>when the jar holds no copy for this platform, {@code System.loadLibrary("ostrel")}.
 * </ol>
 *
 * <p>When every place fails, initialization throws one {@link UnsatisfiedLinkError} that names
 * the platform and each place tried, with each cause as a suppressed exception. A JVM that denies
 * native access ({@code --illegal-native-access=deny}, JDK 24 and later) makes it throw an {@link
 * IllegalCallerException} that says which {@code --enable-native-access} to add.
 */
public final class Pipe {
    static {
        LibraryLoader.load();
    }

    private Pipe() {}

    /**
     * Creates an instance of a named pipe: wraps {@code CreateNamedPipeA}.
     *
     * @param name the pipe's name, {@code \\.\pipe\NAME}
     * @param openMode {@code PIPE_ACCESS_*} with {@code FILE_FLAG_*}, such as
     *     {@link Win32#PIPE_ACCESS_DUPLEX}
     * @param pipeMode {@code PIPE_TYPE_*}, {@code PIPE_READMODE_*} and {@code PIPE_WAIT}
     * @param maxInstances 1 to 254, or {@link Win32#PIPE_UNLIMITED_INSTANCES}
     * @param outBufferSize the advised size of the outbound buffer, in bytes
     * @param inBufferSize the advised size of the inbound buffer, in bytes
     * @param defaultTimeOut the time-out in milliseconds that {@link #WaitNamedPipe} takes for
     *     {@link Win32#NMPWAIT_USE_DEFAULT_WAIT}; 0 means 50
     * @param securityAttributes must be 0
     * @return the instance's handle, or -1 on failure. Expect {@code ERROR_INVALID_NAME} (123),
     *     {@code ERROR_PIPE_BUSY} (231) when all instances exist, {@code ERROR_ACCESS_DENIED} (5)
     *     for {@code FILE_FLAG_FIRST_PIPE_INSTANCE} on an existing pipe, {@code
     *     ERROR_INVALID_PARAMETER} (87).
     */
    public static native int CreateNamedPipe(
            String name,
            int openMode,
            int pipeMode,
            int maxInstances,
            int outBufferSize,
            int inBufferSize,
            int defaultTimeOut,
            int securityAttributes);

    /**
     * Waits until a client connects to a pipe instance: wraps {@code ConnectNamedPipe}. Blocks the
     * calling thread.
     *
     * @param handle a handle from {@link #CreateNamedPipe}
     * @param overlapped must be 0
     * @return nonzero once a client is connected, 0 on failure. A client that connected before
     *     this call gives 0 with {@code ERROR_PIPE_CONNECTED} (535), which means connected. Also
     *     {@code ERROR_NO_DATA} (232) when the client has come and gone, {@code
     *     ERROR_INVALID_FUNCTION} (1) for a handle that is no server end, {@code
     *     ERROR_INVALID_HANDLE} (6), {@code ERROR_INVALID_PARAMETER} (87). On Linux, a handle
     *     closed by another thread meanwhile gives {@code ERROR_BROKEN_PIPE} (109).
     */
    public static native int ConnectNamedPipe(int handle, int overlapped);

    /**
     * Returns the calling thread's last-error code: wraps {@code GetLastError}.
     *
     * @return the code's 32 bits; codes with the top bit set are negative
     */
    public static native int GetLastError();

    /**
     * Closes a handle: wraps {@code CloseHandle}. A thread blocked on the handle wakes with a
     * failure; calls waiting for their turn on it (see the class's thread safety) fail with {@code
     * ERROR_INVALID_HANDLE} (6). The number may be handed out again by the next call that opens
     * something.
     *
     * @param handle a handle from {@link #CreateNamedPipe} or {@link #CreateFile}
     * @return nonzero on success, 0 on failure: {@code ERROR_INVALID_HANDLE} (6) for a handle that
     *     is not open
     */
    public static native int CloseHandle(int handle);

    /**
     * Reads bytes with one call of {@code ReadFile}. Blocks the calling thread until data arrive.
     *
     * @param handle an open handle with read access
     * @param bytesToRead the most bytes to read; not negative
     * @return a new array of exactly the bytes read, empty at the end of a file; {@code null} on
     *     failure. When a message is longer than {@code bytesToRead}, its first bytes come back
     *     and the last-error code is {@code ERROR_MORE_DATA} (234): read again for the rest.
     *     Failures: {@code ERROR_BROKEN_PIPE} (109) when the writer has closed, {@code
     *     ERROR_PIPE_NOT_CONNECTED} (233), {@code ERROR_PIPE_LISTENING} (536), {@code
     *     ERROR_ACCESS_DENIED} (5), {@code ERROR_INVALID_HANDLE} (6), {@code
     *     ERROR_INVALID_PARAMETER} (87).
     * @throws OutOfMemoryError when the VM cannot allocate the array for the bytes read: the native
     *     call returns with the VM's error pending, and the bytes it read are lost, since they have
     *     left the pipe, or moved the file's position, all the same
     */
    public static native byte[] ReadFile(int handle, int bytesToRead);

    /**
     * Writes the first {@code bytesToWrite} bytes of {@code data} with one call of {@code
     * WriteFile}.
     *
     * @param handle an open handle with write access
     * @param data the bytes; never changed
     * @param bytesToWrite how many bytes from index 0; 0 to {@code data.length}
     * @return the count written, or -1 on failure: {@code ERROR_NO_DATA} (232) when the reader
     *     has closed, {@code ERROR_PIPE_NOT_CONNECTED} (233), {@code ERROR_PIPE_LISTENING} (536),
     *     {@code ERROR_ACCESS_DENIED} (5), {@code ERROR_INVALID_HANDLE} (6), {@code
     *     ERROR_INVALID_PARAMETER} (87).
     */
    public static native int WriteFile(int handle, byte[] data, int bytesToWrite);

    /**
     * Flushes a handle's buffers: wraps {@code FlushFileBuffers}. On a pipe, blocks until the
     * peer has read everything written.
     *
     * @param handle an open handle with write access
     * @return nonzero on success, 0 on failure: {@code ERROR_ACCESS_DENIED} (5), {@code
     *     ERROR_INVALID_HANDLE} (6), {@code ERROR_BROKEN_PIPE} (109) when the peer closes while
     *     the flush waits, leaving data unread, {@code ERROR_PIPE_NOT_CONNECTED} (233) when the
     *     server disconnects the client that flushes
     */
    public static native int FlushFileBuffers(int handle);

    /**
     * Ends the connection of a pipe instance with its client: wraps {@code DisconnectNamedPipe}.
     * The instance can then serve the next client through {@link #ConnectNamedPipe}.
     *
     * @param handle a handle from {@link #CreateNamedPipe}
     * @return nonzero on success, 0 on failure: {@code ERROR_PIPE_LISTENING} (536) when no client
     *     has come, {@code ERROR_PIPE_NOT_CONNECTED} (233) when already disconnected, {@code
     *     ERROR_NOT_SUPPORTED} (50) for a client end, {@code ERROR_INVALID_FUNCTION} (1) for a
     *     handle that is no pipe, {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int DisconnectNamedPipe(int handle);

    /**
     * Opens a file, a device or the client end of a named pipe: wraps {@code CreateFileA}.
     *
     * @param fileName a path, or {@code \\.\pipe\NAME}
     * @param desiredAccess {@link Win32#GENERIC_READ}, {@link Win32#GENERIC_WRITE}, both, or 0
     * @param shareMode {@code FILE_SHARE_*}
     * @param securityAttributes must be 0
     * @param creationDisposition {@link Win32#CREATE_NEW}, {@link Win32#CREATE_ALWAYS}, {@link
     *     Win32#OPEN_EXISTING}, {@link Win32#OPEN_ALWAYS} or {@link Win32#TRUNCATE_EXISTING}
     * @param flagsAndAttributes {@code FILE_ATTRIBUTE_*} and {@code FILE_FLAG_*}
     * @param templateFile 0
     * @return the handle, or -1 on failure: {@code ERROR_FILE_NOT_FOUND} (2), {@code
     *     ERROR_PATH_NOT_FOUND} (3), {@code ERROR_ACCESS_DENIED} (5), {@code
     *     ERROR_SHARING_VIOLATION} (32), {@code ERROR_FILE_EXISTS} (80), {@code ERROR_PIPE_BUSY}
     *     (231), {@code ERROR_INVALID_NAME} (123), {@code ERROR_INVALID_PARAMETER} (87). A
     *     successful {@code CREATE_ALWAYS} or {@code OPEN_ALWAYS} of an existing file leaves
     *     {@code ERROR_ALREADY_EXISTS} (183).
     */
    public static native int CreateFile(
            String fileName,
            int desiredAccess,
            int shareMode,
            int securityAttributes,
            int creationDisposition,
            int flagsAndAttributes,
            int templateFile);

    /**
     * Waits until an instance of a named pipe is free for a client: wraps {@code WaitNamedPipeA}.
     * Blocks the calling thread.
     *
     * @param name the pipe's name, {@code \\.\pipe\NAME}
     * @param timeOut milliseconds, {@link Win32#NMPWAIT_USE_DEFAULT_WAIT} (0) for the pipe's
     *     default or {@link Win32#NMPWAIT_WAIT_FOREVER} (-1)
     * @return nonzero once an instance is free, 0 on failure: {@code ERROR_SEM_TIMEOUT} (121),
     *     {@code ERROR_FILE_NOT_FOUND} (2) when no such pipe exists, {@code ERROR_HANDLES_CLOSED}
     *     (676) when the pipe's last instance closes during the wait, {@code ERROR_INVALID_NAME}
     *     (123), {@code ERROR_INVALID_PARAMETER} (87)
     */
    public static native int WaitNamedPipe(String name, int timeOut);

    /**
     * Turns an error code into text with {@code FormatMessageA}, in the user's default language.
     *
     * @param errorCode a code, as a rule from {@link #GetLastError()}
     * @return {@code "Failed with error CODE: TEXT"}, where TEXT is the system's message as it
     *     stands, closing line break included, and is empty for a code the system has no message
     *     for; {@code null} only when memory runs out
     */
    public static native String FormatMessage(int errorCode);

    /**
     * Writes {@code "Native: " + message + "\n"} on the process's standard output with the C
     * runtime's {@code printf}, without flushing: the line leaves with the C stream's buffer, not
     * in order with {@code System.out}. On Windows that stream is in text mode, so each line feed,
     * the echo line's and any in the message, reaches the output as CR LF. A {@code null} message
     * prints nothing and leaves {@code ERROR_INVALID_PARAMETER} (87).
     *
     * @param message the text, written as its modified UTF-8 bytes
     */
    public static native void Print(String message);
}

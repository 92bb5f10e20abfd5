/**
 * Windows named pipes for Java: servers, clients and their connections, on Windows and, through
 * this library's own stand-in for kernel32, on Linux, with the same results and error codes.
 *
 * <h2>Where to start</h2>
 * <ul>
 *   <li>{@link pipe.PipeServer#open(String, PipeOptions)} serves a pipe, and {@link
 *       pipe.PipeServer#accept()} returns a {@link pipe.PipeConnection} for each client.
 *   <li>{@link pipe.PipeConnection#connect(String, java.time.Duration, ConnectOption...)} connects
 *       to a pipe as a client.
 *   <li>A {@link pipe.PipeConnection} reads and writes bytes, as a channel or through its streams,
 *       and whole messages on a pipe of {@link pipe.PipeMode#MESSAGE}.
 *   <li>{@link pipe.PipeOptions} says how a server creates its instances: {@link pipe.PipeMode},
 *       {@link pipe.PipeDirection}, how many instances, their buffers; {@link pipe.ConnectOption}
 *       says how a client connects, and {@link pipe.ClientOptions} what its connection allows.
 *   <li>A failed call throws a {@link pipe.PipeException}, which carries Windows' error code, or
 *       one of its subclasses {@link pipe.PipeNotFoundException}, {@link
 *       pipe.PipeAccessDeniedException}, {@link pipe.PipeBusyException} and {@link
 *       pipe.PipeMessageTooLargeException}; a time-out that runs out throws a {@link
 *       pipe.PipeTimeoutException}.
 * </ul>
 *
 * <pre>{@code
 * import java.nio.charset.StandardCharsets;
 * import java.time.Duration;
 * import pipe.PipeConnection;
 *
 * try (PipeConnection pipe = PipeConnection.connect("echo", Duration.ofSeconds(5))) {
 *     pipe.writeMessage("hello".getBytes(StandardCharsets.UTF_8));
 * }
 * }</pre>
 *
 * <h2>Below them</h2>
 * {@link pipe.Pipe} has the native methods, each one kernel32 call with Windows' own arguments,
 * results and error codes, which throw nothing; {@link pipe.Win32} has Windows' constants. The
 * classes above are plain Java over them. {@code Pipe} also says where the native library is
 * loaded from.
 *
 * <p>Each class states what it allows from several threads at once.
 */
package pipe;

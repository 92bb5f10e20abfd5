package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static pipe.Calls.call;

import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Named pipes are not built on Linux yet: every call that needs one fails with
 * ERROR_CALL_NOT_IMPLEMENTED rather than pretend. The named-pipe tests replace this class.
 */
class NamedPipeTest {
    private static final String NAME = "\\\\.\\pipe\\ostrel-jvm-" + ProcessHandle.current().pid();

    static Stream<Arguments> calls() {
        return Stream.of(
                Arguments.of("CreateNamedPipe", -1, (Supplier<Object>) () -> Pipe.CreateNamedPipe(
                        NAME, Win32.PIPE_ACCESS_DUPLEX,
                        Win32.PIPE_TYPE_BYTE | Win32.PIPE_READMODE_BYTE | Win32.PIPE_WAIT, 1, 4096,
                        4096, 0, 0)),
                Arguments.of("WaitNamedPipe", 0, (Supplier<Object>) () -> Pipe.WaitNamedPipe(
                        NAME, Win32.NMPWAIT_USE_DEFAULT_WAIT)),
                Arguments.of("CreateFile of a pipe name", -1, (Supplier<Object>) () ->
                        Pipe.CreateFile(NAME, Win32.GENERIC_READ | Win32.GENERIC_WRITE, 0, 0,
                                Win32.OPEN_EXISTING, 0, 0)),
                Arguments.of("ConnectNamedPipe", 0, (Supplier<Object>) () ->
                        Pipe.ConnectNamedPipe(1, 0)),
                Arguments.of("DisconnectNamedPipe", 0, (Supplier<Object>) () ->
                        Pipe.DisconnectNamedPipe(1)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("calls")
    void failsAsNotImplemented(String what, Object failureValue, Supplier<Object> nativeCall) {
        Calls.leaveLastError(Win32.ERROR_INVALID_PARAMETER);
        Calls.Outcome outcome = call(nativeCall);
        assertEquals(failureValue, outcome.result());
        assertEquals(Win32.ERROR_CALL_NOT_IMPLEMENTED, outcome.error());
    }
}

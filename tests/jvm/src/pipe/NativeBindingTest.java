package pipe;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.Map;
import java.util.TreeSet;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Each native method of {@link Pipe} finds its export in libostrel.so: a missing or misnamed one
 * throws UnsatisfiedLinkError at its first call. The calls are ones whose result is settled.
 */
class NativeBindingTest {
    private static final Object NO_RESULT = "void";

    /** One settled call per native method, with the result it must give. */
    private static final Map<String, Arguments> CALLS = Map.ofEntries(
            entry("CreateNamedPipe", -1, () -> Pipe.CreateNamedPipe(null, 0, 0, 1, 0, 0, 0, 0)),
            entry("ConnectNamedPipe", 0, () -> Pipe.ConnectNamedPipe(0, 1)),
            entry("GetLastError", Win32.ERROR_INVALID_PARAMETER, () -> {
                Pipe.ReadFile(0, -1);
                return Pipe.GetLastError();
            }),
            entry("CloseHandle", 0, () -> Pipe.CloseHandle(0)),
            entry("ReadFile", null, () -> Pipe.ReadFile(0, 1)),
            entry("WriteFile", -1, () -> Pipe.WriteFile(0, new byte[1], 1)),
            entry("FlushFileBuffers", 0, () -> Pipe.FlushFileBuffers(0)),
            entry("DisconnectNamedPipe", 0, () -> Pipe.DisconnectNamedPipe(0)),
            entry("CreateFile", -1, () -> Pipe.CreateFile(
                    "/nonexistent-ostrel-dir/file", Win32.GENERIC_READ, 0, 0,
                    Win32.OPEN_EXISTING, 0, 0)),
            entry("WaitNamedPipe", 0, () -> Pipe.WaitNamedPipe(null, 0)),
            entry("FormatMessage", "Failed with error 74565: ", () -> Pipe.FormatMessage(74565)),
            entry("Print", NO_RESULT, () -> {
                Pipe.Print(null);
                return NO_RESULT;
            }));

    private static Map.Entry<String, Arguments> entry(String name, Object result,
            Supplier<Object> call) {
        return Map.entry(name, Arguments.of(name, result, call));
    }

    static Stream<Arguments> calls() {
        return CALLS.values().stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("calls")
    void nativeMethodBindsAndAnswers(String name, Object result, Supplier<Object> call) {
        assertEquals(result, call.get());
    }

    @Test
    void everyNativeMethodIsCalledAbove() {
        var natives = Arrays.stream(Pipe.class.getDeclaredMethods())
                .filter(method -> Modifier.isNative(method.getModifiers()))
                .collect(Collectors.toList());
        for (Method method : natives) {
            assertTrue(Modifier.isPublic(method.getModifiers())
                    && Modifier.isStatic(method.getModifiers()), method.toString());
        }
        assertEquals(new TreeSet<>(CALLS.keySet()),
                natives.stream().map(Method::getName).collect(Collectors.toCollection(TreeSet::new)));
    }
}

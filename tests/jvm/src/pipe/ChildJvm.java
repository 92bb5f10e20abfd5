package pipe;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.net.URISyntaxException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A second JVM of this test JVM's JDK, started as this one was: -Xcheck:jni, its library path and
 * the properties that tell pipe.Pipe where the library is.
 */
final class ChildJvm {
    private ChildJvm() {}

    /** A process builder for {@code mainClass} with {@code arguments}, on this JVM's class path. */
    static ProcessBuilder builder(Class<?> mainClass, List<String> arguments) throws URISyntaxException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        // The flags that keep a newer JDK quiet about native access, as this JVM got them.
        for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (argument.startsWith("--enable-native-access")) {
                command.add(argument);
            }
        }
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        for (String property : new String[] {"ostrel.library.path", "ostrel.library.system"}) {
            if (System.getProperty(property) != null) {
                command.add("-D" + property + "=" + System.getProperty(property));
            }
        }
        command.add("-cp");
        command.add(location(mainClass) + File.pathSeparator + location(Pipe.class));
        command.add(mainClass.getName());
        command.addAll(arguments);
        ProcessBuilder builder = new ProcessBuilder(command);
        for (String variable : new String[] {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}) {
            builder.environment().remove(variable); // the JVM would announce them on stderr
        }
        return builder;
    }

    private static String location(Class<?> type) throws URISyntaxException {
        return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }
}

package pipe;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static pipe.ApiFixture.LONG;
import static pipe.ApiFixture.ascii;
import static pipe.ApiFixture.await;
import static pipe.ApiFixture.readFully;
import static pipe.ApiFixture.text;
import static pipe.ApiFixture.uniqueName;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The names PipeServer.open and PipeConnection.connect take: pipe names in their spellings, and
 * nothing else, since the calls beneath open files and devices as well.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PipeNameTest {
    private static final String FULL = "\\\\.\\pipe\\";
    private final ApiFixture fixture = new ApiFixture();

    @AfterEach
    void stopThreads() {
        fixture.close();
    }

    /** A spelling of a pipe's name, and its full name: each a format of the bare name. */
    static Stream<Arguments> pipeNames() {
        return Stream.of(
                Arguments.of("%s", FULL + "%s"),
                Arguments.of(FULL + "%s", FULL + "%s"),
                Arguments.of("//./pipe/%s", FULL + "%s"),
                Arguments.of("\\\\./PIPE\\%s", FULL + "%s"),
                Arguments.of("%s/part.x", FULL + "%s\\part.x"),
                Arguments.of("//./pipe/%s\\a b/...c", FULL + "%s\\a b\\...c"));
    }

    @ParameterizedTest
    @MethodSource("pipeNames")
    void everySpellingOfAPipeNameReachesThePipeUnderItsFullName(String spelling, String full)
            throws Exception {
        String name = uniqueName("spelt");
        String spelt = String.format(spelling, name);
        String fullName = String.format(full, name);
        try (PipeServer server = PipeServer.open(spelt)) {
            assertEquals(fullName, server.name());
            Future<PipeConnection> accepted = fixture.inBackground(server::accept);
            try (PipeConnection client = PipeConnection.connect(spelt, LONG);
                    PipeConnection served = await(accepted)) {
                assertEquals(server.name(), client.name());
                client.writeMessage(ascii("spelt"));
                assertEquals("spelt", text(readFully(served, 5)));
            }
            // The full name reaches the same pipe as its spelling.
            Future<PipeConnection> again = fixture.inBackground(server::accept);
            try (PipeConnection client = PipeConnection.connect(fullName, LONG);
                    PipeConnection served = await(again)) {
                served.writeMessage(ascii("full"));
                assertEquals("full", text(readFully(client, 4)));
            }
        }
    }

    /** Names, made of a bare pipe name, that are no pipe's: files, devices, the pipe device itself. */
    static Stream<Arguments> notPipeNames() {
        return Stream.of(
                "\\\\?\\pipe\\%s", "\\\\?\\%s", "\\\\.\\%s", "\\\\.\\pipex\\%s", "\\\\.\\NUL",
                "\\\\.\\pipe", "\\\\.\\pipe\\", "//./pipe/", "\\\\.\\pipe\\..\\%s", "\\\\.\\pipe\\%s\\..",
                "%s\\..\\..\\C:\\Windows\\win.ini", "..", ".", " ", "%s/.", "%s\\", "%s\\\\x", "%s\\. .",
                "\\%s", "/%s", "\\\\\\pipe\\%s", "\\\\server\\share\\%s", "\\\\server\\pipe\\",
                "\\\\server\\pipe\\..\\%s", "\\\\server")
                .map(Arguments::of);
    }

    @ParameterizedTest
    @MethodSource("notPipeNames")
    void namesOfNoPipeAreRefusedBeforeAnyCall(String form) {
        String name = String.format(form, uniqueName("refused"));
        IllegalArgumentException served = assertThrows(IllegalArgumentException.class,
                () -> PipeServer.open(name).close());
        IllegalArgumentException reached = assertThrows(IllegalArgumentException.class,
                () -> PipeConnection.connect(name, Duration.ZERO).close());
        for (IllegalArgumentException refused : new IllegalArgumentException[] {served, reached}) {
            assertTrue(refused.getMessage().contains("\"" + name + "\"")
                    && refused.getMessage().contains("\\\\.\\pipe\\NAME (or //./pipe/NAME), "
                            + "\\\\SERVER\\pipe\\NAME, or NAME alone"), refused::getMessage);
        }
    }

    /** The file names that reached a file before: a literal path, and a path spelt as a share. */
    @Test
    void aFilesNameOpensNoFile(@TempDir Path directory) throws Exception {
        Path file = Files.writeString(directory.resolve("victim"), "unchanged").toAbsolutePath();
        String posix = file.toString();
        String[] names = {"\\\\?\\" + posix, "\\\\" + posix.substring(1).replace('/', '\\'),
                "//" + posix.substring(1), "\\\\?\\" + posix.replace('/', '\\')};
        for (String name : names) {
            assertThrows(IllegalArgumentException.class, () -> {
                try (PipeConnection opened = PipeConnection.connect(name, Duration.ZERO)) {
                    opened.writeMessage(ascii("overwritten"));
                }
            }, name);
            assertThrows(IllegalArgumentException.class, () -> PipeServer.open(name).close(), name);
        }
        assertArrayEquals(ascii("unchanged"), Files.readAllBytes(file));
    }

    /** Another computer's pipe name goes to the system as it stands, which answers it. */
    @ParameterizedTest
    @MethodSource("remoteForms")
    void anotherComputersPipeNameReachesTheSystem(String form) {
        String name = String.format(form, uniqueName("remote"));
        PipeException refused = assertThrows(PipeException.class,
                () -> PipeConnection.connect(name, Duration.ZERO).close());
        assertTrue(refused.getMessage().startsWith("CreateFile " + name + ": "), refused::getMessage);
        PipeException notCreated = assertThrows(PipeException.class,
                () -> PipeServer.open(name).close());
        assertTrue(notCreated.getMessage().startsWith("CreateNamedPipe " + name + ": "),
                notCreated::getMessage);
    }

    static Stream<Arguments> remoteForms() {
        return Stream.of("\\\\ostrel-no-such-host\\pipe\\%s", "//ostrel-no-such-host/PIPE/%s").map(Arguments::of);
    }
}

package ostrel.jar;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Properties;
import java.util.jar.JarFile;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Where pipe.Pipe's loader takes the library from, each case in a fresh JVM with the jar under
 * test and no java.library.path. Every child extracts under its own temporary directory and has
 * its own XDG_CACHE_HOME, so no case sees another's copy.
 */
class LoaderTest {
    private static String version;
    private static String hash;

    @TempDir Path dir;
    private Path tmpdir;
    private Path cache;

    @BeforeAll
    static void readIndex() throws IOException {
        try (JarFile jar = new JarFile(LoadProbeJvm.JAR.toFile());
                InputStream in = jar.getInputStream(jar.getEntry("ostrel/native/index"))) {
            Properties index = new Properties();
            index.load(in);
            version = index.getProperty("version");
            hash = index.getProperty("linux-x86_64/libostrel.so");
        }
        assertTrue(version != null && hash != null, "the jar's index names its version and libostrel.so");
    }

    @BeforeEach
    void directories() throws IOException {
        tmpdir = Files.createDirectory(dir.resolve("tmp"));
        cache = dir.resolve("cache");
    }

    /** A child that extracts under {@link #tmpdir} and falls back to {@link #cache}. */
    private LoadProbeJvm child(LoadProbeJvm.Placement placement) {
        return new LoadProbeJvm(placement).option("-Dostrel.tmpdir=" + tmpdir).environment("XDG_CACHE_HOME", cache.toString());
    }

    private LoadProbeJvm child() {
        return child(LoadProbeJvm.Placement.CLASS_PATH);
    }

    private static Path userDirectory(Path base) {
        return base.resolve("ostrel-" + System.getProperty("user.name"));
    }

    /** Where a copy extracted under {@code base} is loaded from. */
    private static Path extracted(Path userDirectory) {
        return userDirectory.resolve(version + "-" + hash).resolve("libostrel.so");
    }

    private static void assertLoaded(Path expected, LoadProbeJvm.Outcome outcome) {
        assertAll(() -> assertEquals(0, outcome.exitValue(), outcome::toString),
                () -> assertNull(outcome.get("error"), outcome::toString),
                () -> assertEquals(expected.toString(), outcome.get("loaded"), outcome::toString));
    }

    /** The copy is whole, alone in its directory (no temporary file left), and private. */
    private static void assertSoleWholeCopy(Path userDirectory) throws Exception {
        Path copy = extracted(userDirectory);
        assertEquals(hash, sha256(copy));
        try (Stream<Path> files = Files.list(copy.getParent())) {
            assertEquals(List.of(copy), files.toList());
        }
        assertEquals("rwx------", PosixFilePermissions.toString(
                Files.getPosixFilePermissions(userDirectory, LinkOption.NOFOLLOW_LINKS)));
    }

    @ParameterizedTest
    @EnumSource(LoadProbeJvm.Placement.class)
    void firstLoadExtractsIntoAnEmptyDirectory(LoadProbeJvm.Placement placement) throws Exception {
        LoadProbeJvm.Outcome outcome = child(placement).run();

        assertLoaded(extracted(userDirectory(tmpdir)), outcome);
        assertEquals(placement == LoadProbeJvm.Placement.MODULE_PATH ? "ostrel" : "null", outcome.get("module"));
        assertSoleWholeCopy(userDirectory(tmpdir));
        assertFalse(Files.exists(cache), "the cache directory is for when the first place fails");
        assertEquals("", outcome.stderr());
    }

    @Test
    void eightJvmsAtOnceShareOneWholeCopy() throws Exception {
        List<Process> children = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            children.add(child().start());
        }
        for (Process process : children) {
            assertLoaded(extracted(userDirectory(tmpdir)), LoadProbeJvm.outcome(process));
        }
        assertSoleWholeCopy(userDirectory(tmpdir));
    }

    /** What becomes of the cached copy between a first load and a second. */
    enum CachedCopy {
        INTACT,
        ONE_BYTE_CHANGED,
        EMPTY;

        void apply(Path copy) throws IOException {
            byte[] bytes = Files.readAllBytes(copy);
            switch (this) {
                case INTACT:
                    return;
                case ONE_BYTE_CHANGED:
                    bytes[bytes.length / 2] ^= 0x01;
                    break;
                case EMPTY:
                    bytes = new byte[0];
                    break;
            }
            Files.write(copy, bytes);
        }
    }

    @ParameterizedTest
    @EnumSource(CachedCopy.class)
    void cachedCopyIsReusedWhileWholeAndReplacedOtherwise(CachedCopy change) throws Exception {
        Path copy = extracted(userDirectory(tmpdir));
        assertLoaded(copy, child().run());
        change.apply(copy);
        Object before = Files.readAttributes(copy, "unix:ino").get("ino");

        assertLoaded(copy, child().run());

        Object after = Files.readAttributes(copy, "unix:ino").get("ino");
        if (change == CachedCopy.INTACT) {
            assertEquals(before, after, "a whole copy is loaded as it is, not written again");
        } else {
            assertNotEquals(before, after, "a damaged copy is replaced by a new file");
        }
        assertSoleWholeCopy(userDirectory(tmpdir));
    }

    /** How the user's directory under the temporary directory can be unfit for the library. */
    enum UnfitDirectory {
        OPEN_TO_OTHERS,
        OWNED_BY_ANOTHER_USER,
        SYMBOLIC_LINK;

        void make(Path directory, Path elsewhere) throws IOException {
            switch (this) {
                case OPEN_TO_OTHERS:
                    Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(
                            PosixFilePermissions.fromString("rwxr-xr-x")));
                    Files.setPosixFilePermissions(directory, PosixFilePermissions.fromString("rwxr-xr-x"));
                    break;
                case OWNED_BY_ANOTHER_USER:
                    Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(
                            PosixFilePermissions.fromString("rwx------")));
                    Files.setAttribute(directory, "unix:uid", 65534);
                    break;
                case SYMBOLIC_LINK:
                    Files.createDirectory(elsewhere, PosixFilePermissions.asFileAttribute(
                            PosixFilePermissions.fromString("rwx------")));
                    Files.createSymbolicLink(directory, elsewhere);
                    break;
            }
        }
    }

    @ParameterizedTest
    @EnumSource(UnfitDirectory.class)
    void unfitDirectoryIsRefusedAndTheCacheUsed(UnfitDirectory unfit) throws Exception {
        assumeTrue(unfit != UnfitDirectory.OWNED_BY_ANOTHER_USER || isRoot(), "only root can give a directory away");
        Path refused = userDirectory(tmpdir);
        Path elsewhere = dir.resolve("elsewhere");
        unfit.make(refused, elsewhere);

        assertLoaded(extracted(cache.resolve("ostrel")), child().run());

        assertSoleWholeCopy(cache.resolve("ostrel"));
        Path inside = unfit == UnfitDirectory.SYMBOLIC_LINK ? elsewhere : refused;
        try (Stream<Path> files = Files.list(inside)) {
            assertEquals(List.of(), files.toList(), "nothing is written into a refused directory");
        }
    }

    @Test
    void noexecDirectoryFallsBackToTheCache() throws Exception {
        assumeTrue(isRoot(), "only root can mount a file system");
        Path noexec = Files.createDirectory(dir.resolve("noexec"));
        assumeTrue(command("mount", "-t", "tmpfs", "-o", "noexec,size=16m", "tmpfs", noexec.toString()) == 0,
                "cannot mount a tmpfs here");
        try {
            LoadProbeJvm.Outcome outcome = child().option("-Dostrel.tmpdir=" + noexec).run();

            assertLoaded(extracted(cache.resolve("ostrel")), outcome);
            assertEquals(hash, sha256(extracted(userDirectory(noexec))), "the first copy was whole, only not loadable");
        } finally {
            assertEquals(0, unmount(noexec));
        }
    }

    @Test
    void aUserWithoutANameGetsADirectoryOfItsOwnAndNoCacheInTheWorkingDirectory() throws Exception {
        assumeTrue(isRoot(), "only root can start a JVM as another user");
        int uid = 1_999_999;
        assumeTrue(command("getent", "passwd", Integer.toString(uid)) == 2, "uid " + uid + " has a name here");
        // Such a user, as containers often run, has no user.name ("?") and no user.home ("?").
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwx--x--x"));
        Files.setPosixFilePermissions(tmpdir, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path work = Files.createDirectory(dir.resolve("work"));
        Files.setPosixFilePermissions(work, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path own = tmpdir.resolve("ostrel-_");
        Path jars = Files.createDirectory(dir.resolve("jars"));
        Files.setPosixFilePermissions(jars, PosixFilePermissions.fromString("rwxr-xr-x"));

        LoadProbeJvm.Outcome loaded = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(uid).on(jars).in(work)
                .environment("XDG_CACHE_HOME", "").option("-Dostrel.tmpdir=" + tmpdir).run();

        assertLoaded(extracted(own), loaded);
        assertEquals(uid, Files.getAttribute(own, "unix:uid", LinkOption.NOFOLLOW_LINKS));
        assertSoleWholeCopy(own);

        // Refused there, it has no cache directory: none is made relative to where it runs.
        Files.setPosixFilePermissions(own, PosixFilePermissions.fromString("rwxr-xr-x"));
        LoadProbeJvm.Outcome refused = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(uid).on(jars).in(work)
                .environment("XDG_CACHE_HOME", "").option("-Dostrel.tmpdir=" + tmpdir).run();

        assertEquals("java.lang.UnsatisfiedLinkError", refused.get("error"), refused::toString);
        try (Stream<Path> files = Files.list(work)) {
            assertEquals(List.of(), files.toList());
        }
    }

    @Test
    void everyPlaceFailingGivesOneErrorNamingEach() throws Exception {
        UnfitDirectory.OPEN_TO_OTHERS.make(userDirectory(tmpdir), null);
        Files.createDirectory(cache);
        UnfitDirectory.OPEN_TO_OTHERS.make(cache.resolve("ostrel"), null);

        LoadProbeJvm.Outcome outcome = child().run();

        String message = outcome.get("message");
        assertEquals("java.lang.UnsatisfiedLinkError", outcome.get("error"), outcome::toString);
        assertEquals("2", outcome.get("suppressed"), outcome::toString);
        for (String part : List.of("linux-x86_64", extracted(userDirectory(tmpdir)).toString(),
                extracted(cache.resolve("ostrel")).toString(), "rwxr-xr-x", "-Dostrel.library.path=FILE",
                "-Dostrel.library.system=true", "-Dostrel.tmpdir=DIR")) {
            assertTrue(message.contains(part), () -> "no " + part + " in: " + message);
        }
    }

    @Test
    void libraryPathLoadsThatFile() throws Exception {
        Path file = Files.createDirectory(dir.resolve("chosen")).resolve("libostrel.so");
        Files.copy(LoadProbeJvm.LIBRARY, file);

        assertLoaded(file, child().option("-Dostrel.library.path=" + file).run());
        assertFalse(Files.exists(userDirectory(tmpdir)), "nothing extracted");
    }

    @Test
    void libraryPathThatFailsIsTheOnlyPlaceTried() throws Exception {
        Path missing = dir.resolve("missing").resolve("libostrel.so");

        LoadProbeJvm.Outcome outcome = child().option("-Dostrel.library.path=" + missing).run();

        assertEquals("java.lang.UnsatisfiedLinkError", outcome.get("error"), outcome::toString);
        assertEquals("1", outcome.get("suppressed"), outcome::toString);
        assertTrue(outcome.get("message").contains(missing.toString()), outcome::toString);
        assertFalse(Files.exists(userDirectory(tmpdir)), "nothing extracted");
        assertFalse(Files.exists(cache), "no fallback");
    }

    @Test
    void systemPropertyLoadsFromJavaLibraryPathAlone() throws Exception {
        LoadProbeJvm.Outcome found = child().option("-Dostrel.library.system=true")
                .option("-Djava.library.path=" + LoadProbeJvm.LIBRARY.getParent()).run();
        LoadProbeJvm.Outcome notFound = child().option("-Dostrel.library.system=true")
                .option("-Djava.library.path=" + Files.createDirectory(dir.resolve("empty"))).run();

        assertLoaded(LoadProbeJvm.LIBRARY.toRealPath(), found);
        assertEquals("java.lang.UnsatisfiedLinkError", notFound.get("error"), notFound::toString);
        assertTrue(notFound.get("message").contains("java.library.path"), notFound::toString);
        assertFalse(Files.exists(userDirectory(tmpdir)), "nothing extracted");
    }

    @Test
    void platformTheJarLacksFallsBackToJavaLibraryPath() throws Exception {
        // The jar holds nothing for linux-riscv64: the loader looks on java.library.path.
        LoadProbeJvm.Outcome found = child().option("-Dos.arch=riscv64")
                .option("-Djava.library.path=" + LoadProbeJvm.LIBRARY.getParent()).run();
        LoadProbeJvm.Outcome notFound = child().option("-Dos.arch=riscv64")
                .option("-Djava.library.path=" + Files.createDirectory(dir.resolve("empty"))).run();

        assertLoaded(LoadProbeJvm.LIBRARY.toRealPath(), found);
        assertEquals("java.lang.UnsatisfiedLinkError", notFound.get("error"), notFound::toString);
        assertTrue(notFound.get("message").contains("linux-riscv64")
                && notFound.get("message").contains("the jar holds no linux-riscv64/libostrel.so"), notFound::toString);
        assertFalse(Files.exists(userDirectory(tmpdir)), "nothing extracted");
    }

    /** A JVM that denies native access, with --enable-native-access naming the placement's code or not. */
    enum NativeAccess {
        CLASS_PATH_DENIED(LoadProbeJvm.Placement.CLASS_PATH, null),
        MODULE_PATH_DENIED(LoadProbeJvm.Placement.MODULE_PATH, null),
        MODULE_PATH_WRONG_FLAG(LoadProbeJvm.Placement.MODULE_PATH, "ALL-UNNAMED"),
        CLASS_PATH_ENABLED(LoadProbeJvm.Placement.CLASS_PATH, "ALL-UNNAMED"),
        MODULE_PATH_ENABLED(LoadProbeJvm.Placement.MODULE_PATH, "ostrel");

        final LoadProbeJvm.Placement placement;
        final String enabled;

        NativeAccess(LoadProbeJvm.Placement placement, String enabled) {
            this.placement = placement;
            this.enabled = enabled;
        }

        boolean loads() {
            return placement.nativeAccessTarget.equals(enabled);
        }
    }

    @ParameterizedTest
    @EnumSource(NativeAccess.class)
    void deniedNativeAccessSaysWhichFlagToAdd(NativeAccess access) throws Exception {
        assumeTrue(LoadProbeJvm.NATIVE_ACCESS_JDK != null, "no JDK 24 or later found beside the build's");
        LoadProbeJvm jvm = new LoadProbeJvm(LoadProbeJvm.NATIVE_ACCESS_JDK, access.placement).withoutNativeAccess()
                .option("--illegal-native-access=deny").option("-Dostrel.tmpdir=" + tmpdir)
                .environment("XDG_CACHE_HOME", cache.toString());
        if (access.enabled != null) {
            jvm.option("--enable-native-access=" + access.enabled);
        }

        LoadProbeJvm.Outcome outcome = jvm.run();

        if (access.loads()) {
            assertLoaded(extracted(userDirectory(tmpdir)), outcome);
        } else {
            assertEquals("java.lang.IllegalCallerException", outcome.get("error"), outcome::toString);
            assertTrue(outcome.get("message").contains(
                    "add --enable-native-access=" + access.placement.nativeAccessTarget + " "), outcome::toString);
        }
    }

    private static boolean isRoot() throws IOException {
        return Integer.valueOf(0).equals(Files.getAttribute(Path.of("/proc/self"), "unix:uid"));
    }

    /**
     * Unmounts {@code mountPoint}, waiting while it is busy: the child's failed load left a
     * mapping of the copy there, which is torn down only once nothing else holds the child's
     * memory, and a reader of its /proc files may do so for a moment after it has exited.
     */
    private static int unmount(Path mountPoint) throws IOException, InterruptedException {
        int status = command("umount", mountPoint.toString());
        for (int tries = 0; status != 0 && tries < 100; tries++) {
            Thread.sleep(100);
            status = command("umount", mountPoint.toString());
        }
        return status;
    }

    private static int command(String... command) throws IOException, InterruptedException {
        return new ProcessBuilder(command).inheritIO().start().waitFor();
    }

    private static String sha256(Path file) throws Exception {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(Files.readAllBytes(file)));
    }
}

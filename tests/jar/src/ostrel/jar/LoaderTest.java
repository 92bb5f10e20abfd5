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
        int uid = unnamedUid(1_999_999);
        // Such a user, as containers often run, has no user.name ("?") and no user.home ("?").
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwx--x--x"));
        sticky(tmpdir);
        Path work = Files.createDirectory(dir.resolve("work"));
        Files.setPosixFilePermissions(work, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path own = tmpdir.resolve("ostrel-_");
        Path jars = readableJars();

        LoadProbeJvm.Outcome loaded = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(uid).on(jars).in(work)
                .environment("XDG_CACHE_HOME", "").option("-Dostrel.tmpdir=" + tmpdir).run();

        assertLoaded(extracted(own), loaded);
        assertEquals(uid, Files.getAttribute(own, "unix:uid", LinkOption.NOFOLLOW_LINKS));
        assertSoleWholeCopy(own);

        // Refused there, it has no cache directory, and none is made relative to where it runs:
        // a fresh directory serves, and is gone again.
        Files.setPosixFilePermissions(own, PosixFilePermissions.fromString("rwxr-xr-x"));
        LoadProbeJvm.Outcome fresh = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(uid).on(jars).in(work)
                .environment("XDG_CACHE_HOME", "").option("-Dostrel.tmpdir=" + tmpdir).run();

        assertLoadedFromAFreshDirectory(tmpdir, fresh);
        try (Stream<Path> files = Files.list(work)) {
            assertEquals(List.of(), files.toList());
        }
    }

    @Test
    void aUserWithoutACacheWhoseDirectoryAnotherUserTookLoadsFromAFreshDirectory() throws Exception {
        assumeTrue(isRoot(), "only root can start a JVM as another user");
        int victim = unnamedUid(1_999_998);
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwx--x--x"));
        sticky(tmpdir);
        // Another user's directory of the victim's name, private to that user, in a sticky directory:
        // the victim can neither use nor remove it.
        Path taken = Files.createDirectory(userDirectory(tmpdir).resolveSibling("ostrel-_"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        Files.setAttribute(taken, "unix:uid", 1_999_997);

        LoadProbeJvm.Outcome outcome = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(victim).on(readableJars())
                .environment("XDG_CACHE_HOME", "").option("-Dostrel.tmpdir=" + tmpdir).run();

        assertLoadedFromAFreshDirectory(tmpdir, outcome);
        try (Stream<Path> files = Files.list(tmpdir)) {
            assertEquals(List.of(taken), files.toList(), "the fresh directory is removed once loaded");
        }
    }

    /** Loaded from a fresh directory under {@code base}, and removed from it once loaded. */
    private static void assertLoadedFromAFreshDirectory(Path base, LoadProbeJvm.Outcome outcome) {
        String loaded = String.valueOf(outcome.get("loaded"));
        assertAll(() -> assertEquals(0, outcome.exitValue(), outcome::toString),
                () -> assertNull(outcome.get("error"), outcome::toString),
                () -> assertTrue(loaded.matches(java.util.regex.Pattern.quote(base + "/ostrel-") + "[0-9]+/libostrel\\.so"),
                        outcome::toString),
                () -> assertEquals("true", outcome.get("deleted"), outcome::toString));
    }

    @Test
    void everyPlaceFailingGivesOneErrorNamingEach() throws Exception {
        // Writable by others and not sticky: neither the user's directory nor a fresh one is made there.
        Files.setPosixFilePermissions(tmpdir, PosixFilePermissions.fromString("rwxrwxrwx"));
        Files.createDirectory(cache);
        UnfitDirectory.OPEN_TO_OTHERS.make(cache.resolve("ostrel"), null);

        LoadProbeJvm.Outcome outcome = child().run();

        String message = outcome.get("message");
        assertEquals("java.lang.UnsatisfiedLinkError", outcome.get("error"), outcome::toString);
        assertEquals("3", outcome.get("suppressed"), outcome::toString);
        for (String part : List.of("linux-x86_64", extracted(userDirectory(tmpdir)).toString(),
                extracted(cache.resolve("ostrel")).toString(), tmpdir.resolve("ostrel-*/libostrel.so (a fresh directory)").toString(),
                tmpdir + " has permissions rwxrwxrwx", "rwxr-xr-x", "-Dostrel.library.path=FILE",
                "-Dostrel.library.system=true", "-Dostrel.tmpdir=DIR")) {
            assertTrue(message.contains(part), () -> "no " + part + " in: " + message);
        }
        try (Stream<Path> files = Files.list(tmpdir)) {
            assertEquals(List.of(), files.toList(), "nothing is made in a directory that others may change");
        }
    }

    /**
     * A temporary directory given with {@code -Dostrel.tmpdir}: trusted only where no other user
     * can change what lies below it, itself or a directory above it; {@code refusal} names the
     * directory that fails and why, null for a trusted one.
     */
    enum TemporaryDirectory {
        STICKY_OF_ROOT(true, null),
        LINK_TO_A_TRUSTED_ONE(false, null),
        WRITABLE_BY_OTHERS(false, "tmp has permissions rwxrwxrwx: writable by others"),
        WRITABLE_BY_ITS_GROUP(false, "tmp has permissions rwxrwx---: writable by its group"),
        BELOW_ONE_WRITABLE_BY_OTHERS(false, "open has permissions rwxrwxrwx: writable by others"),
        LINK_INTO_ONE_WRITABLE_BY_OTHERS(false, "open has permissions rwxrwxrwx: writable by others"),
        STICKY_OF_ANOTHER_USER(true, "tmp belongs to uid 65534, neither root nor this process's user"),
        OWNED_BY_ANOTHER_USER(true, "tmp belongs to uid 65534, neither root nor this process's user");

        final boolean needsRoot;
        final String refusal;

        TemporaryDirectory(boolean needsRoot, String refusal) {
            this.needsRoot = needsRoot;
            this.refusal = refusal;
        }

        /** Makes the directory under {@code base}; returns the path to give the loader. */
        Path make(Path base) throws IOException {
            Path tmp = base.resolve("tmp");
            Path open = base.resolve("open");
            switch (this) {
                case STICKY_OF_ROOT:
                    return sticky(Files.createDirectory(tmp));
                case LINK_TO_A_TRUSTED_ONE:
                    return Files.createSymbolicLink(base.resolve("link"), mode(Files.createDirectory(tmp), "rwxr-xr-x"));
                case WRITABLE_BY_OTHERS:
                    return mode(Files.createDirectory(tmp), "rwxrwxrwx");
                case WRITABLE_BY_ITS_GROUP:
                    return mode(Files.createDirectory(tmp), "rwxrwx---");
                case BELOW_ONE_WRITABLE_BY_OTHERS:
                    return mode(Files.createDirectory(mode(Files.createDirectory(open), "rwxrwxrwx").resolve("tmp")), "rwxr-xr-x");
                case LINK_INTO_ONE_WRITABLE_BY_OTHERS:
                    Path inside = mode(Files.createDirectory(mode(Files.createDirectory(open), "rwxrwxrwx").resolve("tmp")),
                            "rwxr-xr-x");
                    return Files.createSymbolicLink(base.resolve("link"), inside);
                case STICKY_OF_ANOTHER_USER:
                    return owner(sticky(Files.createDirectory(tmp)), 65534);
                case OWNED_BY_ANOTHER_USER:
                    return owner(mode(Files.createDirectory(tmp), "rwxr-xr-x"), 65534);
            }
            throw new AssertionError(this);
        }

        private static Path mode(Path path, String permissions) throws IOException {
            return Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(permissions));
        }

        private static Path owner(Path path, int uid) throws IOException {
            return Files.setAttribute(path, "unix:uid", uid);
        }
    }

    @ParameterizedTest
    @EnumSource(TemporaryDirectory.class)
    void aTemporaryDirectoryIsTrustedOnlyWhereNoOtherUserCanChangeIt(TemporaryDirectory kind) throws Exception {
        assumeTrue(!kind.needsRoot || isRoot(), "only root owns or gives away directories here");
        Path base = Files.createDirectory(dir.resolve("base"));
        Path given = kind.make(base);
        Path real = given.toRealPath();

        LoadProbeJvm.Outcome outcome = child().option("-Dostrel.tmpdir=" + given).run();

        if (kind.refusal == null) {
            assertLoaded(extracted(userDirectory(real)), outcome);
            return;
        }
        assertLoaded(extracted(cache.resolve("ostrel")), outcome);
        try (Stream<Path> files = Files.list(real)) {
            assertEquals(List.of(), files.toList(), "nothing is made in a refused directory");
        }
        // With no other place left, the error says why the directory was refused.
        Path unfitCache = Files.createDirectory(dir.resolve("unfit-cache"));
        UnfitDirectory.OPEN_TO_OTHERS.make(unfitCache.resolve("ostrel"), null);
        LoadProbeJvm.Outcome refused = child().option("-Dostrel.tmpdir=" + given)
                .environment("XDG_CACHE_HOME", unfitCache.toString()).run();
        assertEquals("java.lang.UnsatisfiedLinkError", refused.get("error"), refused::toString);
        assertTrue(refused.get("message").contains(base + "/" + kind.refusal), refused::toString);
    }

    @Test
    void anotherUserSwappingTheDirectoryForALinkNeverGetsItsCopyLoaded() throws Exception {
        assumeTrue(isRoot(), "only root can start JVMs as two other users");
        int victim = unnamedUid(1_999_998);
        int attacker = unnamedUid(1_999_997);
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwx--x--x"));
        // A temporary directory that others may write and that is not sticky, as -Dostrel.tmpdir
        // may name by mistake; the victim's own directory is there from an earlier run.
        Path shared = Files.setPosixFilePermissions(Files.createDirectory(dir.resolve("shared")),
                PosixFilePermissions.fromString("rwxrwxrwx"));
        Path own = Files.createDirectory(shared.resolve("ostrel-_"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        Files.setAttribute(own, "unix:uid", victim);
        Path victimCache = Files.createDirectory(dir.resolve("victim-cache"));
        Files.setAttribute(victimCache, "unix:uid", victim);
        // The attacker's tree: a copy of the library in the place the victim's would be.
        Path evil = dir.resolve("attacker").resolve("evil");
        Path evilCopy = evil.resolve(version + "-" + hash).resolve("libostrel.so");
        Files.createDirectories(evilCopy.getParent());
        Files.copy(LoadProbeJvm.LIBRARY, evilCopy);
        try (Stream<Path> tree = Files.walk(dir.resolve("attacker"))) {
            for (Path path : tree.toList()) {
                Files.setAttribute(path, "unix:uid", attacker);
                Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(
                        Files.isDirectory(path) ? "rwxr-xr-x" : "rw-r--r--"));
            }
        }
        Path jars = readableJars();

        Process swapper = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(attacker).on(jars)
                .running(Swapper.class, own.toString(), evil.toString(), "20000").start();
        try {
            java.io.BufferedReader lines = new java.io.BufferedReader(
                    new java.io.InputStreamReader(swapper.getInputStream(), java.nio.charset.StandardCharsets.UTF_8));
            assertEquals("ready", lines.readLine());
            int hijacked = 0;
            int loads = 0;
            List<String> seen = new ArrayList<>();
            for (int jvm = 0; jvm < 4; jvm++) {
                LoadProbeJvm.Outcome outcome = new LoadProbeJvm(LoadProbeJvm.Placement.CLASS_PATH).asUser(victim).on(jars)
                        .environment("XDG_CACHE_HOME", victimCache.toString()).option("-Dostrel.tmpdir=" + shared)
                        .running(LoadProbe.class, "repeat", "1500").run();
                assertEquals(0, outcome.exitValue(), outcome::toString);
                assertNull(outcome.get("error"), outcome::toString);
                loads += Integer.parseInt(outcome.get("loads"));
                if (String.valueOf(outcome.get("mapped")).contains(evil.toString())) {
                    hijacked++;
                }
                seen.add(outcome.get("mapped"));
            }
            System.out.println("hijacked JVMs: " + hijacked + " of 4, " + loads + " loads in all");
            assertEquals(0, hijacked, () -> "the attacker's copy was loaded: " + seen);
            for (String mapped : seen) {
                assertEquals(extracted(victimCache.resolve("ostrel")).toString(), mapped);
            }
        } finally {
            swapper.destroyForcibly();
            swapper.waitFor();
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

    /** Makes {@code directory} rwxrwxrwt, as /tmp is: sticky, so none may remove another's entries. */
    private static Path sticky(Path directory) throws IOException {
        try {
            assertEquals(0, command("chmod", "1777", directory.toString()));
        } catch (InterruptedException e) {
            throw new AssertionError(e);
        }
        return directory;
    }

    /** {@code uid}, after checking that it has no name here, as a user without one has "?" for one. */
    private static int unnamedUid(int uid) throws IOException, InterruptedException {
        assumeTrue(command("getent", "passwd", Integer.toString(uid)) == 2, "uid " + uid + " has a name here");
        return uid;
    }

    /** A directory for copies of the jars that other users may read. */
    private Path readableJars() throws IOException {
        Path jars = Files.createDirectory(dir.resolve("jars"));
        Files.setPosixFilePermissions(jars, PosixFilePermissions.fromString("rwxr-xr-x"));
        return jars;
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

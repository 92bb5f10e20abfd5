package pipe;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Properties;
import java.util.Set;

/**
 * Finds the file of the native library {@code ostrel} and loads it, once, for {@link Pipe}'s
 * static initializer. The library keeps its name and its file name ({@code libostrel.so},
 * {@code ostrel.dll}); only the directory it is loaded from varies, in this order:
 *
 * <ol>
 *   <li>{@code -Dostrel.library.path=FILE}: that file, and nothing else;
 *   <li>{@code -Dostrel.library.system=true}: {@code System.loadLibrary("ostrel")}, and nothing
 *       else;
 *   <li>the jar's copy for this platform, extracted into a private directory of the user under
 *       {@code -Dostrel.tmpdir} or {@code java.io.tmpdir}, failing that into the user's cache
 *       directory, and failing that into a fresh directory of a random name under the temporary
 *       directory, removed again once the library is loaded;
 *   <li>when the jar holds no copy for this platform, {@code System.loadLibrary("ostrel")}.
 * </ol>
 *
 * <p>An extracted copy lives in a directory named after the jar's version and the copy's SHA-256,
 * under the name the system gives the library. It is written to a temporary file beside it,
 * checked against the jar's index, and renamed into place, so that JVMs starting at once each
 * see either no file or a whole one; it is reused for as long as its hash matches the index.
 *
 * <p>On Linux and other POSIX systems, a place is used only where no other user can change what
 * its path leads to: its real path is checked once, every directory from it up to {@code /} must
 * belong to root or to the user and be writable by neither group nor others, unless it is a
 * sticky directory of root's (the rule of OpenSSH's StrictModes), and from then on the loader
 * works, and loads, by that checked path alone.
 *
 * <p>Not thread-safe by itself: the JVM runs a class's static initializer once.
 */
final class LibraryLoader {
    static final String LIBRARY_NAME = "ostrel";
    static final String PATH_PROPERTY = "ostrel.library.path";
    static final String SYSTEM_PROPERTY = "ostrel.library.system";
    static final String TMPDIR_PROPERTY = "ostrel.tmpdir";

    /** Where the jar keeps its natives, one folder per platform, and their index. */
    private static final String RESOURCES = "/ostrel/native/";
    private static final String INDEX = RESOURCES + "index";
    private static final String VERSION_KEY = "version";

    private static final boolean WINDOWS = platformOs().equals("windows");
    private static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rwx------");

    /** The bits of a POSIX mode ("unix:mode") that the checks of directories read. */
    private static final int S_IFMT = 0170000;
    private static final int S_IFDIR = 0040000;
    private static final int S_IFLNK = 0120000;
    private static final int S_ISVTX = 01000;
    private static final int S_IWGRP = 0020;
    private static final int S_IWOTH = 0002;

    private LibraryLoader() {}

    /** One place that failed: what was to be loaded from where, and why it failed. */
    private record Attempt(String place, Throwable failure) {}

    /**
     * A way of loading the library that may fail with any exception. The loader implements it
     * with anonymous classes rather than lambdas: in a fresh JVM the first lambda's bootstrap
     * alone costs some 4 ms, a sixth of a cached load.
     */
    private interface Loading {
        void load() throws Exception;
    }

    /**
     * Loads the library.
     *
     * @throws UnsatisfiedLinkError when every place failed: the message names the platform, each
     *     place tried with its cause, and the properties; each cause is a suppressed exception
     * @throws IllegalCallerException when the JVM denies native access; the message says which
     *     {@code --enable-native-access} to add
     */
    static void load() {
        List<Attempt> attempts = new ArrayList<>();
        if (!loaded(attempts)) {
            throw failure(attempts);
        }
    }

    private static boolean loaded(List<Attempt> attempts) {
        String file = System.getProperty(PATH_PROPERTY);
        if (file != null) {
            return attempt(attempts, "-D" + PATH_PROPERTY + "=" + file, new Loading() {
                @Override
                public void load() {
                    System.load(Path.of(file).toAbsolutePath().toString());
                }
            });
        }
        if (Boolean.getBoolean(SYSTEM_PROPERTY)) {
            return attemptSystem(attempts, "-D" + SYSTEM_PROPERTY + "=true");
        }
        return loadedFromJar(attempts);
    }

    private static boolean loadedFromJar(List<Attempt> attempts) {
        String resource = platform() + "/" + System.mapLibraryName(LIBRARY_NAME);
        Properties index = new Properties();
        try (InputStream in = LibraryLoader.class.getResourceAsStream(INDEX)) {
            if (in != null) {
                index.load(in);
            }
        } catch (IOException e) {
            attempts.add(new Attempt("the jar's index " + INDEX, e));
            return false;
        }
        String hash = index.getProperty(resource);
        if (hash == null) {
            return attemptSystem(attempts, "the jar holds no " + resource);
        }
        if (!isSha256(hash)) {
            attempts.add(new Attempt("the jar's index " + INDEX, new IOException(resource + " has no SHA-256 but " + hash)));
            return false;
        }
        String content = fileNameSafe(index.getProperty(VERSION_KEY, "unversioned")) + "-" + hash;
        String file = System.mapLibraryName(LIBRARY_NAME);
        List<Place> places;
        try {
            places = extractionPlaces();
        } catch (InvalidPathException e) {
            attempts.add(new Attempt("the directories to extract into", e));
            return false;
        }
        for (Place place : places) {
            String description = place.directory() == null
                    ? place.root().resolve(LIBRARY_NAME + "-*").resolve(file) + " (a fresh directory)"
                    : place.root().resolve(place.directory()).resolve(content).resolve(file).toString();
            boolean loaded = attempt(attempts, description, new Loading() {
                @Override
                public void load() throws IOException {
                    if (place.directory() == null) {
                        loadFresh(resource, hash, place.root());
                    } else {
                        Path target = extract(resource, hash, place.root(), place.directory(), content);
                        System.load(target.toString());
                    }
                }
            });
            if (loaded) {
                return true;
            }
        }
        return false;
    }

    private static boolean attemptSystem(List<Attempt> attempts, String reason) {
        return attempt(attempts, "System.loadLibrary(\"" + LIBRARY_NAME + "\") (" + reason + ") on java.library.path "
                + System.getProperty("java.library.path"), new Loading() {
                    @Override
                    public void load() {
                        System.loadLibrary(LIBRARY_NAME);
                    }
                });
    }

    /** Runs one way of loading; records it, and returns whether it succeeded. */
    private static boolean attempt(List<Attempt> attempts, String place, Loading loading) {
        try {
            loading.load();
            return true;
        } catch (IllegalCallerException e) {
            // Every other place would be refused the same way: say what to add, now.
            Module module = LibraryLoader.class.getModule();
            String flag = "--enable-native-access=" + (module.isNamed() ? module.getName() : "ALL-UNNAMED");
            throw new IllegalCallerException("The JVM denies native access to "
                    + (module.isNamed() ? "module " + module.getName() : "code on the class path")
                    + ", so pipe.Pipe cannot load the native library " + LIBRARY_NAME + ": add " + flag
                    + " to the java command", e);
        } catch (Exception | UnsatisfiedLinkError e) {
            attempts.add(new Attempt(place, e));
            return false;
        }
    }

    private static UnsatisfiedLinkError failure(List<Attempt> attempts) {
        StringBuilder message = new StringBuilder("Cannot load the native library " + LIBRARY_NAME + " for "
                + platform() + " (os.name " + System.getProperty("os.name") + ", os.arch "
                + System.getProperty("os.arch") + "). Tried:");
        for (Attempt attempt : attempts) {
            message.append("\n  ").append(attempt.place()).append(": ").append(attempt.failure());
        }
        message.append("\nProperties: -D").append(PATH_PROPERTY).append("=FILE loads that file alone (")
                .append(System.getProperty(PATH_PROPERTY, "unset")).append("); -D").append(SYSTEM_PROPERTY)
                .append("=true loads ").append(LIBRARY_NAME).append(" from java.library.path alone (")
                .append(System.getProperty(SYSTEM_PROPERTY, "unset")).append("); -D").append(TMPDIR_PROPERTY)
                .append("=DIR extracts the jar's copy under DIR rather than java.io.tmpdir (")
                .append(System.getProperty(TMPDIR_PROPERTY, "unset")).append(")");
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        for (Attempt attempt : attempts) {
            error.addSuppressed(attempt.failure());
        }
        return error;
    }

    /**
     * A place to extract into: the user's own {@code directory} under {@code root}, or, where
     * {@code directory} is null, a fresh directory under it.
     */
    private record Place(Path root, String directory) {}

    /**
     * The places to extract into, in order: the user's own directory under the temporary
     * directory; the user's cache directory, for when the first is refused, unwritable or mounted
     * without the right to execute; and a fresh directory under the temporary directory, which no
     * other user can have made first, for a user without a cache whose directory another user took.
     */
    private static List<Place> extractionPlaces() {
        List<Place> places = new ArrayList<>();
        Path tmpdir = Path.of(System.getProperty(TMPDIR_PROPERTY, System.getProperty("java.io.tmpdir"))).toAbsolutePath();
        String user = fileNameSafe(System.getProperty("user.name"));
        places.add(new Place(tmpdir, LIBRARY_NAME + "-" + user));
        String cache = WINDOWS ? System.getenv("LOCALAPPDATA") : System.getenv("XDG_CACHE_HOME");
        if (cache == null || cache.isEmpty() || !Path.of(cache).isAbsolute()) {
            cache = WINDOWS ? Path.of(System.getProperty("user.home"), "AppData", "Local").toString()
                    : Path.of(System.getProperty("user.home"), ".cache").toString();
        }
        // A user the system cannot name has "?" for a home: no cache then, rather than one
        // relative to wherever the program runs.
        if (Path.of(cache).isAbsolute()) {
            places.add(new Place(Path.of(cache), LIBRARY_NAME));
        }
        places.add(new Place(tmpdir, null));
        return places;
    }

    /** Whether {@code text} is a SHA-256 in lower-case hex, as the index gives them. */
    private static boolean isSha256(String text) {
        if (text.length() != 64) {
            return false;
        }
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                return false;
            }
        }
        return true;
    }

    /** {@code name} with every character but ASCII letters, digits, '.', '_' and '-' made '_'. */
    private static String fileNameSafe(String name) {
        char[] characters = name.toCharArray();
        for (int i = 0; i < characters.length; i++) {
            char c = characters[i];
            boolean safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                    || c == '.' || c == '_' || c == '-';
            if (!safe) {
                characters[i] = '_';
            }
        }
        return new String(characters);
    }

    /**
     * Makes {@code root/directory/content/} hold a whole copy of the jar's {@code resource}, whose
     * SHA-256 is {@code hash}, unless it already does; returns the copy, by a path that no other
     * user can change, checked for what it is just before it is returned.
     */
    private static Path extract(String resource, String hash, Path root, String directory, String content)
            throws IOException {
        Path contentDirectory = ownDirectory(privateDirectory(trustedRoot(root), directory), content);
        Path target = contentDirectory.resolve(System.mapLibraryName(LIBRARY_NAME));
        if (isWholeCopy(target, hash)) {
            return target;
        }
        Path temporary = createTemporaryFile(target);
        try {
            write(resource, hash, temporary);
            place(temporary, target, hash);
        } finally {
            Files.deleteIfExists(temporary);
        }
        if (!isWholeCopy(target, hash)) {
            throw new IOException(target + " is no whole copy of the user's after it was placed");
        }
        return target;
    }

    /**
     * Loads a copy from a fresh directory of a random name under {@code root}, made for the user
     * alone in one step, and removes it again: at once where a loaded library's file may go (its
     * mapping stays), else when the JVM exits.
     */
    private static void loadFresh(String resource, String hash, Path root) throws IOException {
        Path trusted = trustedRoot(root);
        Path fresh = Files.createTempDirectory(trusted, LIBRARY_NAME + "-", ownerOnly(trusted.resolve(LIBRARY_NAME)));
        Path target = fresh.resolve(System.mapLibraryName(LIBRARY_NAME));
        boolean loaded = false;
        try {
            checkPrivateDirectory(fresh);
            Files.createFile(target, ownerReadWrite());
            write(resource, hash, target);
            if (!isWholeCopy(target, hash)) {
                throw new IOException(target + " is no whole copy of the user's after it was written");
            }
            System.load(target.toString());
            loaded = true;
        } finally {
            if (loaded && WINDOWS) {
                // Windows keeps a loaded library's file; the last chance is the exit.
                fresh.toFile().deleteOnExit();
                target.toFile().deleteOnExit();
            } else {
                try {
                    Files.deleteIfExists(target);
                    Files.deleteIfExists(fresh);
                } catch (IOException e) {
                    // Left for the system's cleaner of temporary files; the load's outcome stands.
                }
            }
        }
    }

    /** Writes the jar's {@code resource} into the empty file {@code file}, checking its SHA-256. */
    private static void write(String resource, String hash, Path file) throws IOException {
        // No fsync: a copy that a crash leaves damaged fails the check of the next load and is
        // replaced then.
        Sha256 sha = new Sha256();
        try (InputStream in = LibraryLoader.class.getResourceAsStream(RESOURCES + resource);
                OutputStream out = Files.newOutputStream(file, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)) {
            if (in == null) {
                throw new NoSuchFileException(RESOURCES + resource, null, "listed in the jar's index but absent");
            }
            byte[] buffer = new byte[16384];
            for (int count; (count = in.read(buffer)) > 0; ) {
                sha.update(buffer, 0, count);
                out.write(buffer, 0, count);
            }
        }
        String written = sha.finishHex();
        if (!written.equals(hash)) {
            throw new IOException("the jar's " + resource + " has SHA-256 " + written + ", its index says " + hash);
        }
    }

    private static FileAttribute<?>[] ownerReadWrite() {
        return WINDOWS ? new FileAttribute<?>[0]
                : new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"))};
    }

    /**
     * Creates an empty file beside {@code target} that no other JVM uses. Not {@code
     * Files.createTempFile}: its SecureRandom costs some 50 ms in a fresh JVM, most of a first
     * load; the process id and the clock make a name as unique within one directory of one user.
     */
    private static Path createTemporaryFile(Path target) throws IOException {
        long pid = ProcessHandle.current().pid();
        for (int tries = 0; ; tries++) {
            Path temporary = target.resolveSibling(target.getFileName() + "." + pid + "-" + System.nanoTime() + ".tmp");
            try {
                return Files.createFile(temporary, ownerReadWrite());
            } catch (FileAlreadyExistsException e) {
                if (tries == 100) {
                    throw e;
                }
            }
        }
    }

    /**
     * Puts the whole copy {@code temporary} at {@code target} in one step. A link never replaces
     * anything, so a whole copy that another JVM placed meanwhile, and may have loaded, stays; only
     * a damaged one is replaced.
     */
    private static void place(Path temporary, Path target, String hash) throws IOException {
        try {
            Files.createLink(target, temporary);
            return;
        } catch (FileAlreadyExistsException e) {
            if (isWholeCopy(target, hash)) {
                return;
            }
        } catch (IOException | UnsupportedOperationException e) {
            // No hard links on this file system: rename over whatever is there.
        }
        try {
            Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException e) {
            // Windows refuses to replace a library that another JVM has loaded: if that copy is
            // whole, it is as good as ours.
            if (!isWholeCopy(target, hash)) {
                throw e;
            }
        }
    }

    /**
     * {@code root}, made when missing, as a path that no other user can change: on POSIX systems
     * its real path, looked up once, every directory of which, from {@code /} down, belongs to
     * root or to the user and is writable by neither group nor others, or is a sticky directory
     * of root's (where no one may rename or remove another's entries). Then, since each of them
     * holds only what root or the user put there, every later lookup of that path, the JVM's own
     * in {@code System.load} too, finds the same directories. Directories that were missing are
     * made for the user alone, and checked the same way.
     *
     * @throws IOException naming the first directory that fails the rule, and why
     */
    private static Path trustedRoot(Path root) throws IOException {
        Path absolute = root.toAbsolutePath();
        if (WINDOWS) {
            // Windows guards directories by ACL, which the user's own directory below carries.
            Files.createDirectories(absolute);
            return absolute;
        }
        Path existing = absolute;
        while (!Files.exists(existing, LinkOption.NOFOLLOW_LINKS) && existing.getParent() != null) {
            existing = existing.getParent();
        }
        Path real = existing.toRealPath();
        Path checked = real.getRoot();
        checkTrusted(checked);
        for (Path name : real) {
            checked = checked.resolve(name);
            checkTrusted(checked);
        }
        if (!existing.equals(absolute)) {
            for (Path name : existing.relativize(absolute)) {
                checked = checked.resolve(name);
                try {
                    Files.createDirectory(checked, ownerOnly(checked));
                } catch (FileAlreadyExistsException e) {
                    // Made meanwhile: checked below like the rest.
                }
                checkTrusted(checked);
            }
        }
        return checked;
    }

    /** Checks one directory against {@link #trustedRoot}'s rule, itself and not a link's target. */
    private static void checkTrusted(Path directory) throws IOException {
        Map<String, Object> attributes = Files.readAttributes(directory, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
        int uid = (Integer) attributes.get("uid");
        int mode = (Integer) attributes.get("mode");
        if ((mode & S_IFMT) != S_IFDIR) {
            throw new IOException(directory + " is not a directory" + ((mode & S_IFMT) == S_IFLNK ? " but a link" : ""));
        }
        boolean rootsSticky = uid == 0 && (mode & S_ISVTX) != 0;
        if (uid != 0 && !isUser(directory, uid)) {
            throw new IOException(directory + " belongs to uid " + uid + ", neither root nor this process's user, "
                    + "who could put anything below it");
        }
        if ((mode & (S_IWGRP | S_IWOTH)) != 0 && !rootsSticky) {
            throw new IOException(directory + " has permissions " + permissions(mode) + ": writable by "
                    + ((mode & S_IWOTH) != 0 ? "others" : "its group") + " and not a sticky directory of root's, "
                    + "so another user could replace what lies below it");
        }
    }

    /**
     * Creates {@code parent/name} for the user alone, or checks that the one there is a directory
     * (not a link) that the user owns and that no one else may enter; returns it. {@code parent}
     * is trusted: no other user can change what it holds.
     */
    private static Path privateDirectory(Path parent, String name) throws IOException {
        Path directory = parent.resolve(name);
        try {
            Files.createDirectory(directory, ownerOnly(directory));
            if (!WINDOWS) {
                Files.setPosixFilePermissions(directory, OWNER_ONLY); // whatever the umask took away
            }
        } catch (FileAlreadyExistsException e) {
            // Someone's: check it below.
        }
        checkPrivateDirectory(directory);
        return directory;
    }

    /** Checks that {@code directory} is a directory, not a link, of the user's, mode rwx------. */
    private static void checkPrivateDirectory(Path directory) throws IOException {
        checkOwnDirectory(directory);
        PosixFileAttributeView posix = Files.getFileAttributeView(directory, PosixFileAttributeView.class,
                LinkOption.NOFOLLOW_LINKS);
        if (posix != null) {
            PosixFileAttributes posixAttributes = posix.readAttributes();
            if (!posixAttributes.permissions().equals(OWNER_ONLY)) {
                throw new IOException(directory + " has permissions "
                        + PosixFilePermissions.toString(posixAttributes.permissions()) + ", not rwx------");
            }
        }
    }

    /**
     * Creates {@code parent/name} for the user, or takes the one there if it is a directory, not a
     * link, of the user's that others cannot write; returns it. {@code parent} is private.
     */
    private static Path ownDirectory(Path parent, String name) throws IOException {
        Path directory = parent.resolve(name);
        try {
            Files.createDirectory(directory, ownerOnly(directory));
        } catch (FileAlreadyExistsException e) {
            // Made by an earlier or a concurrent load: checked below.
        }
        checkOwnDirectory(directory);
        if (!WINDOWS && (mode(directory) & (S_IWGRP | S_IWOTH)) != 0) {
            throw new IOException(directory + " has permissions " + permissions(mode(directory)) + ", writable by others");
        }
        return directory;
    }

    private static void checkOwnDirectory(Path directory) throws IOException {
        BasicFileAttributes attributes = Files.readAttributes(directory, BasicFileAttributes.class,
                LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isDirectory()) {
            throw new IOException(directory + " is not a directory" + (attributes.isSymbolicLink() ? " but a link" : ""));
        }
        checkOwner(directory);
    }

    /**
     * Whether {@code file} is a whole copy, SHA-256 {@code hash}, that the user owns and no one
     * else may write: a regular file, not a link, the same file before and after it is hashed.
     * False when there is none or it is not.
     */
    private static boolean isWholeCopy(Path file, String hash) throws IOException {
        BasicFileAttributes before;
        try {
            before = Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return false;
        }
        if (!before.isRegularFile()) {
            return false;
        }
        if (!WINDOWS) {
            Map<String, Object> attributes = Files.readAttributes(file, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            if (!isUser(file, (Integer) attributes.get("uid")) || ((Integer) attributes.get("mode") & (S_IWGRP | S_IWOTH)) != 0) {
                return false;
            }
        }
        if (!hash.equals(sha256(file))) {
            return false;
        }
        BasicFileAttributes after = Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        return before.fileKey() == null || before.fileKey().equals(after.fileKey());
    }

    private static int mode(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS);
    }

    /** A mode's permissions as {@code ls} shows them, with the sticky bit as 't'. */
    private static String permissions(int mode) {
        StringBuilder text = new StringBuilder("rwxrwxrwx");
        for (int bit = 0; bit < 9; bit++) {
            if ((mode & (1 << (8 - bit))) == 0) {
                text.setCharAt(bit, '-');
            }
        }
        if ((mode & S_ISVTX) != 0) {
            text.setCharAt(8, (mode & 1) != 0 ? 't' : 'T');
        }
        return text.toString();
    }

    /**
     * Whether {@code uid}, the owner of {@code path}, is this process's user. On Linux by user id,
     * the owner of /proc/self; elsewhere by name.
     */
    private static boolean isUser(Path path, int uid) throws IOException {
        if (platformOs().equals("linux")) {
            return Integer.valueOf(uid).equals(Files.getAttribute(Path.of("/proc/self"), "unix:uid"));
        }
        UserPrincipal user = FileSystems.getDefault().getUserPrincipalLookupService()
                .lookupPrincipalByName(System.getProperty("user.name"));
        return Files.getOwner(path, LinkOption.NOFOLLOW_LINKS).equals(user);
    }
    /**
     * Checks that the process's user owns {@code directory}, itself and not a link's target. On
     * Linux by user id, the owner of /proc/self: a user without a name, as containers often run
     * one, has an id all the same, while user.name is then "?", which names no one.
     */
    private static void checkOwner(Path directory) throws IOException {
        UserPrincipal owner = Files.getOwner(directory, LinkOption.NOFOLLOW_LINKS);
        if (platformOs().equals("linux")) {
            Object uid = Files.getAttribute(directory, "unix:uid", LinkOption.NOFOLLOW_LINKS);
            Object self = Files.getAttribute(Path.of("/proc/self"), "unix:uid");
            if (!uid.equals(self)) {
                throw new IOException(directory + " belongs to " + owner.getName() + " (uid " + uid
                        + "), not to this process's user (uid " + self + ")");
            }
            return;
        }
        UserPrincipal user = FileSystems.getDefault().getUserPrincipalLookupService()
                .lookupPrincipalByName(System.getProperty("user.name"));
        // On Windows a new object's owner is the token's default owner, which for an elevated
        // process or a service is the Administrators group rather than the user: what this
        // process creates belongs to that owner, so a directory it made earlier may too.
        if (!owner.equals(user) && !(WINDOWS && owner.equals(ownerOfNewFiles(directory.getParent())))) {
            throw new IOException(directory + " belongs to " + owner.getName() + ", not to " + user.getName());
        }
    }

    /** Who owns what this process creates in {@code directory}: a file made and deleted to see. */
    private static UserPrincipal ownerOfNewFiles(Path directory) throws IOException {
        Path probe = directory.resolve(LIBRARY_NAME + "-owner-" + ProcessHandle.current().pid() + "-"
                + System.nanoTime() + ".tmp");
        Files.createFile(probe);
        try {
            return Files.getOwner(probe, LinkOption.NOFOLLOW_LINKS);
        } finally {
            Files.deleteIfExists(probe);
        }
    }

    /** The attribute that creates a file or directory for its owner alone: 0700, or an ACL of one entry. */
    private static FileAttribute<?>[] ownerOnly(Path path) throws IOException {
        if (!WINDOWS) {
            return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_ONLY)};
        }
        if (Files.getFileStore(path.getParent()).supportsFileAttributeView(AclFileAttributeView.class)) {
            UserPrincipal user = FileSystems.getDefault().getUserPrincipalLookupService()
                    .lookupPrincipalByName(System.getProperty("user.name"));
            AclEntry entry = AclEntry.newBuilder()
                    .setType(AclEntryType.ALLOW)
                    .setPrincipal(user)
                    .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                    .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)
                    .build();
            List<AclEntry> acl = List.of(entry);
            return new FileAttribute<?>[] {new FileAttribute<List<AclEntry>>() {
                @Override
                public String name() {
                    return "acl:acl";
                }

                @Override
                public List<AclEntry> value() {
                    return acl;
                }
            }};
        }
        return new FileAttribute<?>[0];
    }

    /** The SHA-256 of {@code file} in lower-case hex, or null when there is no such file. */
    private static String sha256(Path file) throws IOException {
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            return Sha256.hex(in);
        } catch (NoSuchFileException e) {
            return null;
        }
    }

    /** This platform as the jar names its folders: {@code linux-x86_64}, {@code windows-x86_64}. */
    static String platform() {
        return platformOs() + "-" + platformArch();
    }

    private static String platformOs() {
        String name = System.getProperty("os.name").toLowerCase(Locale.ROOT);
        if (name.startsWith("windows")) {
            return "windows";
        } else if (name.startsWith("linux")) {
            return "linux";
        } else if (name.startsWith("mac") || name.startsWith("darwin")) {
            return "macos";
        }
        return name.replaceAll("[^a-z0-9]", "");
    }

    private static String platformArch() {
        String arch = System.getProperty("os.arch").toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64":
            case "x86_64":
            case "x86-64":
            case "x64":
                return "x86_64";
            case "aarch64":
            case "arm64":
                return "aarch64";
            case "x86":
            case "i386":
            case "i486":
            case "i586":
            case "i686":
                return "x86";
            default:
                return arch.replaceAll("[^a-z0-9_]", "");
        }
    }
}

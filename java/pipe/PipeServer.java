package pipe;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The server of a named pipe: it creates the pipe's instances and hands out a {@link
 * PipeConnection} for each client that connects.
 *
 * <pre>{@code
 * PipeOptions options = PipeOptions.defaults().withMode(PipeMode.MESSAGE);
 * try (PipeServer server = PipeServer.open("echo", options)) {
 *     while (true) {
 *         try (PipeConnection client = server.accept()) {
 *             byte[] request;
 *             while ((request = client.readMessage()) != null) {
 *                 client.writeMessage(request);
 *             }
 *         }
 *     }
 * }
 * }</pre>
 *
 * <h2>Instances</h2>
 * The server keeps one instance listening for the next client, up to {@link
 * PipeOptions#maxInstances()}: it creates it before it hands out a connection, so that a client of
 * a busy server is queued on it instead of failing. Each instance is in one state: idle, listening
 * (an accept waits on it), connected, draining, or closed. A server end that is closed closes its
 * instance, so that its client reads what is left and then the end of the stream (the system
 * keeps the instance until that client closes too, and it counts toward the limit until then);
 * only the last instance left open, where no other can be made for the next client (the server is
 * at its limit), is kept instead, since without it the name would not be served: it drains (waits
 * in the background, at most 2 seconds, for its client to read), is disconnected
 * (DisconnectNamedPipe) and becomes idle, and a client that comes meanwhile waits for it instead
 * of finding no pipe. Connections handed out stay open when the server closes, and their
 * instances are closed for good when they close.
 *
 * <h2>Who may connect</h2>
 * Only clients on this machine: every instance is created with {@code
 * PIPE_REJECT_REMOTE_CLIENTS}, so a client of another computer is refused on Windows (on Linux
 * pipes never reach another machine). The pipe keeps the system's default security otherwise; keep
 * {@link PipeOptions#firstInstance()} on so that no other process can serve the same name first.
 *
 * <h2>Threads</h2>
 * Any thread may call any method. Accepts run one at a time. An accept's wait for a client is an
 * overlapped ConnectNamedPipe on which its thread parks, platform or virtual; {@link #close()}
 * cancels it (CancelIoEx), and the accept throws {@link AsynchronousCloseException}; {@link
 * #accept(Duration)} cancels it at its deadline. Interrupting a thread blocked in an accept closes
 * the server, and the accept throws {@link ClosedByInterruptException}, as a channel's does.
 * Where the system gives no overlapped pipe handles (a kernel32 that refuses them), a close
 * wakes an accept by connecting to the pipe itself, and an accept from a virtual thread waits on a
 * platform thread.
 *
 * <p>A server that is never closed is closed once it is unreachable; close it explicitly, as a rule
 * with try-with-resources.
 */
public final class PipeServer implements AutoCloseable {
    private static final String PREFIX = "\\\\.\\pipe\\";

    private final String name;
    private final PipeOptions options;
    private final Serving instances;
    private final Cleaner.Cleanable cleanable;
    private final ReentrantLock acceptLock = new ReentrantLock();

    private PipeServer(String name, PipeOptions options, Serving instances) {
        this.name = name;
        this.options = options;
        this.instances = instances;
        this.cleanable = Blocking.CLEANER.register(this, instances::close);
    }

    /**
     * Serves a pipe with the {@linkplain PipeOptions#defaults() default options}.
     *
     * @param name a pipe name, as {@link #open(String, PipeOptions)} takes it
     * @return the server, its first instance listening
     * @throws PipeAccessDeniedException if the name is already served
     * @throws PipeException if the pipe could not be created
     * @throws IllegalArgumentException if {@code name} is no pipe name
     * @throws IOException if the pipe could not be served
     */
    public static PipeServer open(String name) throws IOException {
        return open(name, PipeOptions.defaults());
    }

    /**
     * Serves a pipe: creates its first instance, which listens for a client from then on.
     *
     * <p>A pipe name is {@code \\.\pipe\NAME}, spelt with {@code /} for any {@code \} if need be
     * (as in {@code //./pipe/NAME}), or {@code NAME} alone, which stands for {@code
     * \\.\pipe\NAME}; NAME is not empty, and no part of it between separators is empty or only
     * dots and spaces. {@code \\SERVER\pipe\NAME}, a pipe of another computer, goes to the system
     * as it stands (a server cannot create one). Anything else, such as the name of a file or a
     * device, is refused.
     *
     * @param name a pipe name
     * @param options how to create the pipe's instances
     * @return the server, its first instance listening
     * @throws PipeAccessDeniedException if the name is already served and {@link
     *     PipeOptions#firstInstance()} is on, or it is served with another direction
     * @throws PipeBusyException if the name is served with all its instances
     * @throws PipeException if the pipe could not be created otherwise, such as with {@code
     *     ERROR_INVALID_NAME} (123)
     * @throws IllegalArgumentException if {@code name} is no pipe name
     * @throws IOException if the pipe could not be served
     */
    public static PipeServer open(String name, PipeOptions options) throws IOException {
        String pipeName = fullName(name);
        Objects.requireNonNull(options, "options");
        Serving instances = OverlappedIo.supported() ? new PortInstances(pipeName, options)
                : new Instances(pipeName, options);
        instances.createFirst();
        return new PipeServer(pipeName, options, instances);
    }

    /**
     * The full name for a pipe name: {@code \\.\pipe\NAME} for a bare {@code NAME} and for
     * {@code \\.\pipe\NAME} in any spelling, {@code \\SERVER\pipe\NAME} as it stands. Any
     * other name is refused: the system's calls that open pipes open files and devices too, and
     * its name parsing would carry a {@code ..} in NAME out of the pipe device, so that a name
     * from elsewhere could reach a file.
     */
    static String fullName(String name) {
        Objects.requireNonNull(name, "name");
        if (name.isEmpty()) {
            throw new IllegalArgumentException("empty pipe name");
        }
        if (!isSeparator(name.charAt(0))) {
            if (isPipeName(name, 0)) {
                return PREFIX + name.replace('/', '\\');
            }
        } else if (name.length() > 2 && isSeparator(name.charAt(1))) {
            int serverEnd = 2;
            while (serverEnd < name.length() && !isSeparator(name.charAt(serverEnd))) {
                serverEnd++;
            }
            String server = name.substring(2, serverEnd);
            int pipeName = serverEnd + 6;
            if (!server.isEmpty() && !server.equals("?") && pipeName < name.length()
                    && name.regionMatches(true, serverEnd + 1, "pipe", 0, 4)
                    && isSeparator(name.charAt(serverEnd + 5)) && isPipeName(name, pipeName)) {
                // Windows folds each '/' into '\' in both forms; another machine's name goes
                // to the system as it stands.
                return server.equals(".") ? PREFIX + name.substring(pipeName).replace('/', '\\') : name;
            }
        }
        throw new IllegalArgumentException("not a pipe name: \"" + name + "\"; a pipe name is "
                + "\\\\.\\pipe\\NAME (or //./pipe/NAME), \\\\SERVER\\pipe\\NAME, or NAME alone, where "
                + "NAME is not empty and no part of it between separators is empty or only dots and spaces");
    }

    /**
     * Whether {@code name} from {@code start} on can be the NAME of a pipe: not empty, and no part
     * between separators empty or only dots and spaces. The system would drop an empty part,
     * take {@code .} and {@code ..} as this and the parent directory, and trim a last part's
     * trailing dots and spaces, so that such a NAME would denote another pipe, the pipe device's
     * own directory, or something outside it.
     */
    private static boolean isPipeName(String name, int start) {
        int part = start;
        boolean dotsOnly = true;
        for (int i = start; i <= name.length(); i++) {
            if (i == name.length() || isSeparator(name.charAt(i))) {
                if (i == part || dotsOnly) {
                    return false;
                }
                part = i + 1;
                dotsOnly = true;
            } else if (name.charAt(i) != '.' && name.charAt(i) != ' ') {
                dotsOnly = false;
            }
        }
        return true;
    }

    private static boolean isSeparator(char c) {
        return c == '\\' || c == '/';
    }

    /**
     * Returns the pipe's full name.
     *
     * @return {@code \\.\pipe\NAME}
     */
    public String name() {
        return name;
    }

    /**
     * Returns the options the pipe's instances are created with.
     *
     * @return the options
     */
    public PipeOptions options() {
        return options;
    }

    /**
     * Waits for a client and returns its connection. A client that connected before the call
     * counts as connected.
     *
     * @return the server end of the client's connection
     * @throws ClosedChannelException if the server is closed
     * @throws AsynchronousCloseException if the server was closed while waiting
     * @throws ClosedByInterruptException if the thread was interrupted while waiting for a client;
     *     the server is then closed
     * @throws PipeException if the pipe failed
     * @throws InterruptedIOException if interrupted while waiting for another accept or a free
     *     instance
     * @throws IOException if no connection could be made
     */
    public PipeConnection accept() throws IOException {
        return acceptWithin(null);
    }

    /**
     * Waits for a client, for at most {@code timeout}, and returns its connection.
     *
     * @param timeout how long to wait
     * @return the server end of the client's connection
     * @throws PipeTimeoutException if no client came in time
     * @throws ClosedChannelException if the server is closed
     * @throws AsynchronousCloseException if the server was closed while waiting
     * @throws ClosedByInterruptException if the thread was interrupted while waiting for a client;
     *     the server is then closed
     * @throws PipeException if the pipe failed
     * @throws InterruptedIOException if interrupted while waiting for another accept or a free
     *     instance
     * @throws IllegalArgumentException if {@code timeout} is negative
     * @throws IOException if no connection could be made
     */
    public PipeConnection accept(Duration timeout) throws IOException {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("negative time-out: " + timeout);
        }
        return acceptWithin(timeout);
    }

    private PipeConnection acceptWithin(Duration timeout) throws IOException {
        PipeConnection.Deadline deadline = timeout == null ? null : new PipeConnection.Deadline(timeout);
        try {
            if (deadline == null) {
                acceptLock.lockInterruptibly();
            } else if (!acceptLock.tryLock(deadline.remainingNanos(), TimeUnit.NANOSECONDS)) {
                throw instances.timedOut(timeout);
            }
        } catch (InterruptedException e) {
            throw interrupted(e);
        }
        try {
            return instances.accept(deadline, timeout);
        } finally {
            acceptLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Tells whether the server is open.
     *
     * @return false once {@link #close()} has begun
     */
    public boolean isOpen() {
        return instances.isOpen();
    }

    /**
     * Stops serving: closes the idle instances and cancels an accept waiting for a client, and
     * returns once that accept has let go of its instance. Connections handed
     * out stay open. Closing again does nothing.
     */
    @Override
    public void close() {
        cleanable.clean();
    }

    @Override
    public String toString() {
        return "PipeServer[" + name + (isOpen() ? "]" : ", closed]");
    }

    /**
     * Waits, holding the lock of {@code changed}, until it is signalled or {@code wait} nanoseconds
     * pass ({@code Long.MAX_VALUE}: no bound but the deadline), and never past the deadline.
     *
     * @throws PipeTimeoutException if the deadline has passed
     * @throws InterruptedIOException if the thread is interrupted
     */
    private static void awaitChange(Condition changed, long wait, PipeConnection.Deadline deadline,
            Duration timeout, Serving serving) throws IOException {
        try {
            if (deadline != null) {
                long left = deadline.remainingNanos();
                if (left == 0) {
                    throw serving.timedOut(timeout);
                }
                wait = Math.min(wait, left);
            }
            if (wait == Long.MAX_VALUE) {
                changed.await();
            } else {
                changed.awaitNanos(wait);
            }
        } catch (InterruptedException e) {
            throw interrupted(e);
        }
    }

    private static InterruptedIOException interrupted(InterruptedException e) {
        Thread.currentThread().interrupt();
        InterruptedIOException interrupted = new InterruptedIOException("interrupted");
        interrupted.initCause(e);
        return interrupted;
    }

    /** A server's instances, apart from the server so that the Cleaner can close them. */
    private interface Serving {
        void createFirst() throws PipeException;

        boolean isOpen();

        PipeConnection accept(PipeConnection.Deadline deadline, Duration timeout) throws IOException;

        void close();

        PipeTimeoutException timedOut(Duration timeout);
    }

    /** The pipe's open mode and pipe mode for the options. */
    private static int openModeOf(PipeOptions options) {
        return switch (options.direction()) {
            case INBOUND -> Win32.PIPE_ACCESS_INBOUND;
            case OUTBOUND -> Win32.PIPE_ACCESS_OUTBOUND;
            default -> Win32.PIPE_ACCESS_DUPLEX;
        };
    }

    private static int pipeModeOf(PipeOptions options) {
        // Remote clients are refused: a pipe served by this API is for programs on this
        // machine, and the default security of a pipe would let the network in.
        return (options.mode() == PipeMode.MESSAGE
                ? Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE
                : Win32.PIPE_TYPE_BYTE | Win32.PIPE_READMODE_BYTE)
                | Win32.PIPE_WAIT | Win32.PIPE_REJECT_REMOTE_CLIENTS;
    }

    /**
     * The instances of a server on overlapped handles, each in one state: IDLE (created, or given
     * back, with no connect under way: a client may connect to it all the same), LISTENING (an
     * accept waits on its ConnectNamedPipe), CONNECTED (handed out), DRAINING (its connection
     * closed, waiting a bounded time for the client to read before its reuse) or CLOSED. An accept
     * ends in one outcome: a connection, a time-out, a close, or the pipe's failure. A close or a
     * time-out cancels the ConnectNamedPipe (CancelIoEx); nothing connects to the pipe to wake it.
     */
    private static final class PortInstances implements Serving {
        enum State { IDLE, LISTENING, CONNECTED, DRAINING, CLOSED }

        /** How long a server end's close waits in the background for its client to read. */
        static final long DRAIN_BOUND = TimeUnit.SECONDS.toNanos(2);

        /** How often an accept tries again to create an instance that the system counts as busy. */
        static final long BUSY_RETRY = TimeUnit.MILLISECONDS.toNanos(10);

        private static final class Instance {
            final int handle;
            State state = State.IDLE;
            Completions.Operation connect = new Completions.Operation();

            Instance(int handle) {
                this.handle = handle;
            }
        }

        private final String name;
        private final PipeOptions options;
        private final int openMode;
        private final int pipeMode;
        private final int limit;
        private final Completions completions = Completions.get();
        private final boolean wide = OverlappedIo.wide();

        private final ReentrantLock lock = new ReentrantLock();
        private final Condition changed = lock.newCondition();
        private int count;
        /** Of the count, the instances a release is closing: no longer there to serve the name. */
        private int releasing;
        private final java.util.ArrayDeque<Instance> idle = new java.util.ArrayDeque<>();
        private Instance listening;
        private boolean closed;

        PortInstances(String name, PipeOptions options) {
            this.name = name;
            this.options = options;
            this.openMode = openModeOf(options) | Win32.FILE_FLAG_OVERLAPPED;
            this.pipeMode = pipeModeOf(options);
            this.limit = options.maxInstances() == PipeOptions.UNLIMITED_INSTANCES ? Integer.MAX_VALUE
                    : options.maxInstances();
        }

        @Override
        public void createFirst() throws PipeException {
            idle.add(create(options.firstInstance() ? Win32.FILE_FLAG_FIRST_PIPE_INSTANCE : 0));
            count = 1;
        }

        /** A new instance, associated with the port, or the exception its failure calls for. */
        private Instance create(int flags) throws PipeException {
            int handle = wide
                    ? Overlapped.CreateNamedPipeW(name, openMode | flags, pipeMode, options.maxInstances(),
                            options.bufferSize(), options.bufferSize(), options.defaultTimeoutMillis(), 0)
                    : Pipe.CreateNamedPipe(name, openMode | flags, pipeMode, options.maxInstances(),
                            options.bufferSize(), options.bufferSize(), options.defaultTimeoutMillis(), 0);
            if (handle == Win32.INVALID_HANDLE_VALUE) {
                throw PipeException.of("CreateNamedPipe", name, Pipe.GetLastError());
            }
            int error = completions.associate(handle);
            if (error != 0) {
                Pipe.CloseHandle(handle);
                throw PipeException.of("CreateIoCompletionPort", name, error);
            }
            return new Instance(handle);
        }

        @Override
        public boolean isOpen() {
            lock.lock();
            try {
                return !closed;
            } finally {
                lock.unlock();
            }
        }

        @Override
        public PipeConnection accept(PipeConnection.Deadline deadline, Duration timeout) throws IOException {
            long end = Long.MAX_VALUE;
            if (deadline != null) {
                long left = deadline.remainingNanos();
                long now = System.nanoTime();
                end = left > Long.MAX_VALUE - 1 - now ? Long.MAX_VALUE - 1 : now + left;
            }
            if (Thread.currentThread().isInterrupted()) {
                close();
                throw new ClosedByInterruptException();
            }
            while (true) {
                Instance instance;
                lock.lock();
                try {
                    instance = take(deadline, timeout);
                    instance.state = State.LISTENING;
                    listening = instance;
                } finally {
                    lock.unlock();
                }
                OverlappedIo.Outcome outcome;
                try {
                    outcome = OverlappedIo.run(completions, instance.connect, OverlappedIo.Kind.CONNECT,
                            instance.handle, null, 0, 0, end, this::isOpen, true);
                } catch (RuntimeException | Error e) {
                    settle(instance, false);
                    throw e;
                }
                int error = outcome.error();
                if (outcome.abandoned()) {
                    instance.connect = new Completions.Operation(); // the system's, for good
                    error = Win32.ERROR_OPERATION_ABORTED;
                }
                boolean connected = error == Win32.ERROR_SUCCESS || error == Win32.ERROR_PIPE_CONNECTED;
                boolean wasClosed;
                lock.lock();
                try {
                    wasClosed = closed;
                    if (connected && !wasClosed) {
                        instance.state = State.CONNECTED;
                        listening = null;
                        changed.signalAll();
                    }
                } finally {
                    lock.unlock();
                }
                if (connected && !wasClosed) {
                    instance.connect.closeEvent(); // made again should the instance listen again
                    createSpare();
                    return new PipeConnection(name, instance.handle, true, options.mode() == PipeMode.MESSAGE,
                            options.maxMessageSize(), (handle, leaked) -> release(instance, leaked), completions);
                }
                if (error == Win32.ERROR_NO_DATA && !wasClosed) {
                    // The client came and went before the call: end its connection, await the next.
                    Pipe.DisconnectNamedPipe(instance.handle);
                    settle(instance, true);
                    continue;
                }
                if (outcome.interrupted()) {
                    settle(instance, false);
                    close(); // as a channel's accept does
                    throw new ClosedByInterruptException();
                }
                if (wasClosed) {
                    settle(instance, false);
                    throw new AsynchronousCloseException();
                }
                if (outcome.timedOut() && error == Win32.ERROR_OPERATION_ABORTED) {
                    settle(instance, true); // still waiting for a client, for the next accept
                    throw timedOut(timeout);
                }
                settle(instance, false);
                throw PipeException.of("ConnectNamedPipe", name, error);
            }
        }

        /**
         * An instance an accept is done with: kept idle for the next accept, or closed. Either
         * way no accept listens on it any more, which a close waits for.
         */
        private void settle(Instance instance, boolean keep) {
            lock.lock();
            try {
                if (keep && !closed) {
                    instance.state = State.IDLE;
                    idle.addFirst(instance);
                    if (listening == instance) {
                        listening = null;
                    }
                    changed.signalAll();
                    return;
                }
            } finally {
                lock.unlock();
            }
            Pipe.CloseHandle(instance.handle);
            instance.connect.closeEvent();
            lock.lock();
            try {
                instance.state = State.CLOSED;
                count--;
                if (listening == instance) {
                    listening = null;
                }
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }

        /** Under the lock: an idle instance, a new one, or the first given back. */
        private Instance take(PipeConnection.Deadline deadline, Duration timeout) throws IOException {
            boolean waited = false;
            while (true) {
                if (closed) {
                    throw waited ? new AsynchronousCloseException() : new ClosedChannelException();
                }
                Instance instance = idle.poll();
                if (instance != null) {
                    return instance;
                }
                long wait = Long.MAX_VALUE;
                if (count < limit) {
                    try {
                        instance = create(0);
                        count++;
                        return instance;
                    } catch (PipeBusyException e) {
                        // Closed instances whose clients still read count until those clients
                        // close: try again shortly.
                        wait = BUSY_RETRY;
                    }
                }
                awaitChange(changed, wait, deadline, timeout, this);
                waited = true;
            }
        }

        /** After a connection: the next client's instance, if none is idle and the limit allows. */
        private void createSpare() {
            lock.lock();
            try {
                if (!closed && idle.isEmpty() && count < limit) {
                    try {
                        idle.add(create(0));
                        count++;
                    } catch (PipeException e) {
                        // No reason to fail the connection made; the next accept creates its
                        // instance itself, and reports it then.
                    }
                }
            } finally {
                lock.unlock();
            }
        }

        /**
         * A server end closed. Its handle is closed, so that the client reads what is left and
         * then the end of the stream, wherever the name stays served without it: by a spare
         * instance made first, or by other instances. Where it is the last instance open, no
         * spare could be made (the server is at its limit, or the system still counts instances
         * whose clients hold them), and only its reuse keeps the name served: it then waits in
         * the background, at most {@link #DRAIN_BOUND}, for the client to read, and is
         * disconnected and kept idle. The choice is made with the count of instances left
         * open, so that ends closed at once never close the last one between them.
         */
        private void release(Instance instance, boolean leaked) {
            if (leaked) {
                discard(instance);
                return;
            }
            createSpare();
            boolean drain;
            lock.lock();
            try {
                drain = !closed && count - releasing == 1;
                instance.state = drain ? State.DRAINING : State.CLOSED;
                if (!drain) {
                    releasing++;
                }
            } finally {
                lock.unlock();
            }
            if (!drain) {
                Pipe.CloseHandle(instance.handle);
                lock.lock();
                try {
                    releasing--;
                    count--;
                    changed.signalAll();
                } finally {
                    lock.unlock();
                }
                return;
            }
            Blocking.background(() -> {
                if (openMode != (Win32.PIPE_ACCESS_INBOUND | Win32.FILE_FLAG_OVERLAPPED)) {
                    Blocking.callWithin(DRAIN_BOUND, () -> Pipe.FlushFileBuffers(instance.handle), late -> {});
                }
                lock.lock();
                try {
                    if (!closed && Pipe.DisconnectNamedPipe(instance.handle) != 0) {
                        instance.state = State.IDLE;
                        idle.add(instance);
                        changed.signalAll();
                        return;
                    }
                } finally {
                    lock.unlock();
                }
                discard(instance);
            });
        }

        /** Closes the instance for good. */
        private void discard(Instance instance) {
            Pipe.CloseHandle(instance.handle);
            instance.connect.closeEvent();
            lock.lock();
            try {
                instance.state = State.CLOSED;
                count--;
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }

        /** Closes the idle instances and cancels the accept's connect. */
        @Override
        public void close() {
            List<Instance> closing = new ArrayList<>();
            lock.lock();
            try {
                if (closed) {
                    return;
                }
                closed = true;
                closing.addAll(idle);
                idle.clear();
                if (listening != null) {
                    // Its handle stays open until the accept has settled it, under this lock.
                    Overlapped.CancelIoEx(listening.handle, listening.connect.record, 0);
                    listening.connect.stop();
                }
                changed.signalAll();
            } finally {
                lock.unlock();
            }
            for (Instance instance : closing) {
                discard(instance);
            }
            // Once close returns no instance of an accept is left open; the cancel completes at
            // once, and the wait is bounded all the same.
            lock.lock();
            try {
                long left = OverlappedIo.CANCEL_BOUND + TimeUnit.SECONDS.toNanos(1);
                while (listening != null && left > 0) {
                    left = changed.awaitNanos(left);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } finally {
                lock.unlock();
            }
        }

        @Override
        public PipeTimeoutException timedOut(Duration timeout) {
            return new PipeTimeoutException("accept on " + name + ": no client within " + timeout);
        }
    }

    /**
     * The server's instances on synchronous handles: the one idle, listening or given back, the
     * one an accept waits on, and how many exist.
     */
    private static final class Instances implements Serving {
        private final String name;
        private final PipeOptions options;
        private final int openMode;
        private final int pipeMode;
        private final int limit;
        private final int wakeAccess;

        private final ReentrantLock lock = new ReentrantLock();
        private final Condition changed = lock.newCondition();
        private int count;
        private int idle = Win32.INVALID_HANDLE_VALUE;
        private int connecting = Win32.INVALID_HANDLE_VALUE;
        private boolean accepting;
        private long attempts;
        private final List<Integer> wakeHandles = new ArrayList<>();
        private boolean closed;

        Instances(String name, PipeOptions options) {
            this.name = name;
            this.options = options;
            int access;
            switch (options.direction()) {
                case INBOUND -> {
                    openMode = Win32.PIPE_ACCESS_INBOUND;
                    access = Win32.GENERIC_WRITE;
                }
                case OUTBOUND -> {
                    openMode = Win32.PIPE_ACCESS_OUTBOUND;
                    access = Win32.GENERIC_READ;
                }
                default -> {
                    openMode = Win32.PIPE_ACCESS_DUPLEX;
                    access = Win32.GENERIC_READ | Win32.GENERIC_WRITE;
                }
            }
            wakeAccess = access;
            // Remote clients are refused: a pipe served by this API is for programs on this
            // machine, and the default security of a pipe would let the network in.
            pipeMode = (options.mode() == PipeMode.MESSAGE
                    ? Win32.PIPE_TYPE_MESSAGE | Win32.PIPE_READMODE_MESSAGE
                    : Win32.PIPE_TYPE_BYTE | Win32.PIPE_READMODE_BYTE)
                    | Win32.PIPE_WAIT | Win32.PIPE_REJECT_REMOTE_CLIENTS;
            limit = options.maxInstances() == PipeOptions.UNLIMITED_INSTANCES ? Integer.MAX_VALUE
                    : options.maxInstances();
        }

        @Override
        public void createFirst() throws PipeException {
            int flags = options.firstInstance() ? Win32.FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
            idle = create(flags);
            count = 1;
        }

        /** A new instance, or the exception CreateNamedPipe's failure calls for. */
        private int create(int flags) throws PipeException {
            int handle = Pipe.CreateNamedPipe(name, openMode | flags, pipeMode, options.maxInstances(),
                    options.bufferSize(), options.bufferSize(), options.defaultTimeoutMillis(), 0);
            if (handle == Win32.INVALID_HANDLE_VALUE) {
                throw PipeException.of("CreateNamedPipe", name, Pipe.GetLastError());
            }
            return handle;
        }

        @Override
        public boolean isOpen() {
            lock.lock();
            try {
                return !closed;
            } finally {
                lock.unlock();
            }
        }

        @Override
        public PipeConnection accept(PipeConnection.Deadline deadline, Duration timeout) throws IOException {
            long attempt;
            int instance;
            lock.lock();
            try {
                instance = take(deadline, timeout);
                connecting = instance;
                accepting = true;
                attempt = ++attempts;
            } finally {
                lock.unlock();
            }
            ScheduledFuture<?> alarm = deadline == null ? null
                    : Blocking.TIMER.schedule(() -> wake(attempt), deadline.remainingNanos(),
                            TimeUnit.NANOSECONDS);
            int error = Win32.ERROR_SUCCESS;
            Throwable failure = null; // unchecked, from the VM: the instance is settled all the same
            try {
                error = connectClient(instance);
            } catch (RuntimeException | Error e) {
                failure = e;
            }
            if (alarm != null) {
                alarm.cancel(false);
            }
            List<Integer> wakes;
            boolean wasClosed;
            lock.lock();
            try {
                connecting = Win32.INVALID_HANDLE_VALUE; // no client of ours connects from here on
                wakes = new ArrayList<>(wakeHandles);
                wakeHandles.clear();
                wasClosed = closed;
            } finally {
                lock.unlock();
            }
            // The instance is settled before a close waiting for this accept returns, so that
            // nothing of a closed server is left open then.
            try {
                for (int wake : wakes) {
                    Pipe.CloseHandle(wake);
                }
                if (!wakes.isEmpty() && failure == null && error == Win32.ERROR_SUCCESS) {
                    recycle(instance); // its client is ours, come to wake this accept
                } else if (!wakes.isEmpty() || failure != null || error != Win32.ERROR_SUCCESS || wasClosed) {
                    discard(instance);
                }
            } finally {
                lock.lock();
                try {
                    accepting = false;
                    changed.signalAll();
                } finally {
                    lock.unlock();
                }
            }
            if (failure instanceof RuntimeException unchecked) {
                throw unchecked;
            }
            if (failure != null) {
                throw (Error) failure;
            }
            if (!wakes.isEmpty()) {
                if (wasClosed) {
                    throw new AsynchronousCloseException();
                }
                throw timedOut(timeout);
            }
            if (error != Win32.ERROR_SUCCESS) {
                throw PipeException.of("ConnectNamedPipe", name, error);
            }
            if (wasClosed) {
                throw new AsynchronousCloseException();
            }
            createSpare();
            return new PipeConnection(name, instance, true, options.mode() == PipeMode.MESSAGE,
                    options.maxMessageSize(), this::release);
        }

        /** Under the lock: the idle instance, a new one, or the first given back. */
        private int take(PipeConnection.Deadline deadline, Duration timeout) throws IOException {
            boolean waited = false;
            while (true) {
                if (closed) {
                    throw waited ? new AsynchronousCloseException() : new ClosedChannelException();
                }
                if (idle != Win32.INVALID_HANDLE_VALUE) {
                    int instance = idle;
                    idle = Win32.INVALID_HANDLE_VALUE;
                    return instance;
                }
                long wait = Long.MAX_VALUE;
                if (count < limit) {
                    try {
                        int instance = create(0);
                        count++;
                        return instance;
                    } catch (PipeBusyException e) {
                        // Closed instances whose clients still hold them count until those
                        // clients close: try again shortly.
                        wait = PortInstances.BUSY_RETRY;
                    }
                }
                awaitChange(changed, wait, deadline, timeout, this);
                waited = true;
            }
        }

        /** ConnectNamedPipe until a client stays: 0 once connected, else the error. */
        private int connectClient(int instance) {
            while (true) {
                int error = Blocking.call(() -> Pipe.ConnectNamedPipe(instance, 0) != 0
                        ? Win32.ERROR_SUCCESS : Pipe.GetLastError());
                if (error == Win32.ERROR_PIPE_CONNECTED) {
                    return Win32.ERROR_SUCCESS; // the client came before the call
                }
                if (error != Win32.ERROR_NO_DATA) {
                    return error;
                }
                // The client came and went before the call: end its connection, await the next.
                Pipe.DisconnectNamedPipe(instance);
            }
        }

        /**
         * From the timer: connects to the pipe, so that the accept of {@code attempt} returns from
         * ConnectNamedPipe, and tries again shortly until it has: the instance may not listen yet,
         * a real client may have taken it, or the client may have reached a listening instance of
         * another server of the name. Each client stays connected until the accept returns, and so
         * holds the instance it reached: the next reaches another. A server of the name elsewhere
         * thus sees a client that comes and goes.
         */
        private void wake(long attempt) {
            boolean connected;
            lock.lock();
            try {
                if (attempt != attempts || connecting == Win32.INVALID_HANDLE_VALUE) {
                    return;
                }
                int handle = Pipe.CreateFile(name, wakeAccess, 0, 0, Win32.OPEN_EXISTING, 0, 0);
                connected = handle != Win32.INVALID_HANDLE_VALUE;
                if (connected) {
                    wakeHandles.add(handle);
                }
            } finally {
                lock.unlock();
            }
            Blocking.TIMER.schedule(() -> wake(attempt), connected ? 50 : 10, TimeUnit.MILLISECONDS);
        }

        /** After a connection: the next client's instance, if none listens and the limit allows. */
        private void createSpare() {
            lock.lock();
            try {
                if (!closed && idle == Win32.INVALID_HANDLE_VALUE && count < limit) {
                    // A failure is no reason to fail the connection made; the next accept
                    // creates its instance itself, and reports it then.
                    int handle = Pipe.CreateNamedPipe(name, openMode, pipeMode, options.maxInstances(),
                            options.bufferSize(), options.bufferSize(), options.defaultTimeoutMillis(), 0);
                    if (handle != Win32.INVALID_HANDLE_VALUE) {
                        idle = handle;
                        count++;
                    }
                }
            } finally {
                lock.unlock();
            }
        }

        /**
         * A server end closed: keeps its instance for the next accept when none other waits, else
         * closes it. First waits until the client has read what was written: disconnecting drops
         * what it has not read, and the documentation promises nothing of a close either.
         */
        private void release(int instance, boolean leaked) {
            if (leaked) {
                discard(instance); // from the Cleaner, which must not wait for a client
                return;
            }
            if (openMode != Win32.PIPE_ACCESS_INBOUND) {
                Blocking.call(() -> Pipe.FlushFileBuffers(instance)); // fails once the client has gone
            }
            recycle(instance);
        }

        /** Disconnects the instance and keeps it as the idle one, or closes it. */
        private void recycle(int instance) {
            lock.lock();
            try {
                if (!closed && idle == Win32.INVALID_HANDLE_VALUE
                        && connecting == Win32.INVALID_HANDLE_VALUE
                        && Pipe.DisconnectNamedPipe(instance) != 0) {
                    idle = instance;
                    changed.signalAll();
                    return;
                }
            } finally {
                lock.unlock();
            }
            discard(instance);
        }

        /** Closes the instance for good. */
        private void discard(int instance) {
            Pipe.CloseHandle(instance);
            lock.lock();
            try {
                count--;
                changed.signalAll();
            } finally {
                lock.unlock();
            }
        }

        /** Closes the idle instance, wakes the accept and waits until it has closed its instance. */
        @Override
        public void close() {
            lock.lock();
            try {
                if (!closed) {
                    closed = true;
                    if (idle != Win32.INVALID_HANDLE_VALUE) {
                        Pipe.CloseHandle(idle);
                        idle = Win32.INVALID_HANDLE_VALUE;
                        count--;
                    }
                    if (connecting != Win32.INVALID_HANDLE_VALUE) {
                        long attempt = attempts;
                        Blocking.TIMER.execute(() -> wake(attempt));
                    }
                    changed.signalAll();
                }
                while (accepting) {
                    changed.awaitUninterruptibly();
                }
            } finally {
                lock.unlock();
            }
        }

        @Override
        public PipeTimeoutException timedOut(Duration timeout) {
            return new PipeTimeoutException("accept on " + name + ": no client within " + timeout);
        }
    }
}

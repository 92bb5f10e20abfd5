package pipe;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.ByteBuffer;
import java.nio.channels.ByteChannel;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.GatheringByteChannel;
import java.nio.channels.InterruptibleChannel;
import java.nio.channels.ScatteringByteChannel;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Supplier;

/**
 * One end of a connected named pipe: the client end from {@link #connect(String, Duration,
 * ConnectOption...)}, or a server end from {@link PipeServer#accept()}. It reads and writes bytes
 * as a {@link ByteChannel}, through {@link #inputStream()} and {@link #outputStream()}, and whole
 * messages with {@link #readMessage()} and {@link #writeMessage(byte[])}.
 *
 * <pre>{@code
 * try (PipeConnection pipe = PipeConnection.connect("echo", Duration.ofSeconds(5))) {
 *     pipe.writeMessage("hello".getBytes(StandardCharsets.UTF_8));
 *     byte[] answer = pipe.readMessage(); // on a pipe of PipeMode.MESSAGE; read on a byte pipe
 * }
 * }</pre>
 *
 * <h2>Messages</h2>
 * On a pipe of {@link PipeMode#MESSAGE}, each write is one message, from either end, and either end
 * reads whole messages with {@link #readMessage()}: a client end sets its read mode to messages
 * when it connects (SetNamedPipeHandleState). Its {@link #read(ByteBuffer)} then ends at a
 * message's end, and goes on with the message's rest when the buffer was too short for it.
 *
 * <h2>Threads, time-outs, closing</h2>
 * Any thread may call any method. The handle is overlapped, so the connection is full duplex: a
 * read (the {@code read} methods, {@link #readMessage()}, the input stream) and a write (the
 * {@code write} methods, {@link #writeMessage(byte[])}, the output stream) run at once, from two
 * threads, so that one thread may wait for the peer's next message while another writes. A second
 * read waits until the first has ended, as a second write does, as with NIO's channels; {@link
 * #available()} and {@link #peerProcessId()} wait for neither. A read or a write that the system
 * completes at once returns at once. One that waits holds no other thread: a platform thread waits
 * in the system on its operation's event, which the completion sets; a virtual thread parks until
 * the process's one poller thread reaps the completion from the completion port, and holds no
 * carrier meanwhile.
 * {@link #setReadTimeout(Duration)} and {@link #setWriteTimeout(Duration)} bound each read and
 * write that begins after them; one that runs out is cancelled (CancelIoEx) and throws {@link
 * PipeTimeoutException}, and the connection stays usable: no byte is lost or read twice. As an
 * {@link InterruptibleChannel}: {@link #close()} from any thread returns at once and cancels the
 * reads and writes in progress, which throw {@link AsynchronousCloseException}; interrupting a
 * thread blocked in a read or a write closes the connection, and the call throws {@link
 * ClosedByInterruptException}, the thread's interrupt status left set. So does a {@link #flush()},
 * though no time-out bounds it.
 *
 * <p>Where the system gives no overlapped pipe handles (a kernel32 that refuses them), a
 * connection keeps a synchronous handle: a read blocked on one thread holds up a write on another, a close
 * waits for a call in progress to return instead of cancelling it, a call with a time-out set
 * fails with {@code ERROR_CALL_NOT_IMPLEMENTED} (120), a client end reads bytes only (its {@link
 * #readMessage()} throws {@link UnsupportedOperationException}), and a call from a virtual thread
 * runs on a platform thread while the virtual thread waits.
 *
 * <p>A connection that is never closed is closed once it is unreachable; close it explicitly, as a
 * rule with try-with-resources.
 */
public final class PipeConnection
        implements ByteChannel, ScatteringByteChannel, GatheringByteChannel, InterruptibleChannel {
    /** The most that one read asks for: the native call's scratch block grows with the count. */
    static final int READ_SIZE = 64 * 1024;

    /** The longest array that every VM makes, as the JDK's own buffers take it. */
    static final int MAX_ARRAY_LENGTH = Integer.MAX_VALUE - 8;

    private static final long LONGEST_POLL = TimeUnit.MILLISECONDS.toNanos(100);

    /** How often a flush on a closed connection cancels it again, in milliseconds. */
    private static final long FLUSH_CANCEL_POLL = 20;

    /**
     * How long past its deadline a connect waits for a native call already under way: the open of
     * a free instance waits for the server's thread to answer, which a loaded machine can delay by
     * tens of milliseconds, while a hung server holds the call for seconds.
     */
    static final long CALL_GRACE = TimeUnit.MILLISECONDS.toNanos(250);

    /**
     * The longest that the system holds the open of a pipe's client end: Windows answers at once,
     * the Linux layer within its 5 seconds for the server's reply (and one last pause). A connect
     * on a platform thread with at least this left, its grace included, opens on its own thread:
     * its deadline holds all the same, and no other thread has to be woken twice.
     */
    static final long LONGEST_OPEN = TimeUnit.MILLISECONDS.toNanos(5100);

    /** The size of the shared direct buffers through which heap buffers pass (DirectBuffers). */
    static final int POOL_SIZE = DirectBuffers.SIZE;

    private final String name;
    private final boolean serverEnd;
    private final boolean readsMessages;
    /** The port of an overlapped handle, or null for a synchronous one. */
    private final Completions completions;
    /** The records of the read and the write, each replaced when given up to the system. */
    private final Records records;
    /** Whether the last overlapped read ended inside a message, under the read lock. */
    private boolean moreData;
    /**
     * The parts of the message that a readMessage had read when its time-out ran out, and their
     * length (parts past the limit dropped), under the read lock: the next read goes on with them.
     */
    private List<byte[]> heldParts;
    private long heldLength;
    /** Why a client end could not set its read mode to messages, or 0. */
    private int readModeError;
    private volatile long readTimeoutNanos;
    private volatile long writeTimeoutNanos;
    private final int maxMessageSize;
    private final HandleUse use;
    private final Cleaner.Cleanable cleanable;
    private final ReentrantLock readLock = new ReentrantLock();
    private final ReentrantLock writeLock = new ReentrantLock();
    private final InputStream input = new Input();
    private final OutputStream output = new Output();

    PipeConnection(String name, int handle, boolean serverEnd, boolean readsMessages,
            HandleUse.Release release) {
        this(name, handle, serverEnd, readsMessages, PipeOptions.UNLIMITED_MESSAGE_SIZE, release);
    }

    PipeConnection(String name, int handle, boolean serverEnd, boolean readsMessages,
            int maxMessageSize, HandleUse.Release release) {
        this(name, handle, serverEnd, readsMessages, maxMessageSize, release, null);
    }

    /** A connection on a handle associated with {@code completions}' port, if not null. */
    PipeConnection(String name, int handle, boolean serverEnd, boolean readsMessages,
            int maxMessageSize, HandleUse.Release release, Completions completions) {
        this.name = name;
        this.serverEnd = serverEnd;
        this.readsMessages = readsMessages;
        this.maxMessageSize = Math.min(maxMessageSize, MAX_ARRAY_LENGTH);
        this.completions = completions;
        Records records = completions == null ? null : new Records();
        // The records' events close with the handle, once no call is in progress.
        HandleUse use = new HandleUse(handle, records == null ? release : (h, leaked) -> {
            release.release(h, leaked);
            records.closeEvents();
        });
        this.records = records;
        if (records != null) {
            // A close ends the operations of other threads, which then throw. The action holds
            // the records, not this connection, which the Cleaner must see unreachable.
            use.onClose(h -> {
                Overlapped.CancelIoEx(h, null, 0);
                records.reading.stop();
                records.writing.stop();
            });
        }
        this.use = use;
        this.cleanable = Blocking.CLEANER.register(this, () -> use.close(true));
    }

    /**
     * Connects to a pipe as a client, for reading and writing unless an option says otherwise.
     * When every instance is busy with another client, waits (WaitNamedPipe) for one to be free,
     * for at most the time-out. When no pipe of the name exists, fails at once, unless {@link
     * ConnectOption#AWAIT_SERVER} asks to wait for a server to create it. However many other
     * clients wait, and however a server fares, the call returns within the time-out and a quarter
     * of a second (a client open still under way then is closed when it completes).
     *
     * @param name a pipe name, as {@link PipeServer#open(String, PipeOptions)} takes it, or {@code
     *     \\SERVER\pipe\NAME} for a pipe of another computer
     * @param timeout how long to wait in all; {@link Duration#ZERO} to try once
     * @param options {@link ConnectOption#AWAIT_SERVER}; {@link ConnectOption#READ_ONLY} or {@link
     *     ConnectOption#WRITE_ONLY}
     * @return the connection
     * @throws PipeNotFoundException if no pipe of the name exists, without {@code AWAIT_SERVER}
     * @throws PipeTimeoutException if no instance was free, no server appeared, or the server did
     *     not answer, in time
     * @throws PipeAccessDeniedException if the pipe refuses the access, as an inbound pipe refuses
     *     reading and an outbound one writing
     * @throws PipeException if the connect failed otherwise
     * @throws InterruptedIOException if interrupted while waiting for a server to appear
     * @throws IllegalArgumentException if {@code name} is no pipe name, the time-out negative, or
     *     both {@code READ_ONLY} and {@code WRITE_ONLY} are given
     * @throws IOException if the connection failed
     */
    public static PipeConnection connect(String name, Duration timeout, ConnectOption... options)
            throws IOException {
        return connect(name, timeout, ClientOptions.defaults(), options);
    }

    /**
     * Connects to a pipe as a client, as {@link #connect(String, Duration, ConnectOption...)}
     * does, with what {@code clientOptions} allow the connection: the longest message its {@link
     * #readMessage()} reads.
     *
     * @param name a pipe name, as {@link PipeServer#open(String, PipeOptions)} takes it, or {@code
     *     \\SERVER\pipe\NAME} for a pipe of another computer
     * @param timeout how long to wait in all; {@link Duration#ZERO} to try once
     * @param clientOptions what the connection allows
     * @param options {@link ConnectOption#AWAIT_SERVER}; {@link ConnectOption#READ_ONLY} or {@link
     *     ConnectOption#WRITE_ONLY}
     * @return the connection
     * @throws PipeNotFoundException if no pipe of the name exists, without {@code AWAIT_SERVER}
     * @throws PipeTimeoutException if no instance was free, no server appeared, or the server did
     *     not answer, in time
     * @throws PipeAccessDeniedException if the pipe refuses the access, as an inbound pipe refuses
     *     reading and an outbound one writing
     * @throws PipeException if the connect failed otherwise
     * @throws InterruptedIOException if interrupted while waiting for a server to appear
     * @throws IllegalArgumentException if {@code name} is no pipe name, the time-out negative, or
     *     both {@code READ_ONLY} and {@code WRITE_ONLY} are given
     * @throws IOException if the connection failed
     */
    public static PipeConnection connect(String name, Duration timeout, ClientOptions clientOptions,
            ConnectOption... options) throws IOException {
        String pipeName = PipeServer.fullName(name);
        Objects.requireNonNull(timeout, "timeout");
        int maxMessageSize = Objects.requireNonNull(clientOptions, "clientOptions").maxMessageSize();
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("negative time-out: " + timeout);
        }
        EnumSet<ConnectOption> chosen = EnumSet.noneOf(ConnectOption.class);
        for (ConnectOption option : options) {
            chosen.add(Objects.requireNonNull(option, "option"));
        }
        int desiredAccess;
        if (chosen.contains(ConnectOption.READ_ONLY)) {
            if (chosen.contains(ConnectOption.WRITE_ONLY)) {
                throw new IllegalArgumentException("READ_ONLY and WRITE_ONLY exclude each other");
            }
            desiredAccess = Win32.GENERIC_READ;
        } else {
            desiredAccess = chosen.contains(ConnectOption.WRITE_ONLY) ? Win32.GENERIC_WRITE
                    : Win32.GENERIC_READ | Win32.GENERIC_WRITE;
        }
        boolean awaitServer = chosen.contains(ConnectOption.AWAIT_SERVER);
        // The first call of a JVM loads the library, which may take longer than a short time-out:
        // that is no server's doing, so it happens before the deadline starts.
        initialize(Pipe.class);
        Deadline deadline = new Deadline(timeout);
        long poll = TimeUnit.MILLISECONDS.toNanos(1);
        boolean overlapped = OverlappedIo.supported();
        boolean wide = OverlappedIo.wide();
        int flags = overlapped ? Win32.FILE_FLAG_OVERLAPPED : 0;
        while (true) {
            // A server that does not answer holds CreateFile for seconds; a shorter deadline does
            // not wait for it, and a handle that comes after all is closed. A virtual thread
            // never waits in the call itself, which would pin it.
            Supplier<Call> open = () -> {
                int handle = wide
                        ? Overlapped.CreateFileW(pipeName, desiredAccess, 0, 0, Win32.OPEN_EXISTING, flags, 0)
                        : Pipe.CreateFile(pipeName, desiredAccess, 0, 0, Win32.OPEN_EXISTING, flags, 0);
                return new Call(handle, handle == Win32.INVALID_HANDLE_VALUE ? Pipe.GetLastError() : 0);
            };
            long within = deadline.remainingNanosWithGrace();
            Call opened = within >= LONGEST_OPEN && !Blocking.isVirtual(Thread.currentThread())
                    ? open.get()
                    : Blocking.callWithin(within, open, late -> {
                        if (late.result != Win32.INVALID_HANDLE_VALUE) {
                            Pipe.CloseHandle(late.result);
                        }
                    });
            if (opened == null) {
                throw timedOut(pipeName, timeout, "the server did not answer");
            }
            if (opened.result != Win32.INVALID_HANDLE_VALUE) {
                return overlapped ? overlappedClient(pipeName, opened.result, maxMessageSize)
                        : new PipeConnection(pipeName, opened.result, false, false, maxMessageSize,
                                PipeConnection::closeHandle);
            }
            if (opened.error == Win32.ERROR_PIPE_BUSY) {
                int timeOut = deadline.remainingMillis();
                if (timeOut == 0) {
                    throw timedOut(pipeName, timeout, "no instance was free");
                }
                Call waited = Blocking.callWithin(deadline.remainingNanosWithGrace(), () -> {
                    int free = wide ? Overlapped.WaitNamedPipeW(pipeName, timeOut)
                            : Pipe.WaitNamedPipe(pipeName, timeOut);
                    return new Call(free, free == 0 ? Pipe.GetLastError() : 0);
                }, late -> {});
                if (waited == null) {
                    throw timedOut(pipeName, timeout, "no instance was free");
                }
                if (waited.result != 0 || isBusy(waited.error) || isGone(waited.error)) {
                    // Free now, or the deadline decides at the next busy; a pipe gone meanwhile
                    // is as if none had existed, unless another server has made it again.
                    continue;
                }
                throw PipeException.of("WaitNamedPipe", pipeName, waited.error);
            }
            if (opened.error != Win32.ERROR_FILE_NOT_FOUND || !awaitServer) {
                throw PipeException.of("CreateFile", pipeName, opened.error);
            }
            long left = deadline.remainingNanos();
            if (left == 0) {
                throw timedOut(pipeName, timeout, "no server appeared");
            }
            try {
                TimeUnit.NANOSECONDS.sleep(Math.min(poll, left));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                InterruptedIOException interrupted = new InterruptedIOException("interrupted awaiting the server of " + pipeName);
                interrupted.initCause(e);
                throw interrupted;
            }
            poll = Math.min(poll * 2, LONGEST_POLL);
        }
    }

    /**
     * A client end on an overlapped handle: associated with the port, and reading messages when
     * the pipe carries them (its read mode set to messages, which a byte pipe refuses).
     */
    private static PipeConnection overlappedClient(String pipeName, int handle, int maxMessageSize)
            throws IOException {
        Completions completions = Completions.get();
        int error = completions.associate(handle);
        if (error != 0) {
            Pipe.CloseHandle(handle);
            throw PipeException.of("CreateIoCompletionPort", pipeName, error);
        }
        boolean messages = Overlapped.SetNamedPipeHandleState(handle,
                Win32.PIPE_READMODE_MESSAGE | Win32.PIPE_WAIT) != 0;
        // A byte pipe refuses message reads with 87; any other refusal is the system's to report
        // when messages are read.
        int refusal = messages ? 0 : Overlapped.GetLastError();
        PipeConnection connection = new PipeConnection(pipeName, handle, false, messages,
                maxMessageSize, PipeConnection::closeHandle, completions);
        connection.readModeError = refusal == Win32.ERROR_INVALID_PARAMETER ? 0 : refusal;
        return connection;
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
     * Reads bytes into {@code destination}: as many as are there, at least one, at most 64 KiB in
     * one call; blocks until some arrive. Skips empty messages.
     *
     * @param destination where the bytes go, from its position
     * @return the count read, 0 only when {@code destination} has no room, or -1 at the end of the
     *     stream: the peer closed or disconnected
     * @throws IllegalArgumentException if {@code destination} is read-only, as the JDK's channels
     *     refuse it: before reading, so that no byte is taken from the pipe and lost
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the read failed
     */
    @Override
    public int read(ByteBuffer destination) throws IOException {
        if (destination.isReadOnly()) {
            throw new IllegalArgumentException("read-only buffer");
        }
        if (!destination.hasRemaining()) {
            use.begin();
            use.end();
            return 0;
        }
        if (completions != null) {
            return readOverlapped(destination);
        }
        byte[] data = readBytes(Math.min(destination.remaining(), READ_SIZE));
        if (data == null) {
            return -1;
        }
        destination.put(data);
        return data.length;
    }

    /**
     * Reads one whole message, in as many reads as its length takes, on either end of a pipe of
     * {@link PipeMode#MESSAGE}. A message longer than this end's limit, on a server end its
     * server's {@link PipeOptions#maxMessageSize()} and on a client end its {@link
     * ClientOptions#maxMessageSize()}, or than the largest array, is read to its end and discarded:
     * this throws {@link PipeMessageTooLargeException}, and the next call reads the next message.
     *
     * @return the message, an empty array for an empty message, or null at the end of the stream
     * @throws UnsupportedOperationException on a byte pipe, or on a client end of a synchronous
     *     handle, which reads in byte mode
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeMessageTooLargeException if the message was longer than this connection reads
     * @throws PipeException if a read failed
     */
    public byte[] readMessage() throws IOException {
        if (completions != null) {
            return readMessageOverlapped();
        }
        if (!readsMessages) {
            throw new UnsupportedOperationException(serverEnd
                    ? "readMessage on " + name + ": the pipe carries bytes, not messages"
                    : "readMessage on a client end of " + name + ": a client end reads in byte mode "
                            + "where the system gives no overlapped handles, as here, and sees no message boundaries");
        }
        requireNoTimeout(readTimeoutNanos);
        lockOpen(readLock);
        try {
            int handle = use.begin();
            try {
                // The parts are joined once the message has ended: no array grows on the way, so
                // none is copied more than once, and a message too long is known before any
                // array of its length is made.
                List<byte[]> parts = new ArrayList<>();
                long length = 0;
                while (true) {
                    Read part = Blocking.call(() -> readPart(handle));
                    if (part.data == null) {
                        if (part.error == Win32.ERROR_BROKEN_PIPE || part.error == Win32.ERROR_PIPE_NOT_CONNECTED) {
                            if (length > maxMessageSize) {
                                throw tooLarge(length, false);
                            }
                            if (parts.isEmpty()) {
                                return null;
                            }
                            throw new PipeException("ReadFile " + name + ": the peer went away after "
                                    + length + " bytes of a message", part.error);
                        }
                        throw PipeException.of("ReadFile", name, part.error);
                    }
                    length += part.data.length;
                    if (length <= maxMessageSize) {
                        parts.add(part.data);
                    } else {
                        parts.clear(); // discarded, part by part, as the rest arrives
                    }
                    if (part.error != Win32.ERROR_MORE_DATA) {
                        if (length > maxMessageSize) {
                            throw tooLarge(length, true);
                        }
                        return join(parts, (int) length);
                    }
                }
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            readLock.unlock();
        }
    }

    private PipeMessageTooLargeException tooLarge(long length, boolean whole) {
        return new PipeMessageTooLargeException("readMessage " + name + ": a message of "
                + (whole ? "" : "at least ") + length + " bytes is longer than "
                + (maxMessageSize == MAX_ARRAY_LENGTH ? "the largest array, " : "the limit of ")
                + maxMessageSize + " bytes; it was discarded"
                + (whole ? "" : ", and the peer went away before its end"));
    }

    /**
     * One read of a message's part, with the code that tells whether more follow. A read that
     * succeeds leaves the thread's last-error code as it was, which may be the 234 of a part read
     * before; the code is therefore set to a known other one first, by a call refused before it
     * reaches the system. A part shorter than the read asked for ends its message whatever the code.
     */
    private static Read readPart(int handle) {
        Pipe.ReadFile(0, -1); // leaves ERROR_INVALID_PARAMETER
        byte[] data = Pipe.ReadFile(handle, READ_SIZE);
        int error = Pipe.GetLastError();
        if (data != null && data.length < READ_SIZE) {
            error = Win32.ERROR_SUCCESS;
        }
        return new Read(data, error);
    }

    private static byte[] join(List<byte[]> parts, int length) {
        if (parts.size() == 1) {
            return parts.get(0);
        }
        byte[] message = new byte[length];
        int at = 0;
        for (byte[] part : parts) {
            System.arraycopy(part, 0, message, at, part.length);
            at += part.length;
        }
        return message;
    }

    /**
     * Writes all of {@code source}'s remaining bytes, in one call: on a pipe of {@link
     * PipeMode#MESSAGE}, as one message. Blocks until the pipe has taken them.
     *
     * @param source the bytes, from its position to its limit
     * @return the count written: all of them
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the write failed: {@code ERROR_NO_DATA} (232) when the peer has
     *     closed
     */
    @Override
    public int write(ByteBuffer source) throws IOException {
        if (completions != null) {
            return (int) writeOverlapped(new ByteBuffer[] {source}, 0, 1);
        }
        int count = source.remaining();
        byte[] data;
        if (source.hasArray() && source.arrayOffset() + source.position() == 0) {
            data = source.array();
        } else {
            data = new byte[count];
            source.duplicate().get(data);
        }
        writeBytes(data, count);
        source.position(source.position() + count);
        return count;
    }

    /**
     * Writes all the remaining bytes of the buffers, in order, in one call: on a pipe of {@link
     * PipeMode#MESSAGE}, as one message.
     *
     * @param sources the buffers
     * @param offset the first buffer's index
     * @param length how many buffers
     * @return the count written: all of them
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the write failed
     */
    @Override
    public long write(ByteBuffer[] sources, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, sources.length);
        if (completions != null) {
            return writeOverlapped(sources, offset, length);
        }
        long total = 0;
        for (int i = offset; i < offset + length; i++) {
            total += sources[i].remaining();
        }
        if (total > MAX_ARRAY_LENGTH) {
            throw new IllegalArgumentException("more than one write can carry: " + total + " bytes");
        }
        byte[] data = new byte[(int) total];
        int at = 0;
        for (int i = offset; i < offset + length; i++) {
            int count = sources[i].remaining();
            sources[i].duplicate().get(data, at, count);
            at += count;
        }
        writeBytes(data, data.length);
        for (int i = offset; i < offset + length; i++) {
            sources[i].position(sources[i].limit());
        }
        return total;
    }

    /**
     * Writes all the remaining bytes of the buffers, in order, in one call.
     *
     * @param sources the buffers
     * @return the count written: all of them
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the write failed
     */
    @Override
    public long write(ByteBuffer[] sources) throws IOException {
        return write(sources, 0, sources.length);
    }

    /**
     * Reads bytes into the buffers, in order, in one read: as many as are there, at least one, at
     * most 64 KiB in all; blocks until some arrive.
     *
     * @param destinations the buffers
     * @param offset the first buffer's index
     * @param length how many buffers
     * @return the count read, 0 only when the buffers have no room, or -1 at the end of the stream
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the read failed
     */
    @Override
    public long read(ByteBuffer[] destinations, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, destinations.length);
        long room = 0;
        for (int i = offset; i < offset + length; i++) {
            if (destinations[i].isReadOnly()) {
                throw new IllegalArgumentException("read-only buffer");
            }
            room += destinations[i].remaining();
        }
        ByteBuffer gathered = ByteBuffer.allocate((int) Math.min(room, POOL_SIZE));
        int read = read(gathered);
        if (read <= 0) {
            return read;
        }
        gathered.flip();
        for (int i = offset; i < offset + length && gathered.hasRemaining(); i++) {
            int count = Math.min(destinations[i].remaining(), gathered.remaining());
            destinations[i].put(gathered.slice(gathered.position(), count));
            gathered.position(gathered.position() + count);
        }
        return read;
    }

    /**
     * Reads bytes into the buffers, in order, in one read.
     *
     * @param destinations the buffers
     * @return the count read, or -1 at the end of the stream
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the read failed
     */
    @Override
    public long read(ByteBuffer[] destinations) throws IOException {
        return read(destinations, 0, destinations.length);
    }

    /**
     * Bounds each read from now on (read, readMessage, the input stream): one that waits longer
     * is cancelled and throws {@link PipeTimeoutException}. The connection stays usable: no byte
     * that came before the cancel is lost, none is read twice. A readMessage waits this long at
     * most for each part of its message; one that runs out in the middle of a message keeps what
     * it read, and the next read goes on with that message.
     *
     * @param timeout the bound; {@link Duration#ZERO} for none, the default
     * @throws IllegalArgumentException if {@code timeout} is negative
     */
    public void setReadTimeout(Duration timeout) {
        readTimeoutNanos = timeoutNanos(timeout);
    }

    /**
     * Returns the bound on each read.
     *
     * @return the bound, {@link Duration#ZERO} for none
     */
    public Duration readTimeout() {
        return Duration.ofNanos(readTimeoutNanos);
    }

    /**
     * Bounds each write from now on (write, writeMessage, the output stream): one that waits
     * longer for the peer to take its bytes is cancelled and throws {@link PipeTimeoutException}.
     *
     * @param timeout the bound; {@link Duration#ZERO} for none, the default
     * @throws IllegalArgumentException if {@code timeout} is negative
     */
    public void setWriteTimeout(Duration timeout) {
        writeTimeoutNanos = timeoutNanos(timeout);
    }

    /**
     * Returns the bound on each write.
     *
     * @return the bound, {@link Duration#ZERO} for none
     */
    public Duration writeTimeout() {
        return Duration.ofNanos(writeTimeoutNanos);
    }

    private static long timeoutNanos(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("negative time-out: " + timeout);
        }
        try {
            return timeout.toNanos();
        } catch (ArithmeticException e) {
            return Long.MAX_VALUE;
        }
    }

    /**
     * Returns how many bytes can be read without blocking (PeekNamedPipe).
     *
     * @return the count, 0 at the end of the stream
     * @throws ClosedChannelException if this connection is closed
     * @throws PipeException if the system could not tell
     */
    public int available() throws IOException {
        int handle = use.begin();
        try {
            int[] counts = new int[3];
            if (Overlapped.PeekNamedPipe(handle, null, 0, 0, counts) == 0) {
                int error = Overlapped.GetLastError();
                if (error == Win32.ERROR_BROKEN_PIPE || error == Win32.ERROR_PIPE_NOT_CONNECTED) {
                    return 0;
                }
                throw PipeException.of("PeekNamedPipe", name, error);
            }
            return counts[1] < 0 ? Integer.MAX_VALUE : counts[1];
        } finally {
            use.end();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Returns the process id of the other end: the client's on a server end
     * (GetNamedPipeClientProcessId), the server's on a client end (GetNamedPipeServerProcessId).
     *
     * @return the id
     * @throws ClosedChannelException if this connection is closed
     * @throws PipeException if the system could not tell
     */
    public long peerProcessId() throws IOException {
        int handle = use.begin();
        try {
            int id = serverEnd ? Overlapped.GetNamedPipeClientProcessId(handle)
                    : Overlapped.GetNamedPipeServerProcessId(handle);
            if (id == 0) {
                throw PipeException.of(serverEnd ? "GetNamedPipeClientProcessId" : "GetNamedPipeServerProcessId",
                        name, Overlapped.GetLastError());
            }
            return Integer.toUnsignedLong(id);
        } finally {
            use.end();
            Reference.reachabilityFence(this);
        }
    }

    /** Whether this connection's handle is overlapped: for tests. */
    boolean isOverlapped() {
        return completions != null;
    }

    /**
     * Writes {@code message} in one call: on a pipe of {@link PipeMode#MESSAGE}, as one message,
     * from either end.
     *
     * @param message the bytes; empty for an empty message
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the call
     * @throws ClosedByInterruptException if the thread was interrupted during the call, which
     *     closed the connection
     * @throws PipeException if the write failed: {@code ERROR_NO_DATA} (232) when the peer has
     *     closed
     */
    public void writeMessage(byte[] message) throws IOException {
        writeBytes(message, message.length);
    }

    /**
     * Waits until the peer has read everything written (FlushFileBuffers). It returns at once
     * when the peer had closed before it began. It takes the writes' turn: a write waits for it,
     * and it for a write. FlushFileBuffers has no overlapped form: it runs on a platform thread of
     * its own while the caller waits, and no time-out bounds it; a {@link #close()} from another
     * thread cancels it (CancelIoEx), and interrupting the waiting thread closes the connection,
     * as for a read or a write.
     *
     * @throws ClosedChannelException if this connection is closed
     * @throws AsynchronousCloseException if another thread closed it during the flush
     * @throws ClosedByInterruptException if the thread was interrupted during the flush, which
     *     closed the connection
     * @throws PipeException if the flush failed: {@code ERROR_BROKEN_PIPE} (109) when the peer
     *     closes while the flush waits, leaving some of the data unread; {@code
     *     ERROR_PIPE_NOT_CONNECTED} (233) when the server disconnects this client
     */
    public void flush() throws IOException {
        lockOpen(writeLock);
        try {
            int handle = use.begin();
            try {
                Supplier<Call> flush = () -> {
                    int ok = Pipe.FlushFileBuffers(handle);
                    return new Call(ok, ok == 0 ? Pipe.GetLastError() : 0);
                };
                boolean[] interrupted = {false};
                Call flushed;
                if (completions != null) {
                    interruptedBefore();
                    flushed = flushCancellably(handle, flush, interrupted);
                } else {
                    flushed = Blocking.call(flush);
                }
                if (interrupted[0]) {
                    throw new ClosedByInterruptException(); // as NIO's channels, done or not
                }
                if (flushed.result == 0) {
                    if (!use.isOpen()) {
                        throw new AsynchronousCloseException(); // its close cancelled the flush
                    }
                    throw PipeException.of("FlushFileBuffers", name, flushed.error);
                }
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            writeLock.unlock();
        }
    }

    /**
     * Runs {@code flush} on a thread of the pool while this thread waits for it, unpinned: once
     * the connection is closed, by another thread or by an interrupt of this one, it cancels the
     * flush (CancelIoEx) until it ends, since a cancel that came before the call reached the
     * system found nothing. The handle stays valid meanwhile: this thread's call holds it.
     */
    private Call flushCancellably(int handle, Supplier<Call> flush, boolean[] interrupted) {
        CompletableFuture<Call> flushed = new CompletableFuture<>();
        Blocking.background(() -> {
            try {
                flushed.complete(flush.get());
            } catch (Throwable e) {
                flushed.completeExceptionally(e);
            }
        });
        try {
            while (true) {
                try {
                    return flushed.get(FLUSH_CANCEL_POLL, TimeUnit.MILLISECONDS);
                } catch (InterruptedException e) {
                    interrupted[0] = true;
                    close(); // as an interrupt of a read or a write does
                } catch (TimeoutException e) {
                    if (!use.isOpen()) {
                        Overlapped.CancelIoEx(handle, null, 0);
                    }
                } catch (ExecutionException e) {
                    if (e.getCause() instanceof RuntimeException cause) {
                        throw cause;
                    }
                    if (e.getCause() instanceof Error cause) {
                        throw cause;
                    }
                    throw new IllegalStateException(e.getCause());
                }
            }
        } finally {
            if (interrupted[0]) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /**
     * Returns this connection as an input stream, whose reads are this connection's and whose
     * {@code close} closes it. Its {@code read} returns -1 at the end of the stream.
     *
     * @return the stream, the same each time
     */
    public InputStream inputStream() {
        return input;
    }

    /**
     * Returns this connection as an output stream, whose writes are this connection's (on a pipe
     * of {@link PipeMode#MESSAGE}, each write one message) and whose {@code close} closes it.
     * Nothing is buffered, so its {@code flush} has nothing to do; {@link #flush()} waits for the
     * peer instead.
     *
     * @return the stream, the same each time
     */
    public OutputStream outputStream() {
        return output;
    }

    /**
     * Tells whether this connection is open.
     *
     * @return false once {@link #close()} has begun
     */
    @Override
    public boolean isOpen() {
        return use.isOpen();
    }

    /**
     * Closes this connection, at once whatever the peer does. Calls in progress on other threads
     * are cancelled and throw {@link AsynchronousCloseException}; no call starts after close has
     * begun, and the handle is released once the calls in progress have returned. A client end's
     * handle is closed. A server end loses nothing its client has not read: its handle is closed,
     * so that the client reads what is left and then the end of the stream, unless it is the one
     * instance of a server at its {@link PipeOptions#maxInstances()}; that one waits in the
     * background, at most 2 seconds, for its client to read, and is then disconnected and kept for
     * the next accept. Closing again does nothing.
     */
    @Override
    public void close() {
        use.close(false);
        cleanable.clean();
    }

    @Override
    public String toString() {
        return "PipeConnection[" + name + (serverEnd ? ", server end" : ", client end")
                + (isOpen() ? "]" : ", closed]");
    }

    /** Reads at most {@code count} bytes, one or more, or null at the end of the stream. */
    private byte[] readBytes(int count) throws IOException {
        if (completions != null) {
            byte[] data = new byte[Math.min(count, POOL_SIZE)];
            int read = readOverlapped(ByteBuffer.wrap(data));
            return read < 0 ? null : read == data.length ? data : Arrays.copyOf(data, read);
        }
        requireNoTimeout(readTimeoutNanos);
        lockOpen(readLock);
        try {
            int handle = use.begin();
            try {
                while (true) {
                    Read read = Blocking.call(() -> {
                        byte[] data = Pipe.ReadFile(handle, count);
                        return new Read(data, data == null ? Pipe.GetLastError() : 0);
                    });
                    if (read.data == null) {
                        if (read.error == Win32.ERROR_BROKEN_PIPE || read.error == Win32.ERROR_PIPE_NOT_CONNECTED) {
                            return null;
                        }
                        throw PipeException.of("ReadFile", name, read.error);
                    }
                    if (read.data.length > 0) {
                        return read.data;
                    }
                }
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            readLock.unlock();
        }
    }

    /** Writes the first {@code count} bytes of {@code data}, all of them. */
    private void writeBytes(byte[] data, int count) throws IOException {
        if (completions != null) {
            writeOverlapped(new ByteBuffer[] {ByteBuffer.wrap(data, 0, count)}, 0, 1);
            return;
        }
        requireNoTimeout(writeTimeoutNanos);
        lockOpen(writeLock);
        try {
            int handle = use.begin();
            try {
                Call written = Blocking.call(() -> {
                    int bytesWritten = Pipe.WriteFile(handle, data, count);
                    return new Call(bytesWritten, bytesWritten < 0 ? Pipe.GetLastError() : 0);
                });
                if (written.result < 0) {
                    throw PipeException.of("WriteFile", name, written.error);
                }
                if (written.result != count) {
                    // A blocking pipe takes a whole write or fails; anything else is no pipe of ours.
                    throw new IOException("WriteFile " + name + ": wrote " + written.result + " of "
                            + count + " bytes");
                }
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            writeLock.unlock();
        }
    }

    /**
     * Reads into {@code destination} through the port: straight into a direct buffer, through a
     * shared one otherwise. Skips empty messages.
     */
    private int readOverlapped(ByteBuffer destination) throws IOException {
        lockOpen(readLock);
        try {
            int handle = use.begin();
            try {
                if (heldParts != null) {
                    int taken = takeHeld(destination);
                    if (taken > 0) {
                        return taken;
                    }
                }
                while (true) {
                    int read = readPart(handle, destination);
                    if (read != 0) {
                        return read;
                    }
                }
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            readLock.unlock();
        }
    }

    /**
     * The bytes that a readMessage kept when it timed out midway, for a byte read that comes
     * after it, under the read lock: as many as fit, in order; 0 when its parts were dropped
     * (past the limit), which lets the message's rest be read on.
     */
    private int takeHeld(ByteBuffer destination) {
        int taken = 0;
        while (!heldParts.isEmpty() && destination.hasRemaining()) {
            byte[] first = heldParts.get(0);
            int count = Math.min(first.length, destination.remaining());
            destination.put(first, 0, count);
            taken += count;
            if (count == first.length) {
                heldParts.remove(0);
            } else {
                heldParts.set(0, Arrays.copyOfRange(first, count, first.length));
            }
        }
        heldLength -= taken;
        if (heldParts.isEmpty()) {
            heldParts = null;
            heldLength = 0;
        }
        return taken;
    }

    /**
     * One overlapped read into {@code destination}, under the read lock: the count (0 for an
     * empty message), or -1 at the end of the stream; {@link #moreData} says whether a message
     * goes on. A read whose cancel came too late keeps the bytes it read.
     */
    private int readPart(int handle, ByteBuffer destination) throws IOException {
        boolean direct = destination.isDirect();
        int offset = direct ? destination.position() : 0;
        int length = direct ? destination.remaining() : Math.min(destination.remaining(), POOL_SIZE);
        interruptedBefore();
        // A shared buffer that a failure here leaves to the collector, in use or not.
        ByteBuffer data = direct ? destination : DirectBuffers.take();
        OverlappedIo.Outcome outcome = OverlappedIo.run(completions, records.reading, OverlappedIo.Kind.READ,
                handle, data, offset, length, deadline(readTimeoutNanos), use::isOpen, true);
        if (outcome.abandoned()) {
            records.reading = new Completions.Operation(); // the system's, with its buffer, for good
        }
        int error = outcome.error();
        int bytes = outcome.bytes();
        if (error == Win32.ERROR_OPERATION_ABORTED && bytes > 0 && !outcome.abandoned()) {
            error = Win32.ERROR_SUCCESS; // the bytes came before the cancel: they are the caller's
        }
        moreData = error == Win32.ERROR_MORE_DATA;
        boolean delivered = error == Win32.ERROR_SUCCESS || moreData;
        if (!direct) {
            if (delivered) {
                destination.put(data.duplicate().position(0).limit(bytes));
            }
            if (!outcome.abandoned()) {
                DirectBuffers.giveBack(data);
            }
        }
        if (delivered) {
            if (direct) {
                destination.position(offset + bytes);
            }
            return bytes;
        }
        if (error == Win32.ERROR_BROKEN_PIPE || error == Win32.ERROR_PIPE_NOT_CONNECTED) {
            return -1; // 233 after the last data is the end too: the server disconnected
        }
        throw failure("ReadFile", outcome, readTimeoutNanos);
    }

    private byte[] readMessageOverlapped() throws IOException {
        if (readModeError != 0) {
            throw PipeException.of("SetNamedPipeHandleState", name, readModeError);
        }
        if (!readsMessages) {
            throw new UnsupportedOperationException("readMessage on " + name
                    + ": the pipe carries bytes, not messages");
        }
        lockOpen(readLock);
        try {
            int handle = use.begin();
            try {
                List<byte[]> parts = heldParts != null ? heldParts : new ArrayList<>();
                long length = heldLength;
                heldParts = null;
                heldLength = 0;
                ByteBuffer part = ByteBuffer.allocate(POOL_SIZE);
                while (true) {
                    part.clear();
                    int read;
                    try {
                        read = readPart(handle, part);
                    } catch (PipeTimeoutException e) {
                        if (length > 0) {
                            // In the middle of a message: what it read is kept for the next call,
                            // which would otherwise take the message's rest for a message.
                            heldParts = parts;
                            heldLength = length;
                        }
                        throw e;
                    }
                    if (read < 0) {
                        if (length > maxMessageSize) {
                            throw tooLarge(length, false);
                        }
                        if (parts.isEmpty() && length == 0) {
                            return null;
                        }
                        throw new PipeException("ReadFile " + name + ": the peer went away after "
                                + length + " bytes of a message", Win32.ERROR_BROKEN_PIPE);
                    }
                    length += read;
                    if (length <= maxMessageSize) {
                        parts.add(Arrays.copyOf(part.array(), read));
                    } else {
                        parts.clear();
                    }
                    if (!moreData) {
                        if (length > maxMessageSize) {
                            throw tooLarge(length, true);
                        }
                        return join(parts, (int) length);
                    }
                }
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            readLock.unlock();
        }
    }

    /**
     * Writes all the remaining bytes of the buffers in one overlapped write: from a lone direct
     * buffer as it stands, else through a shared buffer (or one of the length, when longer).
     */
    private long writeOverlapped(ByteBuffer[] sources, int offset, int length) throws IOException {
        long total = 0;
        for (int i = offset; i < offset + length; i++) {
            total += sources[i].remaining();
        }
        if (total > MAX_ARRAY_LENGTH) {
            throw new IllegalArgumentException("more than one write can carry: " + total + " bytes");
        }
        int count = (int) total;
        lockOpen(writeLock);
        try {
            int handle = use.begin();
            try {
                ByteBuffer data;
                int at;
                boolean shared = false;
                if (length == 1 && sources[offset].isDirect()) {
                    data = sources[offset];
                    at = data.position();
                } else {
                    shared = count <= POOL_SIZE;
                    data = shared ? DirectBuffers.take() : ByteBuffer.allocateDirect(count);
                    at = 0;
                    ByteBuffer fill = data.duplicate().clear();
                    for (int i = offset; i < offset + length; i++) {
                        fill.put(sources[i].duplicate());
                    }
                }
                interruptedBefore();
                OverlappedIo.Outcome outcome = OverlappedIo.run(completions, records.writing,
                        OverlappedIo.Kind.WRITE, handle, data, at, count, deadline(writeTimeoutNanos),
                        use::isOpen, true);
                if (outcome.abandoned()) {
                    records.writing = new Completions.Operation(); // the system's, with its buffer
                } else if (shared) {
                    DirectBuffers.giveBack(data);
                }
                if (outcome.error() != Win32.ERROR_SUCCESS) {
                    throw failure("WriteFile", outcome, writeTimeoutNanos);
                }
                if (outcome.bytes() != count) {
                    throw new IOException("WriteFile " + name + ": wrote " + outcome.bytes() + " of "
                            + count + " bytes");
                }
                for (int i = offset; i < offset + length; i++) {
                    sources[i].position(sources[i].limit());
                }
                return total;
            } finally {
                use.end();
                Reference.reachabilityFence(this);
            }
        } finally {
            writeLock.unlock();
        }
    }

    /** As an NIO channel: a thread interrupted before it begins closes the connection. */
    private void interruptedBefore() throws ClosedByInterruptException {
        if (Thread.currentThread().isInterrupted()) {
            close();
            throw new ClosedByInterruptException();
        }
    }

    /** The exception for an operation that ended without its bytes. */
    private IOException failure(String call, OverlappedIo.Outcome outcome, long timeoutNanos) {
        if (outcome.interrupted()) {
            close(); // the interrupt status stays set, as NIO channels leave it
            return new ClosedByInterruptException();
        }
        if (!use.isOpen()) {
            return new AsynchronousCloseException();
        }
        if (outcome.timedOut()) {
            return new PipeTimeoutException(call + " " + name + ": not done within "
                    + Duration.ofNanos(timeoutNanos) + "; the connection stays usable");
        }
        return PipeException.of(call, name, outcome.error());
    }

    private static long deadline(long timeoutNanos) {
        if (timeoutNanos == 0) {
            return Long.MAX_VALUE;
        }
        long now = System.nanoTime();
        return timeoutNanos > Long.MAX_VALUE - 1 - now ? Long.MAX_VALUE - 1 : now + timeoutNanos;
    }

    /** On a synchronous handle no wait can be bounded: a time-out set fails the call honestly. */
    private void requireNoTimeout(long timeoutNanos) throws PipeException {
        if (timeoutNanos != 0) {
            throw new PipeException("time-out on " + name + ": this system's kernel32 gives no "
                    + "overlapped handles, so no wait can be bounded", Win32.ERROR_CALL_NOT_IMPLEMENTED);
        }
    }

    /**
     * Takes a read or write lock, failing first if this connection is closed: a call waiting for
     * the lock behind one blocked on another thread would otherwise wait to learn that.
     */
    private void lockOpen(ReentrantLock lock) throws ClosedChannelException {
        if (!use.isOpen()) {
            throw new ClosedChannelException();
        }
        lock.lock();
    }

    static void closeHandle(int handle, boolean leaked) {
        Pipe.CloseHandle(handle);
    }

    /**
     * Does a failed WaitNamedPipe say only that no instance is free yet? A wait that timed out, or
     * a server too busy to take the wait, leaves the deadline to decide.
     */
    private static boolean isBusy(int error) {
        return error == Win32.ERROR_SEM_TIMEOUT || error == Win32.ERROR_PIPE_BUSY;
    }

    /** Does a failed WaitNamedPipe say that the pipe's last instance closed while it waited? */
    private static boolean isGone(int error) {
        return error == Win32.ERROR_HANDLES_CLOSED || error == Win32.ERROR_FILE_NOT_FOUND;
    }

    private static void initialize(Class<?> type) {
        try {
            Class.forName(type.getName(), true, type.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new AssertionError(e);
        }
    }

    private static PipeTimeoutException timedOut(String pipeName, Duration timeout, String why) {
        return new PipeTimeoutException("connect to " + pipeName + ": " + why + " within " + timeout);
    }

    /** The current records of an overlapped connection's read and write. */
    private static final class Records {
        volatile Completions.Operation reading = new Completions.Operation();
        volatile Completions.Operation writing = new Completions.Operation();

        void closeEvents() {
            reading.closeEvent();
            writing.closeEvent();
        }
    }

    /** A native call's result and the last-error code it left, or 0 when it succeeded. */
    record Call(int result, int error) {}

    /** A read's bytes, or null, and the last-error code it left. */
    record Read(byte[] data, int error) {}

    /** A point in time from a time-out, saturated far in the future. */
    static final class Deadline {
        private final long start = System.nanoTime();
        private final long nanos;

        Deadline(Duration timeout) {
            long value;
            try {
                value = timeout.toNanos();
            } catch (ArithmeticException e) {
                value = Long.MAX_VALUE;
            }
            nanos = value;
        }

        long remainingNanos() {
            return Math.max(0, nanos - (System.nanoTime() - start));
        }

        /** What remains, and {@link #CALL_GRACE} for a call under way as the deadline passes. */
        long remainingNanosWithGrace() {
            long left = remainingNanos();
            return left > Long.MAX_VALUE - CALL_GRACE ? Long.MAX_VALUE : left + CALL_GRACE;
        }

        /** Whole milliseconds left, rounded up, at most {@link Integer#MAX_VALUE}; 0 once past. */
        int remainingMillis() {
            long left = remainingNanos();
            return left == 0 ? 0 : (int) Math.min(Integer.MAX_VALUE, TimeUnit.NANOSECONDS.toMillis(left + 999_999));
        }
    }

    private final class Input extends InputStream {
        @Override
        public int read() throws IOException {
            byte[] data = readBytes(1);
            return data == null ? -1 : data[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            Objects.checkFromIndexSize(off, len, b.length);
            if (len == 0) {
                return 0;
            }
            if (completions != null) {
                return readOverlapped(ByteBuffer.wrap(b, off, len));
            }
            byte[] data = readBytes(Math.min(len, READ_SIZE));
            if (data == null) {
                return -1;
            }
            System.arraycopy(data, 0, b, off, data.length);
            return data.length;
        }

        @Override
        public int available() throws IOException {
            return PipeConnection.this.available();
        }

        @Override
        public void close() {
            PipeConnection.this.close();
        }
    }

    private final class Output extends OutputStream {
        @Override
        public void write(int b) throws IOException {
            writeBytes(new byte[] {(byte) b}, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            Objects.checkFromIndexSize(off, len, b.length);
            if (completions != null) {
                writeOverlapped(new ByteBuffer[] {ByteBuffer.wrap(b, off, len)}, 0, 1);
            } else if (off == 0) {
                writeBytes(b, len);
            } else {
                writeBytes(Arrays.copyOfRange(b, off, off + len), len);
            }
        }

        @Override
        public void close() {
            PipeConnection.this.close();
        }
    }
}

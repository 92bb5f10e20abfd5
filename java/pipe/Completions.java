package pipe;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * The process's completion port and the thread that reaps it. Every overlapped handle the API opens
 * is associated with the port; one poller thread takes the port's entries in batches
 * (GetQueuedCompletionStatusEx) and completes the {@link Operation} whose record each entry names,
 * waking the thread that waits on it. A waiting thread parks, platform or virtual: no thread is
 * held in a native call per waiting operation.
 *
 * <p>The memory rule: the system writes an operation's record and data buffer when it completes,
 * possibly long after the call that started it. An operation is therefore entered in {@link
 * #pending} before its call and leaves it only when its entry is reaped; the map keeps it, its
 * record and its data buffer strongly reachable until then, whatever its waiter does. An operation
 * whose entry never comes stays there for the life of the process.
 *
 * <p>Every handle skips the port on success ({@code FILE_SKIP_COMPLETION_PORT_ON_SUCCESS}) where
 * the kernel does it: a call that returns TRUE has completed, no entry follows, and its caller
 * takes the outcome from the record at once, without a wake-up. The one outcome at once that the
 * kernels do not agree on is a message read in part (FALSE, {@code ERROR_MORE_DATA}): Windows'
 * documentation queues its entry, Wine 8 does not. Its caller posts a marker of its own for the
 * record, which the port hands out after the system's entry if there is one (a port is first in
 * first out, and one thread reaps it), and the marker ends the wait.
 */
final class Completions {
    /** How many entries one wait takes at most. */
    private static final int BATCH = 64;
    /** The key of a marker: the API's handles are associated with key 0. */
    private static final long MARKER_KEY = 1;

    private static volatile Completions instance;
    private static Throwable unavailable;

    final int port;
    private final ConcurrentHashMap<Long, Operation> pending = new ConcurrentHashMap<>();
    private final Thread poller;
    /** Whether associated handles skip the port on success: decided at the first association. */
    private volatile Boolean skipsOnSuccess;

    private Completions(int port) {
        this.port = port;
        this.poller = new Thread(this::poll, "ostrel-poller");
        poller.setDaemon(true);
        poller.start();
    }

    /** The process's port and poller, made at first use; null if the system gives no port. */
    static Completions get() {
        Completions completions = instance;
        if (completions != null) {
            return completions;
        }
        synchronized (Completions.class) {
            if (instance == null && unavailable == null) {
                try {
                    int port = Overlapped.CreateIoCompletionPort(Win32.INVALID_HANDLE_VALUE, 0, 0, 1);
                    if (port == 0) {
                        unavailable = new PipeException("CreateIoCompletionPort failed", Overlapped.GetLastError());
                    } else {
                        instance = new Completions(port);
                    }
                } catch (LinkageError e) {
                    unavailable = e; // a library without the overlapped calls
                }
            }
            return instance;
        }
    }

    /**
     * Associates an overlapped handle with the port, and makes it skip the port on success where
     * the kernel does that: the first association tries, and every later one must then succeed.
     *
     * @return 0, or the error code
     */
    int associate(int handle) {
        if (Overlapped.CreateIoCompletionPort(handle, port, 0, 0) == 0) {
            return Overlapped.GetLastError();
        }
        Boolean skips = skipsOnSuccess;
        if (skips == null) {
            synchronized (this) {
                skips = skipsOnSuccess;
                if (skips == null) {
                    skips = skipOnSuccess(handle);
                    skipsOnSuccess = skips;
                    return 0;
                }
            }
        }
        if (skips && !skipOnSuccess(handle)) {
            return Overlapped.GetLastError();
        }
        return 0;
    }

    private static boolean skipOnSuccess(int handle) {
        return Overlapped.SetFileCompletionNotificationModes(handle, Overlapped.FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    }

    /** Whether a call on an associated handle that returns TRUE queues no entry. */
    boolean skipsOnSuccess() {
        return Boolean.TRUE.equals(skipsOnSuccess);
    }

    /**
     * Queues the marker of an operation that {@link Operation#mark() is marked}: the poller
     * completes the operation with its preset outcome when it reaps the marker.
     *
     * @return whether the marker is queued
     */
    boolean postMarker(Operation operation) {
        return Overlapped.PostQueuedCompletionStatus(port, 0, MARKER_KEY, operation.address) != 0;
    }

    /** Enters an operation before its call: its entry may come before the call returns. */
    void expect(Operation operation) {
        if (pending.putIfAbsent(operation.address, operation) != null) {
            throw new IllegalStateException("a record in use twice");
        }
    }

    /** Withdraws an operation whose call started nothing: no entry will come for it. */
    void withdraw(Operation operation) {
        pending.remove(operation.address, operation);
    }

    /** How many operations wait for their entry: for tests. */
    int pendingCount() {
        return pending.size();
    }

    private void poll() {
        ByteBuffer entries = ByteBuffer.allocateDirect(BATCH * Overlapped.OVERLAPPED_ENTRY_SIZE + 8)
                .alignedSlice(8).order(ByteOrder.nativeOrder());
        while (true) {
            int count = Overlapped.GetQueuedCompletionStatusEx(port, entries, 0, BATCH, Overlapped.INFINITE);
            if (count < 0) {
                int error = Overlapped.GetLastError();
                if (error == Win32.ERROR_ABANDONED_WAIT_0 || error == Win32.ERROR_INVALID_HANDLE) {
                    return; // the port is gone: nothing more can complete through it
                }
                // Not expected of a port we own; do not spin on it.
                LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(10));
                continue;
            }
            for (int i = 0; i < count; i++) {
                int at = i * Overlapped.OVERLAPPED_ENTRY_SIZE;
                long key = entries.getLong(at + Overlapped.ENTRY_COMPLETION_KEY);
                long address = entries.getLong(at + Overlapped.ENTRY_OVERLAPPED);
                int status = entries.getInt(at + Overlapped.ENTRY_INTERNAL
                        + (ByteOrder.nativeOrder() == ByteOrder.BIG_ENDIAN ? 4 : 0));
                int bytes = entries.getInt(at + Overlapped.ENTRY_BYTES_TRANSFERRED);
                Operation operation = pending.get(address);
                if (operation == null) {
                    // An entry of no operation of ours is one whose record another caller of the
                    // port's handle owns, or a post: there is no one to wake.
                    continue;
                }
                if (key == MARKER_KEY) {
                    if (operation.isMarked() && pending.remove(address, operation)) {
                        operation.complete(operation.status, operation.bytes);
                    }
                } else if (operation.claim() && pending.remove(address, operation)) {
                    operation.complete(status, bytes);
                }
                // A marked operation's own entry, if the kernel queued one, comes before its
                // marker, which completes it.
            }
        }
    }

    /**
     * One operation at a time on its own {@code OVERLAPPED} record: a read, a write or a connect.
     * Reused for the next operation once its entry has been reaped; never while it is pending.
     */
    static final class Operation {
        /** NTSTATUS values an entry carries, for the outcomes told apart without asking. */
        static final int STATUS_SUCCESS = 0;
        static final int STATUS_BUFFER_OVERFLOW = 0x80000005;
        static final int STATUS_CANCELLED = 0xC0000120;

        final ByteBuffer record;
        final long address;
        /** The data buffer of the operation under way, held until its entry is reaped. */
        ByteBuffer data;

        /** Under way; marked (its marker is queued); claimed by the poller; done. */
        private static final int PENDING = 0;
        private static final int MARKED = 1;
        private static final int CLAIMED = 2;
        private static final int DONE = 3;
        private static final VarHandle STATE;

        static {
            try {
                STATE = MethodHandles.lookup().findVarHandle(Operation.class, "state", int.class);
            } catch (ReflectiveOperationException e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        private volatile int state = DONE;
        private volatile boolean stopped;
        private volatile Thread waiter;
        private int status;
        private int bytes;

        Operation() {
            record = ByteBuffer.allocateDirect(Overlapped.OVERLAPPED_SIZE + 8).alignedSlice(8)
                    .order(ByteOrder.nativeOrder());
            address = Overlapped.GetDirectBufferAddress(record);
        }

        /** Readies the record for a new operation, to be waited on by the calling thread. */
        void reset(ByteBuffer data) {
            for (int i = 0; i < Overlapped.OVERLAPPED_SIZE; i += 8) {
                record.putLong(i, 0);
            }
            this.data = data;
            status = 0;
            bytes = 0;
            waiter = Thread.currentThread();
            stopped = false;
            state = PENDING;
        }

        /**
         * From the waiter, for an operation that completed at once with {@code status} and
         * {@code bytes} but whose entry may or may not come: the marker posted next completes it.
         *
         * @return false when the poller has claimed its entry already: it completes the
         *     operation with the same outcome
         */
        boolean mark(int status, int bytes) {
            this.status = status;
            this.bytes = bytes;
            return STATE.compareAndSet(this, PENDING, MARKED); // publishes status and bytes
        }

        boolean isMarked() {
            return state == MARKED;
        }

        /** From the poller, for the system's entry: false when the operation waits for its marker. */
        boolean claim() {
            return STATE.compareAndSet(this, PENDING, CLAIMED);
        }

        /**
         * From a close on another thread: ends the wait as a deadline would, so that the waiter
         * cancels its operation and waits a bounded time for the cancel to complete.
         */
        void stop() {
            stopped = true;
            Thread thread = waiter;
            if (thread != null) {
                LockSupport.unpark(thread);
            }
        }

        /** From the poller: the operation's entry, or its marker. */
        void complete(int status, int bytes) {
            this.status = status;
            this.bytes = bytes;
            state = DONE; // publishes status and bytes
            Thread thread = waiter;
            if (thread != null) {
                LockSupport.unpark(thread);
            }
        }

        boolean isDone() {
            return state == DONE;
        }

        /** The entry's status (after {@link #isDone()}). */
        int status() {
            return status;
        }

        /** The entry's count (after {@link #isDone()}). */
        int bytes() {
            return bytes;
        }

        /**
         * Parks until the entry comes, the deadline passes ({@code deadline} in {@link
         * System#nanoTime()} terms, or {@code Long.MAX_VALUE} for none), or the thread is
         * interrupted when {@code interruptible}.
         *
         * @return whether the entry has come
         */
        boolean await(long deadline, boolean interruptible) {
            boolean interrupted = false;
            try {
                while (state != DONE) {
                    if (stopped && interruptible) {
                        return false;
                    }
                    if (Thread.interrupted()) {
                        interrupted = true;
                        if (interruptible) {
                            return false;
                        }
                        continue; // a set interrupt would make every park return at once
                    }
                    if (deadline == Long.MAX_VALUE) {
                        LockSupport.park(this);
                    } else {
                        long left = deadline - System.nanoTime();
                        if (left <= 0) {
                            return state == DONE;
                        }
                        LockSupport.parkNanos(this, left);
                    }
                }
                return true;
            } finally {
                if (interrupted) {
                    Thread.currentThread().interrupt();
                }
            }
        }
    }
}

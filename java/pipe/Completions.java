package pipe;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.lang.ref.Cleaner;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.spi.AbstractInterruptibleChannel;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * The process's completion port and the thread that reaps it. Every overlapped handle the API opens
 * is associated with the port; one poller thread takes the port's entries in batches
 * (GetQueuedCompletionStatusEx) and completes the {@link Operation} whose record each entry names,
 * waking the thread that waits on it. A virtual thread parks while it waits; a platform thread may
 * instead wait on its record's event (below). Either way no other thread is held per waiting
 * operation.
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
 *
 * <p>A platform thread need not go through the poller: it may start its operation with the
 * record's own event, its low bit set so that no entry is queued, and wait on that event in the
 * system, which wakes it directly when the operation completes ({@link Operation#awaitEvent}).
 * Such an operation never enters {@link #pending}; if it is given up, {@link #keep} holds it.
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
    /** Operations waited on by their events and given up: the system's for the process's life. */
    private static final Set<Operation> KEPT = ConcurrentHashMap.newKeySet();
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

    /** Keeps an operation waited on by its event that the system may still complete, for good. */
    static void keep(Operation operation) {
        KEPT.add(operation);
    }

    /** Operations under way that are waited on by their events, or were given up: for tests. */
    static final AtomicInteger ON_EVENT = new AtomicInteger();

    /** How many operations wait for their entry or event, given up ones included: for tests. */
    int pendingCount() {
        return pending.size() + ON_EVENT.get();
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

        /** The longest single wait on a record's event, in milliseconds. */
        private static final int LONGEST_EVENT_WAIT = 1000;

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
        /** The record's event, for waits in the system: made at the first; 0 until then. */
        private volatile int event;
        private Cleaner.Cleanable eventCloser;
        /** Whether the operation under way names {@link #event} in its record. */
        private volatile boolean onEvent;
        /** What {@code GetOverlappedResult} gave an operation waited on by its event. */
        private int resultBytes;
        private int resultError;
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
            onEvent = false;
            stopped = false;
            state = PENDING;
        }

        /**
         * The record's event, made at the first call: manual reset, closed when this operation is
         * unreachable or at {@link #closeEvent()}; 0 when the system gives none.
         */
        int event() {
            int current = event;
            if (current == 0) {
                int made = Overlapped.CreateEvent(true, false);
                if (made != 0) {
                    eventCloser = Blocking.CLEANER.register(this, () -> Pipe.CloseHandle(made));
                    event = current = made;
                }
            }
            return current;
        }

        /** Closes the event, once no operation of this record can start or be waited on. */
        void closeEvent() {
            if (eventCloser != null) {
                eventCloser.clean();
                eventCloser = null;
                event = 0;
            }
        }

        /**
         * Readies the record for an operation waited on by its {@link #event()}, which must be
         * made: the event's handle with its low bit set, so that the port gets no entry for it.
         */
        void resetOnEvent(ByteBuffer data) {
            reset(data);
            record.putLong(Overlapped.OVERLAPPED_EVENT, (event & 0xFFFFFFFFL) | 1);
            onEvent = true;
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
            int current = event;
            if (onEvent && current != 0) {
                Overlapped.SetEvent(current); // the waiter looks again, and sees the stop
            }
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
         * Waits in the system, on the record's event, until the operation started with {@link
         * #resetOnEvent} completes, the deadline passes ({@code Long.MAX_VALUE}: none), or, when
         * {@code interruptible}, a close {@link #stop() stops} it or the thread is interrupted. An
         * interrupt sets the event, through the hook that NIO's channels use too.
         *
         * @return whether it has completed; then {@link #resultBytes()} and {@link #resultError()}
         */
        boolean awaitEvent(int handle, long deadline, boolean interruptible) {
            Interruption interruption = interruptible ? new Interruption(event) : null;
            if (interruption != null) {
                interruption.enter();
            }
            try {
                boolean waited = false;
                while (true) {
                    if (finished(handle)) {
                        return true;
                    }
                    if (waited) {
                        // A wake-up that was no completion's (a stop, an interrupt) leaves the event
                        // set: reset it, then look again, for a completion may have come between.
                        Overlapped.ResetEvent(event);
                        if (finished(handle)) {
                            return true;
                        }
                    }
                    if (interruptible && (stopped || Thread.currentThread().isInterrupted())) {
                        return false;
                    }
                    // Each wait is bounded, so that a wake-up the system never gives costs a
                    // second at most, not the operation.
                    int millis = LONGEST_EVENT_WAIT;
                    if (deadline != Long.MAX_VALUE) {
                        long left = deadline - System.nanoTime();
                        if (left <= 0) {
                            return false;
                        }
                        millis = (int) Math.min(TimeUnit.NANOSECONDS.toMillis(left) + 1, LONGEST_EVENT_WAIT);
                    }
                    if (Overlapped.WaitForSingleObject(event, millis) == Overlapped.WAIT_FAILED) {
                        LockSupport.parkNanos(this, TimeUnit.MILLISECONDS.toNanos(1)); // no spin on it
                    }
                    waited = true;
                }
            } finally {
                if (interruption != null) {
                    interruption.exit();
                }
            }
        }

        /** Whether the operation has completed, its outcome then taken from the system. */
        private boolean finished(int handle) {
            int result = Overlapped.GetOverlappedResult(handle, record, 0, false);
            int error = result >= 0 ? Win32.ERROR_SUCCESS : Overlapped.GetLastError();
            if (error == Win32.ERROR_IO_INCOMPLETE) {
                return false;
            }
            // A failure keeps the count too: the part of a message, the bytes a cancelled write sent.
            resultBytes = result >= 0 ? result : (int) record.getLong(Overlapped.OVERLAPPED_INTERNAL_HIGH);
            resultError = error;
            return true;
        }

        int resultBytes() {
            return resultBytes;
        }

        int resultError() {
            return resultError;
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

    /**
     * The hook that ends a wait in the system at an interrupt: while a thread is between {@link
     * #enter()} and {@link #exit()}, its interrupt sets the event it waits on, as an interrupt
     * closes a blocked NIO channel. Used for one wait only.
     */
    private static final class Interruption extends AbstractInterruptibleChannel {
        private final int event;

        Interruption(int event) {
            this.event = event;
        }

        void enter() {
            begin();
        }

        void exit() {
            try {
                end(true);
            } catch (java.io.IOException e) {
                // An interrupt came: the thread's status says so, and its caller acts on it.
            }
        }

        @Override
        protected void implCloseChannel() {
            Overlapped.SetEvent(event);
        }
    }
}

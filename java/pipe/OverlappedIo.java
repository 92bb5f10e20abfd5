package pipe;

import java.nio.ByteBuffer;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/**
 * Runs one overlapped operation to its end on the calling thread: starts it, takes its outcome at
 * once when the system completed it at once, else waits (a platform thread on the record's event,
 * a virtual thread parked until the poller completes it), and on a deadline or an interrupt
 * cancels it (CancelIoEx) and waits for the cancel's completion, so that the outcome is always the system's own: an operation that completed
 * before its cancel keeps its bytes. Also decides whether the kernel does overlapped pipes at all.
 */
final class OverlappedIo {
    enum Kind { READ, WRITE, CONNECT }

    /** How long a cancelled operation may take to complete before it is given up. */
    static final long CANCEL_BOUND = TimeUnit.SECONDS.toNanos(5);

    /** Whether the API opens its handles overlapped: see {@link #supported()}. */
    private static volatile Boolean supported;
    /** Whether the wide calls work, so that names reach the system as UTF-16. */
    private static volatile boolean wide;

    private OverlappedIo() {}

    /**
     * An operation's outcome: the count, the Windows code (0, or {@code ERROR_MORE_DATA} with the
     * bytes of a message that goes on), and why the wait ended early, if it did.
     */
    record Outcome(int bytes, int error, boolean timedOut, boolean interrupted, boolean abandoned) {}

    /**
     * Whether the API opens its handles overlapped: where this process's kernel32 does overlapped
     * pipe I/O through a completion port, which is tried once, on a pipe of a random name, as
     * Windows' kernel32 and the Linux layer both do; a kernel32 that refuses the probe keeps
     * synchronous handles. The internal system property {@code ostrel.overlapped}, for
     * comparisons and benchmarks, decides where it is set: {@code false} keeps the synchronous
     * handles, {@code true} (the same as unset) asks for the probe.
     */
    static boolean supported() {
        Boolean known = supported;
        if (known != null) {
            return known;
        }
        synchronized (OverlappedIo.class) {
            if (supported == null) {
                String chosen = System.getProperty("ostrel.overlapped");
                boolean wanted = chosen == null || Boolean.parseBoolean(chosen);
                supported = wanted && probe();
            }
            return supported;
        }
    }

    /** Whether names go through the W calls (after {@link #supported()}). */
    static boolean wide() {
        return supported() && wide;
    }

    private static boolean probe() {
        Completions completions = Completions.get();
        if (completions == null) {
            return false;
        }
        String name = "\\\\.\\pipe\\ostrel-probe-" + ProcessHandle.current().pid() + "-" + System.nanoTime();
        int mode = Win32.PIPE_TYPE_BYTE | Win32.PIPE_READMODE_BYTE | Win32.PIPE_WAIT;
        int openMode = Win32.PIPE_ACCESS_DUPLEX | Win32.FILE_FLAG_OVERLAPPED | Win32.FILE_FLAG_FIRST_PIPE_INSTANCE;
        int handle;
        try {
            handle = Overlapped.CreateNamedPipeW(name, openMode, mode, 1, 4096, 4096, 0, 0);
            wide = handle != Win32.INVALID_HANDLE_VALUE;
            if (!wide) {
                handle = Pipe.CreateNamedPipe(name, openMode, mode, 1, 4096, 4096, 0, 0);
            }
        } catch (LinkageError e) {
            return false;
        }
        if (handle == Win32.INVALID_HANDLE_VALUE) {
            return false;
        }
        try {
            if (completions.associate(handle) != 0) {
                return false;
            }
            // A kernel that refuses overlapped connects says so here, at once.
            Completions.Operation connect = new Completions.Operation();
            Outcome outcome = run(completions, connect, Kind.CONNECT, handle, null, 0, 0,
                    System.nanoTime(), () -> true, false);
            if (!outcome.abandoned()) {
                connect.closeEvent();
            }
            return !outcome.abandoned() && (outcome.error() == Win32.ERROR_OPERATION_ABORTED
                    || outcome.error() == Win32.ERROR_SUCCESS);
        } finally {
            Pipe.CloseHandle(handle);
        }
    }

    /**
     * Starts the operation and waits for its end.
     *
     * @param deadline in {@link System#nanoTime()} terms; {@code Long.MAX_VALUE} for none
     * @param interruptible whether an interrupt ends the wait (the operation is then cancelled)
     * @return the outcome; when {@code abandoned}, the operation may still be under way, and its
     *     record and data buffer are the system's for good: neither may be used again
     */
    static Outcome run(Completions completions, Completions.Operation operation, Kind kind, int handle,
            ByteBuffer data, int offset, int length, long deadline, BooleanSupplier open,
            boolean interruptible) {
        if (!Blocking.isVirtual(Thread.currentThread()) && operation.event() != 0) {
            return runOnEvent(operation, kind, handle, data, offset, length, deadline, open, interruptible);
        }
        operation.reset(data);
        completions.expect(operation);
        int ok = start(operation, kind, handle, data, offset, length);
        if (ok != 0 && completions.skipsOnSuccess()) {
            // Done, and no entry comes: the record holds the count, and is free again.
            completions.withdraw(operation);
            operation.data = null;
            return new Outcome(countOf(operation), Win32.ERROR_SUCCESS, false, false, false);
        }
        int error = ok != 0 ? Win32.ERROR_SUCCESS : Overlapped.GetLastError();
        if (error == Win32.ERROR_MORE_DATA && completions.skipsOnSuccess()) {
            return markedOutcome(completions, operation);
        }
        if (ok == 0 && error != Win32.ERROR_IO_PENDING && error != Win32.ERROR_MORE_DATA) {
            // Failed at once, or a connect whose client came first: no entry comes.
            completions.withdraw(operation);
            operation.data = null;
            return new Outcome(0, error, false, false, false);
        }
        boolean timedOut = false;
        boolean interrupted = false;
        if (!open.getAsBoolean()) {
            // Closed between the check of its caller and the start: the close's cancel may have
            // come before the operation existed.
            Overlapped.CancelIoEx(handle, operation.record, 0);
        }
        if (!operation.await(deadline, interruptible)) {
            interrupted = Thread.currentThread().isInterrupted();
            timedOut = !interrupted && deadline != Long.MAX_VALUE && System.nanoTime() - deadline >= 0;
            Overlapped.CancelIoEx(handle, operation.record, 0); // 1168 when it completed meanwhile
            if (!operation.await(System.nanoTime() + CANCEL_BOUND, false)) {
                return new Outcome(0, Win32.ERROR_OPERATION_ABORTED, timedOut, interrupted, true);
            }
        }
        int status = operation.status();
        int bytes = operation.bytes();
        int code;
        if (status == Completions.Operation.STATUS_SUCCESS) {
            code = Win32.ERROR_SUCCESS;
        } else if (status == Completions.Operation.STATUS_BUFFER_OVERFLOW) {
            code = Win32.ERROR_MORE_DATA;
        } else if (status == Completions.Operation.STATUS_CANCELLED) {
            code = Win32.ERROR_OPERATION_ABORTED;
        } else {
            // The record is final once its entry is reaped: the system translates its status.
            int result = Overlapped.GetOverlappedResult(handle, operation.record, 0, false);
            code = result >= 0 ? Win32.ERROR_SUCCESS : Overlapped.GetLastError();
            if (result >= 0) {
                bytes = result;
            }
        }
        operation.data = null;
        return new Outcome(bytes, code, timedOut, interrupted, false);
    }

    private static int start(Completions.Operation operation, Kind kind, int handle, ByteBuffer data,
            int offset, int length) {
        return switch (kind) {
            case READ -> Overlapped.ReadFile(handle, data, offset, length, operation.record, 0);
            case WRITE -> Overlapped.WriteFile(handle, data, offset, length, operation.record, 0);
            case CONNECT -> Overlapped.ConnectNamedPipe(handle, operation.record, 0);
        };
    }

    /**
     * {@link #run} for a platform thread: the operation names the record's event, and no port
     * entry; the thread waits on the event in the system, which wakes it directly, with no hop
     * through the poller. Deadlines, closes and interrupts end the wait as in {@link #run}.
     */
    private static Outcome runOnEvent(Completions.Operation operation, Kind kind, int handle,
            ByteBuffer data, int offset, int length, long deadline, BooleanSupplier open,
            boolean interruptible) {
        operation.resetOnEvent(data);
        int ok = start(operation, kind, handle, data, offset, length);
        int error = ok != 0 ? Win32.ERROR_SUCCESS : Overlapped.GetLastError();
        if (ok != 0 || error == Win32.ERROR_MORE_DATA) {
            operation.data = null;
            return new Outcome(countOf(operation), error, false, false, false); // done at once
        }
        if (error != Win32.ERROR_IO_PENDING) {
            operation.data = null;
            return new Outcome(0, error, false, false, false);
        }
        boolean timedOut = false;
        boolean interrupted = false;
        if (!open.getAsBoolean()) {
            Overlapped.CancelIoEx(handle, operation.record, 0); // see run
        }
        Completions.ON_EVENT.incrementAndGet();
        if (!operation.awaitEvent(handle, deadline, interruptible)) {
            interrupted = Thread.currentThread().isInterrupted();
            timedOut = !interrupted && deadline != Long.MAX_VALUE && System.nanoTime() - deadline >= 0;
            Overlapped.CancelIoEx(handle, operation.record, 0);
            if (!operation.awaitEvent(handle, System.nanoTime() + CANCEL_BOUND, false)) {
                Completions.keep(operation); // and counted for good, as in pending
                return new Outcome(0, Win32.ERROR_OPERATION_ABORTED, timedOut, interrupted, true);
            }
        }
        Completions.ON_EVENT.decrementAndGet();
        operation.data = null;
        return new Outcome(operation.resultBytes(), operation.resultError(), timedOut, interrupted, false);
    }

    /** The count of an operation that has completed, from its record. */
    private static int countOf(Completions.Operation operation) {
        return (int) operation.record.getLong(Overlapped.OVERLAPPED_INTERNAL_HIGH);
    }

    /**
     * A message read in part at once on a handle that skips the port on success: complete, but
     * whether its entry comes depends on the kernel (see {@link Completions}). The record is free
     * once the marker posted after it is reaped, a short wait that neither a deadline nor an
     * interrupt ends; if no marker can be posted, the record is given up.
     */
    private static Outcome markedOutcome(Completions completions, Completions.Operation operation) {
        int bytes = countOf(operation);
        boolean reaped = !operation.mark(Completions.Operation.STATUS_BUFFER_OVERFLOW, bytes)
                || completions.postMarker(operation);
        reaped = reaped && operation.await(System.nanoTime() + CANCEL_BOUND, false);
        if (reaped) {
            operation.data = null;
        }
        // The bytes are in the data buffer either way: the read has completed.
        return new Outcome(bytes, Win32.ERROR_MORE_DATA, false, false, !reaped);
    }
}

package pipe;

import java.nio.channels.ClosedChannelException;

/**
 * One handle and the calls in progress on it. Once closing has begun no call starts, and the
 * handle is released only when the last call in progress has returned: the thread that closes
 * releases it when none is, else the thread whose call ends last does. So a handle is never used
 * after its release, when the system may have given its number to another handle.
 */
final class HandleUse {
    /** What becomes of the handle: closed, or given back to its server. */
    interface Release {
        /**
         * Releases the handle.
         *
         * @param handle the handle
         * @param leaked whether it is the Cleaner that releases it, its owner having never closed it
         */
        void release(int handle, boolean leaked);
    }

    private final int handle;
    private final Release release;
    /** Cancels the operations in progress on the handle at a close, or null. */
    private volatile java.util.function.IntConsumer cancel;
    private int calls;
    private boolean closing;
    private boolean leaked;

    HandleUse(int handle, Release release) {
        this.handle = handle;
        this.release = release;
    }

    /**
     * Sets what a close does to the operations in progress on other threads, before the handle is
     * released: cancels them, for a handle whose operations can be cancelled.
     */
    void onClose(java.util.function.IntConsumer cancel) {
        this.cancel = cancel;
    }

    /** Begins a call: returns the handle to make it with. Pair with {@link #end()}. */
    synchronized int begin() throws ClosedChannelException {
        if (closing) {
            throw new ClosedChannelException();
        }
        calls++;
        return handle;
    }

    /** Ends a call begun with {@link #begin()}, releasing the handle when it was the last of a close. */
    void end() {
        boolean last;
        synchronized (this) {
            last = --calls == 0 && closing;
        }
        if (last) {
            release.release(handle, leaked);
        }
    }

    synchronized boolean isOpen() {
        return !closing;
    }

    /**
     * Begins closing, once: releases the handle now if no call is in progress. Later calls do
     * nothing.
     *
     * @param leaked whether the Cleaner closes it
     */
    void close(boolean leaked) {
        boolean now;
        java.util.function.IntConsumer cancel = this.cancel;
        synchronized (this) {
            if (closing) {
                return;
            }
            closing = true;
            this.leaked = leaked;
            now = calls == 0;
            if (!now && cancel != null) {
                calls++; // the handle stays ours while its operations are cancelled
            }
        }
        if (now) {
            release.release(handle, leaked);
        } else if (cancel != null) {
            try {
                cancel.accept(handle);
            } finally {
                end();
            }
        }
    }
}

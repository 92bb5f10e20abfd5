package pipe;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.ref.Cleaner;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;
import java.util.function.Supplier;

/**
 * Where the API's native calls run, and its background threads.
 *
 * <p>A native call that blocks pins a virtual thread to its carrier, so a server that gives each
 * client a virtual thread would run out of carriers. A call made from a virtual thread therefore
 * runs on a platform thread of a cached pool while the virtual thread waits, unpinned. The pool
 * has no limit: each of its threads is blocked in a call for a waiting virtual thread, and a limit
 * could leave the call that would unblock the others waiting for a thread.
 */
final class Blocking {
    /** {@code Thread::isVirtual}, which JDK 21 added; null before. */
    private static final MethodHandle IS_VIRTUAL = findIsVirtual();

    private static final ExecutorService CALLERS = new ThreadPoolExecutor(0, Integer.MAX_VALUE,
            30, TimeUnit.SECONDS, new SynchronousQueue<>(), daemons("ostrel-call-"));

    /** Wakes accepts at their deadline or at their server's close. */
    static final ScheduledThreadPoolExecutor TIMER = timer();

    /** Closes the servers and connections that were never closed. */
    static final Cleaner CLEANER = Cleaner.create(daemons("ostrel-cleaner-"));

    /** How often {@link #callWithin} looks whether its call has started, when it waits for nothing else. */
    private static final long START_POLL_NANOS = TimeUnit.MILLISECONDS.toNanos(1);

    private Blocking() {}

    /**
     * Runs {@code call} on this thread when it is a platform thread, else on a platform thread of
     * the pool, waiting for it without pinning; the call itself must read the last-error code it
     * needs, so that the code comes from the thread that made the call. The wait does not give way
     * to interrupts: the call goes on regardless, and the caller must not act as if it had ended.
     */
    static <T> T call(Supplier<T> call) {
        if (!isVirtual(Thread.currentThread())) {
            return call.get();
        }
        try {
            return CompletableFuture.supplyAsync(call, CALLERS).join();
        } catch (CompletionException e) {
            if (e.getCause() instanceof RuntimeException cause) {
                throw cause;
            }
            if (e.getCause() instanceof Error cause) {
                throw cause;
            }
            throw e;
        }
    }

    /**
     * Runs {@code call} on a platform thread of the pool and waits for it at most {@code nanos}:
     * for a call that the system may hold longer than its caller's deadline. Returns its result, or
     * null when the wait ran out first; the call then goes on, and its result, when it comes, goes
     * to {@code late}, which must release whatever the call took. Like {@link #call}, the wait does
     * not give way to interrupts; an interrupt is kept for the caller.
     *
     * <p>The {@code nanos} count from the moment the call starts on its thread: the time the pool
     * takes to start it, on a loaded machine, is this JVM's and not the system's to answer for.
     */
    static <T> T callWithin(long nanos, Supplier<T> call, Consumer<? super T> late) {
        AtomicReference<Long> startedAt = new AtomicReference<>(); // System.nanoTime(), once started
        CompletableFuture<T> future = CompletableFuture.supplyAsync(() -> {
            startedAt.set(System.nanoTime());
            return call.get();
        }, CALLERS);
        long wait = Math.max(0, nanos);
        boolean interrupted = false;
        try {
            while (true) {
                Long started = startedAt.get();
                long left = started == null ? Math.max(wait, START_POLL_NANOS) : started + wait - System.nanoTime();
                try {
                    return future.get(Math.max(0, left), TimeUnit.NANOSECONDS);
                } catch (InterruptedException e) {
                    interrupted = true;
                } catch (TimeoutException e) {
                    if (started == null) {
                        continue; // it has started meanwhile, or will: its own wait begins then
                    }
                    future.thenAccept(late);
                    return null;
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
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Runs {@code task} on a platform thread of the pool, not waiting for it. */
    static void background(Runnable task) {
        CALLERS.execute(task);
    }

    static boolean isVirtual(Thread thread) {
        if (IS_VIRTUAL == null) {
            return false;
        }
        try {
            return (boolean) IS_VIRTUAL.invokeExact(thread);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException("Thread::isVirtual failed", e);
        }
    }

    private static MethodHandle findIsVirtual() {
        try {
            return MethodHandles.publicLookup()
                    .findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return null;
        }
    }

    private static ScheduledThreadPoolExecutor timer() {
        ScheduledThreadPoolExecutor timer = new ScheduledThreadPoolExecutor(1, daemons("ostrel-timer-"));
        timer.setRemoveOnCancelPolicy(true);
        return timer;
    }

    private static ThreadFactory daemons(String prefix) {
        AtomicInteger count = new AtomicInteger();
        return task -> {
            Thread thread = new Thread(task, prefix + count.incrementAndGet());
            thread.setDaemon(true);
            return thread;
        };
    }
}

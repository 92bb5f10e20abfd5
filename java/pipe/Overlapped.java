package pipe;

import java.lang.invoke.MethodHandles;
import java.nio.ByteBuffer;

/**
 * Overlapped I/O, I/O completion ports and events for Java: each method is one native call that
 * wraps one kernel32 function of the same name (the ANSI form where the name has no suffix, the
 * wide form where it ends in {@code W}). A low-level layer, like {@link Pipe}, beside which it
 * works: handles from either class are handles of both, and {@link Pipe#CloseHandle(int)} closes
 * ports and events too.
 *
 * <p>Values cross as in {@link Pipe}. Every handle, a completion port's and an event's included,
 * travels in an {@code int}: sign-extended into the 64-bit {@code HANDLE}, and a returned handle
 * keeps its low 32 bits (Windows' handles fit in 32 bits). A completion key is a {@code long}
 * with the 64 bits of the {@code ULONG_PTR}. Other {@code int}s reach Windows as a {@code DWORD}
 * with the same 32 bits. A Windows {@code BOOL} is returned as an {@code int}, unchanged.
 *
 * <p>No method throws. Each reports failure through its failure value and leaves the reason in
 * the calling thread's last-error code: call {@link #GetLastError()} (or {@link
 * Pipe#GetLastError()}, which reads the same code) on the same thread, before any other method.
 * A call that succeeds may leave the code as it was; {@link #SetLastError(int)} sets a known one
 * first where a caller must tell the two apart. Arguments that could not be given to Windows
 * safely are refused before any system call, with the failure value and {@code
 * ERROR_INVALID_PARAMETER} (87): a {@code null} or non-direct buffer, a region that does not lie
 * inside its buffer's capacity, a misaligned record, a data region that overlaps its record, a
 * value that does not fit the system's parameter.
 *
 * <h2>Native memory, and what must stay alive</h2>
 *
 * <p>Native memory is given as a direct {@link ByteBuffer} and a byte offset from the buffer's
 * start (its position and limit are not used), with a length for data. An {@code OVERLAPPED}
 * record is {@link #OVERLAPPED_SIZE} bytes at an offset whose address is a multiple of 8, laid out
 * as on 64-bit Windows: {@code Internal} (the status) at {@link #OVERLAPPED_INTERNAL}, {@code
 * InternalHigh} (the count) at {@link #OVERLAPPED_INTERNAL_HIGH}, {@code Offset} and {@code
 * OffsetHigh} (a file's position) at {@link #OVERLAPPED_OFFSET} and {@link
 * #OVERLAPPED_OFFSET_HIGH}, {@code hEvent} (an event handle or 0, as a 64-bit value) at {@link
 * #OVERLAPPED_EVENT}, all in the machine's byte order ({@link java.nio.ByteOrder#nativeOrder()}).
 * Fill it with zeros, but for {@code hEvent} and a file's position, before each operation.
 *
 * <p>The system writes an operation's record and, for a read, its data region when the operation
 * completes, which may be long after the call that started it returned. From the call of {@link
 * #ReadFile}, {@link #WriteFile} or {@link #ConnectNamedPipe} until the operation's completion is
 * reaped, the caller must:
 *
 * <ul>
 *   <li>keep both buffers, the record's and the data's, strongly reachable, so that their memory
 *       is not freed (a buffer from {@link ByteBuffer#allocateDirect} is freed once unreachable;
 *       one that views other memory, such as a segment's, must keep that memory open);
 *   <li>neither read the data region nor write the record or the data region, and give neither
 *       to another call that starts an operation;
 *   <li>keep the event named in {@code hEvent}, if any, open.
 * </ul>
 *
 * <p>The completion is reaped when {@link #GetOverlappedResult} returns anything but a failure
 * with {@code ERROR_IO_INCOMPLETE} (996), or, for a handle associated with a completion port,
 * when {@link #GetQueuedCompletionStatusEx} hands out the entry whose {@code lpOverlapped} is the
 * record's address ({@link #GetDirectBufferAddress} plus its offset). A call that fails at once
 * with any code but {@code ERROR_IO_PENDING} (997) and {@code ERROR_MORE_DATA} (234) started no
 * operation: its buffers are free on return. A call that succeeds at once has completed, but on a
 * handle associated with a port it still queues an entry for the record (unless {@link
 * #FILE_SKIP_COMPLETION_PORT_ON_SUCCESS} is set), and the record must not be reused until that
 * entry is reaped. A read that fails at once with {@code ERROR_MORE_DATA} (a message read in part)
 * has completed too, and queues its entry even with that mode, as Windows documents it; Wine 8
 * queues none then, so that a caller who must be right on both posts an entry of its own after
 * it, and frees the record when that one is reaped. Closing the handle, or
 * {@link #CancelIoEx}, does not free anything: the operation still completes, and writes its
 * record. A cancelled one fails with {@code ERROR_OPERATION_ABORTED} (995); one whose handle was
 * closed fails with a code of its own (a read with {@code ERROR_BROKEN_PIPE}, 109, a connect with
 * {@code ERROR_HANDLES_CLOSED}, 676, on Wine and on Linux; Windows does not document it), so
 * treat any failure there as the end of that operation. Closing a port throws away the entries
 * queued on it but not the operations: reap those with {@link #GetOverlappedResult}, waiting. A
 * buffer whose operation can no longer be reaped must be kept for the life of the process.
 *
 * <p>Thread safety: any method may be called from any thread; the class holds no state, and puts
 * no order between calls. Reads and writes on a handle opened with {@code FILE_FLAG_OVERLAPPED}
 * (see {@link Win32#FILE_FLAG_OVERLAPPED}) run at once; on one opened without it, each call waits
 * for the one before, as in {@link Pipe}.
 *
 * <p>Names reach the wide calls ({@code CreateNamedPipeW}, {@code CreateFileW}, {@code
 * WaitNamedPipeW}) as the string's UTF-16 characters, unconverted and ended with a NUL: a name
 * outside ASCII reaches Windows as the same text, which a .NET or Node peer naming the pipe finds.
 * A name that holds the character U+0000 is refused, since Windows would end the name there.
 *
 * <p>On Linux, where a stand-in for kernel32 answers, every call here works on pipes' ends,
 * server and client, opened with {@code FILE_FLAG_OVERLAPPED} (a name reaches the layer as its
 * UTF-8 text, so a wide and an ANSI call of one text meet). What it does not yet give, the
 * project's page of differences from Windows lists: overlapped I/O on a file ({@code CreateFileA}
 * fails with {@code ERROR_NOT_SUPPORTED}, 50) and {@code WaitForSingleObject} on a file or pipe
 * handle ({@code ERROR_CALL_NOT_IMPLEMENTED}, 120).
 */
public final class Overlapped {
    static {
        try {
            // Pipe's initialization loads the library that holds these methods too.
            MethodHandles.lookup().ensureInitialized(Pipe.class);
        } catch (IllegalAccessException e) {
            throw new AssertionError("pipe.Pipe is in this package", e);
        }
    }

    private Overlapped() {}

    /** The size of an {@code OVERLAPPED} record, in bytes. */
    public static final int OVERLAPPED_SIZE = 32;
    /** The offset of {@code Internal}, the operation's status, in a record. */
    public static final int OVERLAPPED_INTERNAL = 0;
    /** The offset of {@code InternalHigh}, the count of bytes transferred, in a record. */
    public static final int OVERLAPPED_INTERNAL_HIGH = 8;
    /** The offset of {@code Offset}, the low 32 bits of a file's position, in a record. */
    public static final int OVERLAPPED_OFFSET = 16;
    /** The offset of {@code OffsetHigh}, the high 32 bits of a file's position, in a record. */
    public static final int OVERLAPPED_OFFSET_HIGH = 20;
    /** The offset of {@code hEvent}, a 64-bit event handle or 0, in a record. */
    public static final int OVERLAPPED_EVENT = 24;

    /** The size of an {@code OVERLAPPED_ENTRY}, one completion taken from a port, in bytes. */
    public static final int OVERLAPPED_ENTRY_SIZE = 32;
    /** The offset of the completion key (64 bits) in an entry. */
    public static final int ENTRY_COMPLETION_KEY = 0;
    /** The offset of the record's address (64 bits) in an entry. */
    public static final int ENTRY_OVERLAPPED = 8;
    /**
     * The offset of the operation's status in an entry: an {@code NTSTATUS} in the low 32 bits of
     * a 64-bit field (Wine leaves the high 32 bits as they were; read only the low ones).
     */
    public static final int ENTRY_INTERNAL = 16;
    /** The offset of the count of bytes transferred (32 bits) in an entry. */
    public static final int ENTRY_BYTES_TRANSFERRED = 24;

    /** {@link #SetFileCompletionNotificationModes}: no entry for an operation done at once. */
    public static final int FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
    /** {@link #SetFileCompletionNotificationModes}: the handle itself is not signaled. */
    public static final int FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;

    /** {@link #WaitForSingleObject}: the object is signaled. */
    public static final int WAIT_OBJECT_0 = 0;
    /** {@link #WaitForSingleObject}: the time ran out; also the error code of a port's wait. */
    public static final int WAIT_TIMEOUT = 258;
    /** {@link #WaitForSingleObject}: the wait failed; see the last-error code. */
    public static final int WAIT_FAILED = 0xFFFFFFFF;
    /** A time-out that never ends. */
    public static final int INFINITE = 0xFFFFFFFF;

    /**
     * Creates a completion port, or associates a handle with one: wraps {@code
     * CreateIoCompletionPort}.
     *
     * @param fileHandle {@link Win32#INVALID_HANDLE_VALUE} to create a port; otherwise a handle
     *     opened with {@code FILE_FLAG_OVERLAPPED}, whose completions then go to the port
     * @param existingCompletionPort 0 to create a port; the port to associate the handle with
     * @param completionKey the key that every entry of {@code fileHandle} carries; ignored when a
     *     port is created
     * @param numberOfConcurrentThreads the most threads the port releases at once; 0 for one per
     *     processor. Used only when a port is created
     * @return the port's handle ({@code existingCompletionPort} when associating), or 0 on
     *     failure: {@code ERROR_INVALID_PARAMETER} (87) for a handle not opened for overlapped
     *     I/O or already associated, {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int CreateIoCompletionPort(
            int fileHandle,
            int existingCompletionPort,
            long completionKey,
            int numberOfConcurrentThreads);

    /**
     * Takes up to {@code count} entries from a completion port, oldest first, waiting until there
     * is at least one: wraps {@code GetQueuedCompletionStatusEx}, not alertable. The entries are
     * written during the call only.
     *
     * @param completionPort a port's handle
     * @param entries a direct buffer for the entries, {@link #OVERLAPPED_ENTRY_SIZE} bytes each
     * @param offset where the first entry goes; its address a multiple of 8
     * @param count the most entries to take, at least 1; room for them must follow {@code
     *     offset}
     * @param milliseconds how long to wait; 0 to poll, {@link #INFINITE} for ever
     * @return the number of entries taken (at least 1), or -1 on failure: {@code WAIT_TIMEOUT}
     *     (258) when the time ran out, {@code ERROR_ABANDONED_WAIT_0} (735) when the port was
     *     closed during the wait, {@code ERROR_INVALID_HANDLE} (6), {@code
     *     ERROR_INVALID_PARAMETER} (87)
     */
    public static native int GetQueuedCompletionStatusEx(
            int completionPort, ByteBuffer entries, int offset, int count, int milliseconds);

    /**
     * Queues an entry on a completion port, as if an operation had completed: wraps {@code
     * PostQueuedCompletionStatus}. The system does not use {@code overlapped} as an address: it
     * hands the value on in the entry, so any value, 0 included, is safe.
     *
     * @param completionPort a port's handle
     * @param numberOfBytesTransferred the entry's count
     * @param completionKey the entry's key
     * @param overlapped the entry's {@code lpOverlapped}
     * @return nonzero on success, 0 on failure: {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int PostQueuedCompletionStatus(
            int completionPort, int numberOfBytesTransferred, long completionKey, long overlapped);

    /**
     * Starts a read into native memory: wraps {@code ReadFile} with an {@code OVERLAPPED} record
     * and no count pointer. See the class's description for what must stay alive.
     *
     * @param handle a handle with read access
     * @param buffer a direct buffer for the bytes
     * @param offset where the bytes go
     * @param length the most bytes to read; {@code offset + length} at most the buffer's capacity
     * @param overlapped a direct buffer holding the record
     * @param overlappedOffset the record's offset
     * @return nonzero when the read completed at once, 0 otherwise: {@code ERROR_IO_PENDING} (997)
     *     when it is under way, {@code ERROR_MORE_DATA} (234) when a message goes on (the region
     *     is full), {@code ERROR_BROKEN_PIPE} (109), {@code ERROR_PIPE_LISTENING} (536), {@code
     *     ERROR_INVALID_HANDLE} (6), {@code ERROR_INVALID_PARAMETER} (87). The count read is in
     *     {@link #GetOverlappedResult} or the port's entry
     */
    public static native int ReadFile(
            int handle,
            ByteBuffer buffer,
            int offset,
            int length,
            ByteBuffer overlapped,
            int overlappedOffset);

    /**
     * Starts a write from native memory: wraps {@code WriteFile} with an {@code OVERLAPPED}
     * record and no count pointer. See the class's description for what must stay alive.
     *
     * @param handle a handle with write access
     * @param buffer a direct buffer holding the bytes
     * @param offset where the bytes start
     * @param length how many bytes; {@code offset + length} at most the buffer's capacity
     * @param overlapped a direct buffer holding the record
     * @param overlappedOffset the record's offset
     * @return nonzero when the write completed at once, 0 otherwise: {@code ERROR_IO_PENDING}
     *     (997) when it is under way, {@code ERROR_NO_DATA} (232) when the reader has closed,
     *     {@code ERROR_PIPE_LISTENING} (536), {@code ERROR_INVALID_HANDLE} (6), {@code
     *     ERROR_INVALID_PARAMETER} (87)
     */
    public static native int WriteFile(
            int handle,
            ByteBuffer buffer,
            int offset,
            int length,
            ByteBuffer overlapped,
            int overlappedOffset);

    /**
     * Starts waiting for a client on a pipe instance: wraps {@code ConnectNamedPipe} with an
     * {@code OVERLAPPED} record. See the class's description for what must stay alive.
     *
     * @param handle a handle from {@code CreateNamedPipe} with {@code FILE_FLAG_OVERLAPPED}
     * @param overlapped a direct buffer holding the record
     * @param overlappedOffset the record's offset
     * @return nonzero when a client connected at once, 0 otherwise: {@code ERROR_IO_PENDING}
     *     (997) while it waits, {@code ERROR_PIPE_CONNECTED} (535) when a client came first
     *     (connected, and no operation started), {@code ERROR_NO_DATA} (232), {@code
     *     ERROR_INVALID_HANDLE} (6), {@code ERROR_INVALID_PARAMETER} (87)
     */
    public static native int ConnectNamedPipe(
            int handle, ByteBuffer overlapped, int overlappedOffset);

    /**
     * The outcome of an operation: wraps {@code GetOverlappedResult}.
     *
     * @param handle the handle the operation was started on
     * @param overlapped the direct buffer holding the operation's record
     * @param overlappedOffset the record's offset
     * @param wait whether to wait for the operation to complete
     * @return the count of bytes transferred, or -1 on failure: the operation's own code ({@code
     *     ERROR_MORE_DATA} (234) when a message goes on: the whole region holds its first bytes),
     *     {@code ERROR_IO_INCOMPLETE} (996) when it is still under way and {@code wait} is false,
     *     {@code ERROR_OPERATION_ABORTED} (995) when it was cancelled
     */
    public static native int GetOverlappedResult(
            int handle, ByteBuffer overlapped, int overlappedOffset, boolean wait);

    /**
     * Cancels operations on a handle, of every thread: wraps {@code CancelIoEx}. A cancelled
     * operation completes, with {@code ERROR_OPERATION_ABORTED} (995); one already done keeps its
     * outcome.
     *
     * @param handle the handle
     * @param overlapped the direct buffer holding the one operation's record, or {@code null} for
     *     every operation on the handle
     * @param overlappedOffset the record's offset; 0 when {@code overlapped} is {@code null}
     * @return nonzero when a cancel was requested, 0 on failure: {@code ERROR_NOT_FOUND} (1168)
     *     when no such operation is under way, {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int CancelIoEx(int handle, ByteBuffer overlapped, int overlappedOffset);

    /**
     * Makes a handle's completions skip the port or its own signal: wraps {@code
     * SetFileCompletionNotificationModes}.
     *
     * @param handle a handle opened for overlapped I/O
     * @param flags {@link #FILE_SKIP_COMPLETION_PORT_ON_SUCCESS}, {@link
     *     #FILE_SKIP_SET_EVENT_ON_HANDLE}, both, or 0; 0 to 255, the system's {@code UCHAR}
     * @return nonzero on success, 0 on failure: {@code ERROR_INVALID_HANDLE} (6), {@code
     *     ERROR_INVALID_PARAMETER} (87)
     */
    public static native int SetFileCompletionNotificationModes(int handle, int flags);

    /**
     * Creates an unnamed event, with no security attributes: wraps {@code CreateEventA}.
     *
     * @param manualReset true for an event that stays signaled until {@link #ResetEvent}; false
     *     for one that a released wait resets
     * @param initialState whether it starts signaled
     * @return the event's handle, or 0 on failure
     */
    public static native int CreateEvent(boolean manualReset, boolean initialState);

    /**
     * Signals an event: wraps {@code SetEvent}.
     *
     * @param event an event's handle
     * @return nonzero on success, 0 on failure: {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int SetEvent(int event);

    /**
     * Makes an event unsignaled: wraps {@code ResetEvent}.
     *
     * @param event an event's handle
     * @return nonzero on success, 0 on failure: {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int ResetEvent(int event);

    /**
     * Waits until an object is signaled: wraps {@code WaitForSingleObject}. Blocks the calling
     * thread.
     *
     * @param handle the object's handle
     * @param milliseconds how long to wait; 0 to poll, {@link #INFINITE} for ever
     * @return {@link #WAIT_OBJECT_0}, {@link #WAIT_TIMEOUT}, or {@link #WAIT_FAILED} with the
     *     code: {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int WaitForSingleObject(int handle, int milliseconds);

    /**
     * Sets the read mode of a pipe's end: wraps {@code SetNamedPipeHandleState}, with no
     * collection count or time-out.
     *
     * @param handle a pipe's end
     * @param mode {@code PIPE_READMODE_BYTE} or {@code PIPE_READMODE_MESSAGE}, with {@code
     *     PIPE_WAIT}
     * @return nonzero on success, 0 on failure: {@code ERROR_INVALID_PARAMETER} (87) for message
     *     reads on a byte pipe, {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int SetNamedPipeHandleState(int handle, int mode);

    /**
     * Looks at what a pipe holds without taking it: wraps {@code PeekNamedPipe}.
     *
     * @param handle a pipe's end with read access
     * @param buffer a direct buffer for a copy of the first bytes, or {@code null} for none
     * @param offset where the copy goes; 0 when {@code buffer} is {@code null}
     * @param length the most bytes to copy; 0 when {@code buffer} is {@code null}
     * @param counts at least 3 elements, which receive on success the count copied, the bytes
     *     available in all, and the bytes left of the message at hand (0 on a byte pipe)
     * @return nonzero on success, 0 on failure: {@code ERROR_BROKEN_PIPE} (109), {@code
     *     ERROR_INVALID_HANDLE} (6), {@code ERROR_INVALID_PARAMETER} (87)
     */
    public static native int PeekNamedPipe(
            int handle, ByteBuffer buffer, int offset, int length, int[] counts);

    /**
     * The process id of a pipe's client: wraps {@code GetNamedPipeClientProcessId}.
     *
     * @param handle either end of a connected pipe
     * @return the id's 32 bits, or 0 on failure: {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int GetNamedPipeClientProcessId(int handle);

    /**
     * The process id of a pipe's server: wraps {@code GetNamedPipeServerProcessId}.
     *
     * @param handle either end of a connected pipe
     * @return the id's 32 bits, or 0 on failure: {@code ERROR_INVALID_HANDLE} (6)
     */
    public static native int GetNamedPipeServerProcessId(int handle);

    /**
     * Creates an instance of a named pipe, by the name's UTF-16 characters: wraps {@code
     * CreateNamedPipeW}. The parameters are those of {@link Pipe#CreateNamedPipe}.
     *
     * @param name the pipe's name, {@code \\.\pipe\NAME}
     * @param openMode {@code PIPE_ACCESS_*} with {@code FILE_FLAG_*}, {@code
     *     FILE_FLAG_OVERLAPPED} among them
     * @param pipeMode {@code PIPE_TYPE_*}, {@code PIPE_READMODE_*} and {@code PIPE_WAIT}
     * @param maxInstances 1 to 254, or {@link Win32#PIPE_UNLIMITED_INSTANCES}
     * @param outBufferSize the advised size of the outbound buffer, in bytes
     * @param inBufferSize the advised size of the inbound buffer, in bytes
     * @param defaultTimeOut the default time-out of {@code WaitNamedPipe}, in milliseconds
     * @param securityAttributes must be 0
     * @return the instance's handle, or -1 on failure, with the codes of {@link
     *     Pipe#CreateNamedPipe}
     */
    public static native int CreateNamedPipeW(
            String name,
            int openMode,
            int pipeMode,
            int maxInstances,
            int outBufferSize,
            int inBufferSize,
            int defaultTimeOut,
            int securityAttributes);

    /**
     * Opens a file, a device or a pipe's client end, by the name's UTF-16 characters: wraps
     * {@code CreateFileW}. The parameters are those of {@link Pipe#CreateFile}.
     *
     * @param fileName a path, or {@code \\.\pipe\NAME}
     * @param desiredAccess {@link Win32#GENERIC_READ}, {@link Win32#GENERIC_WRITE}, both, or 0
     * @param shareMode {@code FILE_SHARE_*}
     * @param securityAttributes must be 0
     * @param creationDisposition {@code CREATE_NEW} to {@code TRUNCATE_EXISTING}
     * @param flagsAndAttributes {@code FILE_ATTRIBUTE_*} and {@code FILE_FLAG_*}, {@code
     *     FILE_FLAG_OVERLAPPED} among them
     * @param templateFile 0
     * @return the handle, or -1 on failure, with the codes of {@link Pipe#CreateFile}
     */
    public static native int CreateFileW(
            String fileName,
            int desiredAccess,
            int shareMode,
            int securityAttributes,
            int creationDisposition,
            int flagsAndAttributes,
            int templateFile);

    /**
     * Waits until an instance of a named pipe is free, by the name's UTF-16 characters: wraps
     * {@code WaitNamedPipeW}. Blocks the calling thread.
     *
     * @param name the pipe's name, {@code \\.\pipe\NAME}
     * @param timeOut milliseconds, {@link Win32#NMPWAIT_USE_DEFAULT_WAIT} or {@link
     *     Win32#NMPWAIT_WAIT_FOREVER}
     * @return nonzero once an instance is free, 0 on failure, with the codes of {@link
     *     Pipe#WaitNamedPipe}
     */
    public static native int WaitNamedPipeW(String name, int timeOut);

    /**
     * Returns the calling thread's last-error code: wraps {@code GetLastError}, as {@link
     * Pipe#GetLastError()} does.
     *
     * @return the code's 32 bits
     */
    public static native int GetLastError();

    /**
     * Sets the calling thread's last-error code: wraps {@code SetLastError}. For telling a
     * success that leaves the code alone from a failure that sets it.
     *
     * @param errorCode the code, as a {@code DWORD} with the same 32 bits
     */
    public static native void SetLastError(int errorCode);

    /**
     * The address of a direct buffer's first byte, which a port's entries give as {@code
     * lpOverlapped} for a record at that address plus its offset: the JNI service {@code
     * GetDirectBufferAddress}. No system call.
     *
     * @param buffer a direct buffer
     * @return its address, or 0 for a {@code null} or non-direct buffer, with {@code
     *     ERROR_INVALID_PARAMETER} (87)
     */
    public static native long GetDirectBufferAddress(ByteBuffer buffer);
}

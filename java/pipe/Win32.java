package pipe;

/**
 * The Windows constants that callers of {@link Pipe} pass or compare, with Windows' names and
 * values. A {@code DWORD} whose top bit is set is negative here, with the same 32 bits.
 */
public final class Win32 {
    private Win32() {}

    /** The invalid handle, and the failure value of the methods that return a handle. */
    public static final int INVALID_HANDLE_VALUE = -1;

    // CreateNamedPipe: open mode.
    /** Data flow from the client to the server only. */
    public static final int PIPE_ACCESS_INBOUND = 0x00000001;
    /** Data flow from the server to the client only. */
    public static final int PIPE_ACCESS_OUTBOUND = 0x00000002;
    /** Data flow both ways. */
    public static final int PIPE_ACCESS_DUPLEX = 0x00000003;
    /** Fails with {@code ERROR_ACCESS_DENIED} unless this is the pipe's first instance. */
    public static final int FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
    /** Writes return only once the data are on their way (remote pipes only). */
    public static final int FILE_FLAG_WRITE_THROUGH = 0x80000000;
    /** Overlapped I/O, which this class cannot use: it passes no overlapped record. */
    public static final int FILE_FLAG_OVERLAPPED = 0x40000000;

    // CreateNamedPipe: pipe mode.
    /** Data written as a stream of bytes. */
    public static final int PIPE_TYPE_BYTE = 0x00000000;
    /** Data written as messages, each write one message. */
    public static final int PIPE_TYPE_MESSAGE = 0x00000004;
    /** Data read as a stream of bytes. */
    public static final int PIPE_READMODE_BYTE = 0x00000000;
    /** Data read as messages; needs {@link #PIPE_TYPE_MESSAGE}. */
    public static final int PIPE_READMODE_MESSAGE = 0x00000002;
    /** Blocking mode: reads, writes and connects wait. */
    public static final int PIPE_WAIT = 0x00000000;
    /** Non-blocking mode, kept by Windows for LAN Manager compatibility only. */
    public static final int PIPE_NOWAIT = 0x00000001;
    /** Clients on other machines may connect. */
    public static final int PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
    /** Clients on other machines are refused. */
    public static final int PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;

    /** {@code maxInstances} without a limit. */
    public static final int PIPE_UNLIMITED_INSTANCES = 255;

    // WaitNamedPipe: time-outs.
    /** Waits for the time-out that the server gave {@code CreateNamedPipe}. */
    public static final int NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
    /** Waits without a time-out. */
    public static final int NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

    // CreateFile: access.
    /** Read access. */
    public static final int GENERIC_READ = 0x80000000;
    /** Write access. */
    public static final int GENERIC_WRITE = 0x40000000;
    /** Execute access. */
    public static final int GENERIC_EXECUTE = 0x20000000;
    /** All access rights. */
    public static final int GENERIC_ALL = 0x10000000;

    // CreateFile: share mode.
    /** Others may open the file for reading meanwhile. */
    public static final int FILE_SHARE_READ = 0x00000001;
    /** Others may open the file for writing meanwhile. */
    public static final int FILE_SHARE_WRITE = 0x00000002;
    /** Others may delete or rename the file meanwhile. */
    public static final int FILE_SHARE_DELETE = 0x00000004;

    // CreateFile: creation disposition.
    /** Creates a file; fails with {@code ERROR_FILE_EXISTS} if there is one. */
    public static final int CREATE_NEW = 1;
    /** Creates a file, or truncates the one there. */
    public static final int CREATE_ALWAYS = 2;
    /** Opens a file or pipe that exists; fails with {@code ERROR_FILE_NOT_FOUND} otherwise. */
    public static final int OPEN_EXISTING = 3;
    /** Opens a file, creating it if there is none. */
    public static final int OPEN_ALWAYS = 4;
    /** Opens a file that exists and truncates it; needs write access. */
    public static final int TRUNCATE_EXISTING = 5;

    // CreateFile: attributes and flags.
    /** A file that may be read but not written or deleted. */
    public static final int FILE_ATTRIBUTE_READONLY = 0x00000001;
    /** A file with no other attribute. */
    public static final int FILE_ATTRIBUTE_NORMAL = 0x00000080;
    /** A file kept in memory where possible. */
    public static final int FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
    /** Deletes the file once its last handle is closed. */
    public static final int FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
    /** Opens for backup or restore; needed to open a directory. */
    public static final int FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

    // Error codes, as GetLastError returns them.
    /** The operation completed successfully. */
    public static final int ERROR_SUCCESS = 0;
    /** The function is wrong for this handle. */
    public static final int ERROR_INVALID_FUNCTION = 1;
    /** No such file, or no such pipe. */
    public static final int ERROR_FILE_NOT_FOUND = 2;
    /** No such path. */
    public static final int ERROR_PATH_NOT_FOUND = 3;
    /** No handle left to open a file with. */
    public static final int ERROR_TOO_MANY_OPEN_FILES = 4;
    /** Access is denied. */
    public static final int ERROR_ACCESS_DENIED = 5;
    /** The handle is not open. */
    public static final int ERROR_INVALID_HANDLE = 6;
    /** Not enough memory. */
    public static final int ERROR_NOT_ENOUGH_MEMORY = 8;
    /** Another handle's share mode forbids this access. */
    public static final int ERROR_SHARING_VIOLATION = 32;
    /** The request is not supported. */
    public static final int ERROR_NOT_SUPPORTED = 50;
    /** The file exists. */
    public static final int ERROR_FILE_EXISTS = 80;
    /** A parameter is incorrect. */
    public static final int ERROR_INVALID_PARAMETER = 87;
    /** The other end of the pipe has been closed. */
    public static final int ERROR_BROKEN_PIPE = 109;
    /** There is not enough space on the disk. */
    public static final int ERROR_DISK_FULL = 112;
    /** The call is not implemented on this system. */
    public static final int ERROR_CALL_NOT_IMPLEMENTED = 120;
    /** The wait timed out. */
    public static final int ERROR_SEM_TIMEOUT = 121;
    /** The name is not valid. */
    public static final int ERROR_INVALID_NAME = 123;
    /** Left by a successful open of a file that was already there. */
    public static final int ERROR_ALREADY_EXISTS = 183;
    /** The name is too long. */
    public static final int ERROR_FILENAME_EXCED_RANGE = 206;
    /** The pipe state is invalid. */
    public static final int ERROR_BAD_PIPE = 230;
    /** All instances of the pipe are busy. */
    public static final int ERROR_PIPE_BUSY = 231;
    /** The pipe is being closed. */
    public static final int ERROR_NO_DATA = 232;
    /** No process is on the other end of the pipe. */
    public static final int ERROR_PIPE_NOT_CONNECTED = 233;
    /** More of the message is left to read. */
    public static final int ERROR_MORE_DATA = 234;
    /** The directory name is not valid. */
    public static final int ERROR_DIRECTORY = 267;
    /** The system has no message text for the code. */
    public static final int ERROR_MR_MID_NOT_FOUND = 317;
    /** A client connected before {@code ConnectNamedPipe}: the instance is connected. */
    public static final int ERROR_PIPE_CONNECTED = 535;
    /** The instance waits for a client to connect. */
    public static final int ERROR_PIPE_LISTENING = 536;
    /** The handles to the object were closed: a pipe's last instance closed during a wait. */
    public static final int ERROR_HANDLES_CLOSED = 676;
    /** The completion port was closed while the thread waited on it. */
    public static final int ERROR_ABANDONED_WAIT_0 = 735;
    /** The operation was cancelled, or its handle closed. */
    public static final int ERROR_OPERATION_ABORTED = 995;
    /** The overlapped operation is still under way. */
    public static final int ERROR_IO_INCOMPLETE = 996;
    /** An overlapped operation is in progress. */
    public static final int ERROR_IO_PENDING = 997;
    /** No operation matches the cancel. */
    public static final int ERROR_NOT_FOUND = 1168;
}

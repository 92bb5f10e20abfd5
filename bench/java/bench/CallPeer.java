package bench;

/** One way of calling the layer from Java, for the percall workload. */
public interface CallPeer {
    int getLastError();

    /** Opens a device that takes and gives bytes, for pair16. */
    void open();

    /** A 16-byte WriteFile and ReadFile on the device; the bytes read end up in buffer. */
    void pair16(byte[] buffer);

    void close();
}

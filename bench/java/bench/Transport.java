package bench;

/** How a streaming peer connects a pair of ends. */
interface Transport {
    /** A connected pair: the server's end, then the client's. */
    End[] open() throws Exception;

    /** What the last failure on an end was, for the failure's report. */
    String failure();
}

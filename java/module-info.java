/**
 * Windows named pipes and file handles for Java, on Windows and, through a faithful stand-in for
 * kernel32, on Linux: {@link pipe.Pipe} and the classes beside it. The jar carries the native
 * library {@code ostrel} for each platform it was built for and loads it itself.
 */
module ostrel {
    exports pipe;
}

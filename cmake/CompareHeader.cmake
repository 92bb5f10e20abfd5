# cmake -D GENERATED=... -D COMMITTED=... -P CompareHeader.cmake
# Fails when the committed JNI header is not what javac -h generates now.
file(READ "${GENERATED}" generated)
file(READ "${COMMITTED}" committed)
# javac writes the platform's line ends, git may check out either.
string(REPLACE "\r\n" "\n" generated "${generated}")
string(REPLACE "\r\n" "\n" committed "${committed}")
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR
    "${COMMITTED} differs from what javac -h generates (${GENERATED}).\n"
    "Copy the generated file over it once the change to its class is intended.")
endif()

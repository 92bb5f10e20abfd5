# The jar of pipe.Pipe, and the check that include/pipe_Pipe.h is what javac -h
# makes of it today.
find_package(Java 17 REQUIRED COMPONENTS Development)
include(UseJava)

set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror)
add_jar(ostrel_jar
  SOURCES java/pipe/Pipe.java java/pipe/Win32.java
  OUTPUT_NAME ostrel
  GENERATE_NATIVE_HEADERS ostrel_jni_headers DESTINATION "${CMAKE_CURRENT_BINARY_DIR}/jni-headers")

add_custom_target(ostrel_header_check ALL
  COMMAND "${CMAKE_COMMAND}"
    -D "GENERATED=${CMAKE_CURRENT_BINARY_DIR}/jni-headers/pipe_Pipe.h"
    -D "COMMITTED=${CMAKE_CURRENT_SOURCE_DIR}/include/pipe_Pipe.h"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/CompareHeader.cmake"
  DEPENDS ostrel_jar
  COMMENT "Checking include/pipe_Pipe.h against javac -h")
add_dependencies(ostrel ostrel_header_check)

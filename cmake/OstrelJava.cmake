# The jar of ostrel: build/ostrel-VERSION.jar holds the module ostrel (pipe.Pipe
# and the classes beside it) and, as resources under ostrel/native/PLATFORM/,
# the native library of every platform built here, with an index of their
# SHA-256 that pipe.Pipe's loader checks. Beside it: -sources.jar,
# -javadoc.jar and the POM. Also the check that include/pipe_Pipe.h and
# pipe_Overlapped.h are what javac -h makes of their classes today.
find_package(Java 17 REQUIRED COMPONENTS Development)
include(UseJava)   # add_jar, for the jars built on top of this one

set(OSTREL_MAVEN_GROUP "org.ostrel" CACHE STRING "The Maven groupId of the jar")
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror)

# Every source of the module: a class added under java/pipe/ joins the jar on
# the next build.
file(GLOB ostrel_java_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/java/pipe/*.java")
list(PREPEND ostrel_java_sources "${PROJECT_SOURCE_DIR}/java/module-info.java")

set(ostrel_jar_base "${PROJECT_BINARY_DIR}/ostrel-${PROJECT_VERSION}")
set(ostrel_java_work "${PROJECT_BINARY_DIR}/java")
set(ostrel_classes "${ostrel_java_work}/classes")
set(ostrel_headers "${PROJECT_BINARY_DIR}/jni-headers")

# String concatenation as StringBuilder calls, as the JDK compiles java.base:
# pipe.Pipe's loader often runs before an application's first concatenation,
# whose invokedynamic bootstrap would add some 13 ms to loading the library.
set(ostrel_module_compile_flags ${CMAKE_JAVA_COMPILE_FLAGS} -XDstringConcat=inline)
add_custom_command(OUTPUT "${ostrel_java_work}/classes.stamp" "${ostrel_headers}/pipe_Pipe.h"
    "${ostrel_headers}/pipe_Overlapped.h"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${ostrel_classes}" "${ostrel_headers}"
  COMMAND "${Java_JAVAC_EXECUTABLE}" ${ostrel_module_compile_flags}
    -d "${ostrel_classes}" -h "${ostrel_headers}" ${ostrel_java_sources}
  COMMAND "${CMAKE_COMMAND}" -E touch "${ostrel_java_work}/classes.stamp"
  DEPENDS ${ostrel_java_sources}
  COMMENT "Compiling the module ostrel"
  VERBATIM)
add_custom_target(ostrel_java_classes DEPENDS "${ostrel_java_work}/classes.stamp")

add_custom_target(ostrel_header_check ALL
  COMMAND "${CMAKE_COMMAND}"
    -D "GENERATED=${ostrel_headers}/pipe_Pipe.h"
    -D "COMMITTED=${PROJECT_SOURCE_DIR}/include/pipe_Pipe.h"
    -P "${PROJECT_SOURCE_DIR}/cmake/CompareHeader.cmake"
  COMMAND "${CMAKE_COMMAND}"
    -D "GENERATED=${ostrel_headers}/pipe_Overlapped.h"
    -D "COMMITTED=${PROJECT_SOURCE_DIR}/include/pipe_Overlapped.h"
    -P "${PROJECT_SOURCE_DIR}/cmake/CompareHeader.cmake"
  DEPENDS ostrel_java_classes
  COMMENT "Checking include/pipe_Pipe.h and pipe_Overlapped.h against javac -h")
add_dependencies(ostrel ostrel_header_check)

# The natives: RESOURCE|FILE|OBJCOPY. The platform names are those the loader
# derives from os.name and os.arch. The jar's copies go without their debug
# information: a fifth of the size, and so a fifth of the reading and hashing
# of every load.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" ostrel_os)
if(ostrel_os STREQUAL "darwin")
  set(ostrel_os macos)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" ostrel_arch)
if(ostrel_arch MATCHES "^(amd64|x86_64|x64)$")
  set(ostrel_arch x86_64)
elseif(ostrel_arch MATCHES "^(arm64|aarch64)$")
  set(ostrel_arch aarch64)
endif()
set(ostrel_natives "${ostrel_os}-${ostrel_arch}/$<TARGET_FILE_NAME:ostrel>|$<TARGET_FILE:ostrel>|${CMAKE_OBJCOPY}")
set(ostrel_native_depends ostrel)
set(ostrel_natives_missing "")
if(OSTREL_WINDOWS_DLL_FILE)
  list(APPEND ostrel_natives "windows-x86_64/ostrel.dll|${OSTREL_WINDOWS_DLL_FILE}|${OSTREL_MINGW_OBJCOPY}")
  list(APPEND ostrel_native_depends ostrel_windows "${OSTREL_WINDOWS_DLL_FILE}")
elseif(NOT WIN32)
  set(ostrel_natives_missing
    "windows-x86_64/ostrel.dll: it is not cross-built (OSTREL_WINDOWS_DLL is OFF or mingw-w64 is missing)")
endif()
if(ostrel_natives_missing)
  message(STATUS "The jar will not carry ${ostrel_natives_missing}")
endif()

set(ostrel_natives_stage "${ostrel_java_work}/natives")
add_custom_command(OUTPUT "${ostrel_natives_stage}/ostrel/native/index"
  COMMAND "${CMAKE_COMMAND}" -D "STAGE=${ostrel_natives_stage}" -D "VERSION=${PROJECT_VERSION}"
    -D "NATIVES=${ostrel_natives}" -D "MISSING=${ostrel_natives_missing}"
    -P "${PROJECT_SOURCE_DIR}/cmake/StageNatives.cmake"
  DEPENDS ${ostrel_native_depends} "${PROJECT_SOURCE_DIR}/cmake/StageNatives.cmake"
  COMMENT "Indexing the natives of the jar"
  VERBATIM)

configure_file("${PROJECT_SOURCE_DIR}/cmake/MANIFEST.MF.in" "${ostrel_java_work}/MANIFEST.MF" @ONLY)
add_custom_command(OUTPUT "${ostrel_jar_base}.jar"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${ostrel_jar_base}.jar"
  COMMAND "${Java_JAR_EXECUTABLE}" --create --file "${ostrel_jar_base}.jar"
    --manifest "${ostrel_java_work}/MANIFEST.MF" --module-version "${PROJECT_VERSION}"
    -C "${ostrel_classes}" . -C "${ostrel_natives_stage}" .
  DEPENDS "${ostrel_java_work}/classes.stamp" "${ostrel_natives_stage}/ostrel/native/index"
    "${ostrel_java_work}/MANIFEST.MF"
  COMMENT "Building ostrel-${PROJECT_VERSION}.jar"
  VERBATIM)

add_custom_command(OUTPUT "${ostrel_jar_base}-sources.jar"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${ostrel_jar_base}-sources.jar"
  COMMAND "${Java_JAR_EXECUTABLE}" --create --file "${ostrel_jar_base}-sources.jar"
    -C "${PROJECT_SOURCE_DIR}/java" .
  DEPENDS ${ostrel_java_sources}
  COMMENT "Building ostrel-${PROJECT_VERSION}-sources.jar"
  VERBATIM)

# javadoc's lint, every check on, with warnings as errors: an undocumented
# public member fails the build.
add_custom_command(OUTPUT "${ostrel_jar_base}-javadoc.jar"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${ostrel_java_work}/javadoc" "${ostrel_jar_base}-javadoc.jar"
  COMMAND "${Java_JAVADOC_EXECUTABLE}" --release 17 -Xdoclint:all -Werror -quiet
    -d "${ostrel_java_work}/javadoc" --source-path "${PROJECT_SOURCE_DIR}/java" --module ostrel
    -doctitle "ostrel ${PROJECT_VERSION}" -windowtitle "ostrel ${PROJECT_VERSION}"
  COMMAND "${Java_JAR_EXECUTABLE}" --create --file "${ostrel_jar_base}-javadoc.jar"
    -C "${ostrel_java_work}/javadoc" .
  DEPENDS ${ostrel_java_sources}
  COMMENT "Building ostrel-${PROJECT_VERSION}-javadoc.jar"
  VERBATIM)

configure_file("${PROJECT_SOURCE_DIR}/cmake/pom.xml.in" "${ostrel_jar_base}.pom" @ONLY)

add_custom_target(ostrel_jar ALL
  DEPENDS "${ostrel_jar_base}.jar" "${ostrel_jar_base}-sources.jar" "${ostrel_jar_base}-javadoc.jar")
add_dependencies(ostrel_jar ostrel_java_classes)
set_target_properties(ostrel_jar PROPERTIES JAR_FILE "${ostrel_jar_base}.jar")

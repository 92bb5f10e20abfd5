# Runs the JUnit console launcher under -Xcheck:jni and fails unless it ran at
# least one test, none failed, and the JVM printed no warning. -Xcheck:jni only
# warns and carries on, so its exit status alone would hide misuse of JNI.
#
#   cmake -D JAVA=... -D LAUNCHER=... -D TEST_JAR=... -D CLASS_PATH=... -D LIBRARY_PATH=...
#         [-D SKIP_LIST=...] -P RunJUnit.cmake
#   cmake -D JAVA=... -D LAUNCHER=... -D TEST_JAR=... -D CLASS_PATH=... -D BRIDGE_LIBRARY=...
#         -D SKIP_LIST=... -P RunJUnit.cmake
#         (through the bridge: BRIDGE_LIBRARY is the forwarding libostrel.so, in place of
#         LIBRARY_PATH, and the environment names the host. SKIP_LIST is the list of tests
#         that fail on this kernel, whose extension CLASS_PATH holds)
#   cmake -D FAKE_OUTPUT=file -P RunJUnit.cmake    (judges a recorded output instead)
#   OVERLAPPED=true|false sets the API's internal switch (ostrel.overlapped).
if(DEFINED FAKE_OUTPUT)
  file(READ "${FAKE_OUTPUT}" output)
  set(status 0)
else()
  set(bridge_options "")
  if(DEFINED BRIDGE_LIBRARY)
    get_filename_component(LIBRARY_PATH "${BRIDGE_LIBRARY}" DIRECTORY)
    # Wine's kernel32 stands for Windows': the API opens its handles overlapped there.
    list(APPEND bridge_options -Dostrel.bridge=wine "-Dostrel.library.path=${BRIDGE_LIBRARY}"
      -Dostrel.overlapped=true)
  endif()
  if(DEFINED OVERLAPPED)
    list(APPEND bridge_options "-Dostrel.overlapped=${OVERLAPPED}")
  endif()
  if(DEFINED SKIP_LIST)
    list(APPEND bridge_options "-Dostrel.test.skips=${SKIP_LIST}"
      -Djunit.jupiter.extensions.autodetection.enabled=true)
  endif()
  foreach(var JAVA LAUNCHER TEST_JAR CLASS_PATH LIBRARY_PATH)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "RunJUnit.cmake needs -D ${var}=...")
    endif()
  endforeach()
  execute_process(
    # pipe.Pipe loads the library in LIBRARY_PATH, not the jar's copy.
    COMMAND "${JAVA}" -Xcheck:jni --enable-native-access=ALL-UNNAMED
      "-Djava.library.path=${LIBRARY_PATH}" -Dostrel.library.system=true ${bridge_options}
      -jar "${LAUNCHER}"
      --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
      # Package selection finds nothing in a jar without directory entries,
      # which is how add_jar makes them: scan the jar itself.
      --class-path "${TEST_JAR}:${CLASS_PATH}" "--scan-class-path=${TEST_JAR}"
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE status)
endif()
message("${output}")

set(faults "")
if(NOT status EQUAL 0)
  list(APPEND faults "the launcher exited with ${status}")
endif()
# HotSpot's JNI checks print "WARNING in native method: ..." and
# "WARNING: JNI local refs: ..."; any other JVM warning is a fault here too.
# The skip list reports an entry that held no test as a fault too.
string(REGEX MATCHALL "[^\n]*(WARNING|FATAL ERROR|SKIP LIST FAULT)[^\n]*" warnings
  "${output}")
foreach(line IN LISTS warnings)
  list(APPEND faults "the JVM warned: ${line}")
endforeach()
if(output MATCHES "\\[ *([0-9]+) tests successful *\\]")
  if(CMAKE_MATCH_1 EQUAL 0)
    list(APPEND faults "no test ran")
  endif()
else()
  list(APPEND faults "no test summary in the launcher's output")
endif()
if(NOT output MATCHES "\\[ *0 tests failed *\\]")
  list(APPEND faults "a test failed")
endif()

if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "JVM test run rejected:\n  ${faults}")
endif()

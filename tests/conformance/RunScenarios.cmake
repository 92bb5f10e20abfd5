# cmake -D RUNNER=... -D LIBRARY=... -D WORK_DIR=... -D RECORD=...
#       [-D WINE=... -D WINEPREFIX=...] [-D RANDOM_FIRST=... -D RANDOM_COUNT=...]
#       [-D TIMEOUT=seconds] -P RunScenarios.cmake
# Runs the scenarios, or the random sequences of RANDOM_COUNT seeds from
# RANDOM_FIRST, in a fresh WORK_DIR, under Wine when WINE is given, and writes
# their record to RECORD, followed by the section print.stdout: the lines that
# the library's Print wrote on the runner's standard output.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(command "${RUNNER}" "${LIBRARY}" record.txt)
if(DEFINED RANDOM_COUNT)
  set(command "${RUNNER}" --random "${RANDOM_FIRST}" "${RANDOM_COUNT}" "${LIBRARY}" record.txt)
endif()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 90)
endif()
if(WINE)
  set(command "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    "WINEPREFIX=${WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
    "${WINE}" ${command})
endif()
# The runner's output goes to files, not to pipes: execute_process waits for
# a pipe's end, not only for the process. The first Wine process of a prefix
# starts the Wine server and its services, which inherit that process's
# standard error and hold it open for as long as they run; another Wine
# process of the same prefix (the bridge host, the other conformance run)
# keeps them running, for longer than the guard below. New files each
# time, so that such a holder never writes into the next run's.
set(stdout_file "${WORK_DIR}-stdout.txt")
set(stderr_file "${WORK_DIR}-stderr.txt")
file(REMOVE "${stdout_file}" "${stderr_file}")
# Only a guard against a scenario that never returns; no result depends on it.
execute_process(COMMAND ${command}
  WORKING_DIRECTORY "${WORK_DIR}"
  OUTPUT_FILE "${stdout_file}" ERROR_FILE "${stderr_file}" RESULT_VARIABLE status
  TIMEOUT ${TIMEOUT})
file(READ "${stdout_file}" stdout)
file(READ "${stderr_file}" stderr)
if(NOT status EQUAL 0)
  if(WINE)
    # Whatever the cause, the next run starts from a new prefix.
    execute_process(COMMAND "${CMAKE_COMMAND}" -D "PREFIX=${WINEPREFIX}" -D ACTION=discard
      -P "${CMAKE_CURRENT_LIST_DIR}/WinePrefix.cmake")
  endif()
  message(FATAL_ERROR "${RUNNER} failed (${status}):\n${stderr}")
endif()
if(stderr)
  message(STATUS "standard error of ${RUNNER}:\n${stderr}")
endif()

file(READ "${WORK_DIR}/record.txt" record)
# The C runtime of Windows writes a line feed as CR LF on a text stream: both
# end a line.
string(REPLACE "\r\n" "\n" stdout "${stdout}")
if(stdout AND NOT stdout MATCHES "\n$")
  string(APPEND stdout "\n")
endif()
string(REGEX REPLACE "([^\n]*)\n" "stdout: \\1\n" stdout_lines "${stdout}")
file(WRITE "${RECORD}" "${record}[print.stdout]\n${stdout_lines}")
message(STATUS "record: ${RECORD}")

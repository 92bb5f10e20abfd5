# cmake -D ACTION=start|stop -D WINE=... -D WINEPREFIX=... -D HOST=... -D HOST_DIR=...
#       -P WineHost.cmake
# start: starts ostrel_bridge_host.exe's listener under Wine, in the background
#        and headless, in HOST_DIR (mode 0700), and returns once it has
#        written its port and key into HOST_DIR/host.port. Its log is
#        HOST_DIR/host.log.
# stop:  removes host.port, on which the listener ends its workers and itself,
#        and waits until its log says so.
cmake_minimum_required(VERSION 3.25)
set(port_file "${HOST_DIR}/host.port")
set(log_file "${HOST_DIR}/host.log")
set(deadline_seconds 120)

function(read_log out)
  set(log "")
  if(EXISTS "${log_file}")
    file(READ "${log_file}" log)
  endif()
  set(${out} "${log}" PARENT_SCOPE)
endfunction()

if(ACTION STREQUAL "stop")
  file(REMOVE "${port_file}")
  string(TIMESTAMP started "%s")
  while(TRUE)
    read_log(log)
    if(log MATCHES "stopped: ")
      message(STATUS "the bridge host has stopped")
      return()
    endif()
    string(TIMESTAMP now "%s")
    math(EXPR waited "${now} - ${started}")
    if(waited GREATER 30)
      message(FATAL_ERROR "the bridge host did not stop within 30 s; its log:\n${log}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.2)
  endwhile()
endif()

if(NOT ACTION STREQUAL "start")
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
if(NOT EXISTS "${HOST}")
  message(FATAL_ERROR "no ${HOST}: the mingw cross-build makes it")
endif()
# A listener left by an interrupted run stops when its port file goes; so do
# the standard output files of its workers.
file(GLOB old_outputs "${HOST_DIR}/worker-*.stdout")
file(REMOVE "${port_file}" "${log_file}" ${old_outputs})
file(MAKE_DIRECTORY "${HOST_DIR}")
# The port file holds the key to the host: for this user's eyes only.
file(CHMOD "${HOST_DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# setsid and redirected streams: the listener outlives this script, and CTest
# must not wait for streams it holds.
execute_process(
  COMMAND sh -c "setsid \"$0\" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY \
WINEPREFIX=\"$1\" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
\"$2\" \"$3\" listen \"$4\" </dev/null >\"$5\" 2>&1 &"
    "${CMAKE_COMMAND}" "${WINEPREFIX}" "${WINE}" "${HOST}" "${port_file}" "${log_file}"
  WORKING_DIRECTORY "${HOST_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)

string(TIMESTAMP started "%s")
while(NOT EXISTS "${port_file}")
  string(TIMESTAMP now "%s")
  math(EXPR waited "${now} - ${started}")
  read_log(log)
  if(waited GREATER deadline_seconds OR log MATCHES "stopped: |cannot|failed")
    # Whatever the cause, the next run starts from a new prefix.
    execute_process(COMMAND "${CMAKE_COMMAND}" -D "PREFIX=${WINEPREFIX}" -D ACTION=discard
      -P "${CMAKE_CURRENT_LIST_DIR}/../conformance/WinePrefix.cmake")
    message(FATAL_ERROR "the bridge host wrote no port within ${waited} s; its log:\n${log}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
endwhile()
file(READ "${port_file}" port)
string(REGEX MATCH "^[0-9]+" port "${port}")
message(STATUS "the bridge host listens on 127.0.0.1:${port}")

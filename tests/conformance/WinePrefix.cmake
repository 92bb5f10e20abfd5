# cmake -D WINE=... -D WINESERVER=... -D PREFIX=... -P WinePrefix.cmake
# Makes the Wine prefix that the Windows runs use, once: later runs find it in
# the build tree and start at once. Headless: no display, no debug channels,
# and no offer to install Mono or Gecko, which nothing here needs.
cmake_minimum_required(VERSION 3.25)
if(EXISTS "${PREFIX}/system.reg")
  message(STATUS "Wine prefix ${PREFIX}: made before, reused")
  return()
endif()
set(wine_env
  --unset=DISPLAY --unset=WAYLAND_DISPLAY
  "WINEPREFIX=${PREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
string(TIMESTAMP started "%s%f")  # microseconds
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${wine_env} "${WINE}" wineboot --init
  COMMAND_ERROR_IS_FATAL ANY
  OUTPUT_QUIET ERROR_VARIABLE wineboot_errors)
# wineboot returns before the server has written the registry out.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${wine_env} "${WINESERVER}" --wait
  COMMAND_ERROR_IS_FATAL ANY)
string(TIMESTAMP finished "%s%f")
if(NOT EXISTS "${PREFIX}/system.reg")
  message(FATAL_ERROR "wineboot made no prefix in ${PREFIX}:\n${wineboot_errors}")
endif()
math(EXPR milliseconds "(${finished} - ${started}) / 1000")
message(STATUS "Wine prefix ${PREFIX}: made in ${milliseconds} ms")

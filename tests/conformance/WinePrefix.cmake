# cmake -D WINE=... -D WINESERVER=... -D PREFIX=... [-D ACTION=make|discard]
#       -P WinePrefix.cmake
# make (the default): makes the Wine prefix that the Windows runs use. A
# prefix is reused only when its marker, written once `wineboot --init` and
# `wineserver --wait` have both finished, names this Wine's version and every
# file the prefix then held is still there with its size; otherwise it is
# removed and made again from nothing. A prefix cut short (an interrupted
# run, a full disk, a file removed by hand) is thus never reused.
# discard: removes the marker, so that the next run makes the prefix again.
# A Windows run that fails calls it: a fault of the prefix that no check here
# sees still lasts one run only.
# Headless: no display, no debug channels, and no offer to install Mono or
# Gecko, which nothing here needs.
cmake_minimum_required(VERSION 3.25)
set(marker "${PREFIX}/ostrel-prefix-complete.txt")

if(ACTION STREQUAL "discard")
  if(EXISTS "${marker}")
    file(REMOVE "${marker}")
    message(STATUS "Wine prefix ${PREFIX}: discarded, the next run makes it again")
  endif()
  return()
elseif(DEFINED ACTION AND NOT ACTION STREQUAL "make")
  message(FATAL_ERROR "ACTION must be make or discard")
endif()

# Wine writes a warning about a missing 32-bit Wine on standard error: only
# standard output names the version.
execute_process(COMMAND "${WINE}" --version
  OUTPUT_VARIABLE wine_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT wine_version MATCHES "^wine-")
  message(FATAL_ERROR "${WINE} --version said \"${wine_version}\", not a Wine version")
endif()

# The files of a finished prefix, one "SIZE PATH" line each ("link PATH" for
# a symbolic link). The registry files are rewritten by every Wine process
# and the temporary directories come and go: of those only presence counts.
function(list_prefix_files out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${PREFIX}"
    "${PREFIX}/drive_c/*" "${PREFIX}/dosdevices/*")
  list(SORT entries)
  set(lines "system.reg" "user.reg" "userdef.reg")
  list(TRANSFORM lines PREPEND "some ")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "[;[]|\n")
      message(FATAL_ERROR "Wine prefix ${PREFIX}: no marker can name ${entry}")
    elseif(IS_SYMLINK "${PREFIX}/${entry}")
      list(APPEND lines "link ${entry}")
    elseif(entry MATCHES "^drive_c/(windows/temp|users/[^/]+/Temp)/")
      continue()
    else()
      file(SIZE "${PREFIX}/${entry}" size)
      list(APPEND lines "${size} ${entry}")
    endif()
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Why the prefix cannot be reused, or "" when it can.
function(check_prefix out)
  if(NOT EXISTS "${marker}")
    if(EXISTS "${PREFIX}")
      set(${out} "no marker of a finished wineboot" PARENT_SCOPE)
    else()
      set(${out} "none yet" PARENT_SCOPE)
    endif()
    return()
  endif()
  file(STRINGS "${marker}" lines)
  list(POP_FRONT lines first)
  if(NOT first STREQUAL "wine: ${wine_version}")
    set(${out} "made by another Wine (${first})" PARENT_SCOPE)
    return()
  endif()
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9]+|link|some) (.+)$")
      set(${out} "its marker is damaged" PARENT_SCOPE)
      return()
    endif()
    set(kind "${CMAKE_MATCH_1}")
    set(path "${PREFIX}/${CMAKE_MATCH_2}")
    if(kind STREQUAL "link")
      if(NOT IS_SYMLINK "${path}")
        set(${out} "${CMAKE_MATCH_2} is gone" PARENT_SCOPE)
        return()
      endif()
    elseif(IS_SYMLINK "${path}" OR NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      set(${out} "${CMAKE_MATCH_2} is gone" PARENT_SCOPE)
      return()
    else()
      file(SIZE "${path}" size)
      if(kind STREQUAL "some" AND size EQUAL 0)
        set(${out} "${CMAKE_MATCH_2} is empty" PARENT_SCOPE)
        return()
      elseif(NOT kind STREQUAL "some" AND NOT size EQUAL kind)
        set(${out} "${CMAKE_MATCH_2} has changed" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

check_prefix(refused)
if(refused STREQUAL "")
  message(STATUS "Wine prefix ${PREFIX}: made before by ${wine_version}, reused")
  return()
endif()

set(wine_env
  --unset=DISPLAY --unset=WAYLAND_DISPLAY
  "WINEPREFIX=${PREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
if(EXISTS "${PREFIX}")
  message(STATUS "Wine prefix ${PREFIX}: ${refused}; made again from nothing")
  file(REMOVE "${marker}")
  # A server still running on the old prefix would write into the new one.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${wine_env} "${WINESERVER}" -k
    OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${wine_env} "${WINESERVER}" --wait
    OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE "${PREFIX}")
endif()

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

# The marker comes last, and whole: written beside, then renamed.
list_prefix_files(lines)
list(PREPEND lines "wine: ${wine_version}")
list(JOIN lines "\n" text)
file(WRITE "${marker}.new" "${text}\n")
file(RENAME "${marker}.new" "${marker}")
math(EXPR milliseconds "(${finished} - ${started}) / 1000")
message(STATUS "Wine prefix ${PREFIX}: made by ${wine_version} in ${milliseconds} ms")

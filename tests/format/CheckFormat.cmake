# cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -DDIRS=a;b -P CheckFormat.cmake
# Fails, naming each file and line, when a C++ source under DIRS differs
# from what clang-format makes of it with the tree's .clang-format.
cmake_minimum_required(VERSION 3.25)
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "No clang-format (Debian: apt-get install clang-format)")
endif()
# Another major version lays out some constructs otherwise.
execute_process(COMMAND "${CLANG_FORMAT}" --version OUTPUT_VARIABLE version)
if(NOT version MATCHES "version 14\\.")
  message(FATAL_ERROR "${CLANG_FORMAT} is not clang-format 14: ${version}")
endif()

# The tracked files, or in a tree without git (an unpacked source archive)
# the files on disk.
set(files "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  set(patterns "")
  foreach(dir IN LISTS DIRS)
    list(APPEND patterns "${dir}/*.cpp" "${dir}/*.h")
  endforeach()
  execute_process(COMMAND "${GIT_EXECUTABLE}" ls-files -- ${patterns}
    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE listed RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
  endif()
  string(REPLACE "\n" ";" files "${listed}")
else()
  foreach(dir IN LISTS DIRS)
    file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${dir}/*.cpp" "${SOURCE_DIR}/${dir}/*.h")
    list(APPEND files ${found})
  endforeach()
endif()
list(FILTER files EXCLUDE REGEX "^$")
if(NOT files)
  message(FATAL_ERROR "No C++ sources under ${DIRS} in ${SOURCE_DIR}")
endif()

execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror --style=file ${files}
  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  # One line per place: FILE:LINE:COLUMN.
  string(REGEX MATCHALL "[^\n]*: error: code should be clang-formatted" places "${errors}")
  list(TRANSFORM places REPLACE ": error: code should be clang-formatted" "")
  list(JOIN places "\n" places)
  message("${places}")
  list(LENGTH files count)
  message(FATAL_ERROR "The places above are not laid out as .clang-format says "
    "(${count} files checked); fix with: clang-format-14 -i FILE...")
endif()

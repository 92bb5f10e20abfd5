# cmake -D RECORD=... -D COMMITTED=... -D WINE=... -P RefreshWindowsRecord.cmake
# Writes the record of the last Wine run (conformance.windows) over the
# committed record COMMITTED, under a comment that says what it is and which
# Wine answered.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "No record of a Wine run at ${RECORD}: conformance.windows did not run")
endif()
execute_process(COMMAND "${WINE}" --version
  OUTPUT_VARIABLE wine_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
file(READ "${RECORD}" record)
file(WRITE "${COMMITTED}"
  "# What Windows answers to the scenarios of scenarios.cpp: the record of\n"
  "# conformance.windows, ostrel.dll under ${wine_version}.\n"
  "# Pipes, handles and error texts appear in forms that stay the same from\n"
  "# run to run (java.h). conformance.compare fails when a Wine run's record\n"
  "# differs from it.\n"
  "# After adding or changing a scenario, refresh it with\n"
  "#     cmake --build --preset default --target refresh_windows_record\n"
  "# and commit it with the scenario. Where Wine is known to answer otherwise\n"
  "# than Windows, expected-differences.txt says what Windows does.\n"
  "${record}")
message(STATUS "${COMMITTED}: refreshed from ${RECORD}; check its diff and commit it")

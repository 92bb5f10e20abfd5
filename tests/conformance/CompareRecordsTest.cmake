# cmake -D SCRIPT=CompareRecords.cmake -D WORK_DIR=... -P CompareRecordsTest.cmake
# The comparison decides what conformance.compare lets through, so its rules
# are checked on small records: case, Windows record, Linux record, list,
# and what the comparison must answer (pass, or a piece of its complaint).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/CheckAnswer.cmake")

set(same "[a]\nmain: f() -> 1\n[b]\nmain: g() -> 0\nmain: GetLastError() -> 6\n")
set(b_differs "[a]\nmain: f() -> 1\n[b]\nmain: g() -> 0\nmain: GetLastError() -> 120\n")
set(b_missing "[a]\nmain: f() -> 1\n")
set(b_longer "${same}main: h() -> 1\n")

# name | windows | linux | expected-differences | answer
set(cases
  "identical|same|same||pass"
  "a difference not listed|same|b_differs||b differs from line 2"
  "a listed difference|same|b_differs|b  layer fault, to fix|pass"
  "listed but the same|same|same|b  a reason|b is listed"
  "listed, in neither record|same|same|c  a reason|c is listed"
  "a scenario one side lacks|same|b_missing||b differs"
  "one side has more lines|same|b_longer||b differs from line 3"
  "a listed line without reason|same|b_differs|b|without its reason"
  "a random rule is no scenario|same|same|random f() -> 1 * -> 2  a reason|pass"
  "nor is a rare one|same|same|random-rare f() -> 1 * -> 2  a reason|pass")

set(number 0)
set(faults "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 windows)
  list(GET fields 2 linux)
  list(GET fields 3 listed)
  list(GET fields 4 answer)
  math(EXPR number "${number} + 1")
  set(dir "${WORK_DIR}/${number}")
  file(WRITE "${dir}/windows.record" "${${windows}}")
  file(WRITE "${dir}/linux.record" "${${linux}}")
  file(WRITE "${dir}/expected.txt" "# a comment\n\n${listed}\n")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -D "WINDOWS_RECORD=${dir}/windows.record"
      -D "LINUX_RECORD=${dir}/linux.record" -D "EXPECTED=${dir}/expected.txt" -P "${SCRIPT}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # undo message()'s wrapping
  check_answer("${name}" "${status}" "${output}" "${answer}" faults)
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()

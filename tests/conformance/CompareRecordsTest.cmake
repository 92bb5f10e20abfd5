# cmake -D SCRIPT=CompareRecords.cmake -D WORK_DIR=... -P CompareRecordsTest.cmake
# The comparison decides what conformance.compare lets through, so its rules
# are checked on small records: case, Windows record, Linux record, list,
# committed Windows record (given a comment, as the real one has), and what
# the comparison must answer (pass, or a piece of its complaint).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/CheckAnswer.cmake")

set(same "[a]\nmain: f() -> 1\n[b]\nmain: g() -> 0\nmain: GetLastError() -> 6\n")
set(b_differs "[a]\nmain: f() -> 1\n[b]\nmain: g() -> 0\nmain: GetLastError() -> 120\n")
set(b_missing "[a]\nmain: f() -> 1\n")
set(b_longer "${same}main: h() -> 1\n")
set(b_first "[b]\nmain: g() -> 0\nmain: GetLastError() -> 6\n[a]\nmain: f() -> 1\n")
string(REPLACE "\n" "\r\n" same_crlf "${same}")
set(refresh "refresh the committed record with refresh-it then check its diff")

# name | windows | linux | expected-differences | committed | answer
set(cases
  "identical|same|same||same|pass"
  "a difference not listed|same|b_differs||same|b differs from line 2"
  "a listed difference|same|b_differs|b  layer fault, to fix|same|pass"
  "listed but the same|same|same|b  a reason|same|b is listed"
  "listed, in neither record|same|same|c  a reason|same|c is listed"
  "a scenario one side lacks|same|b_missing||same|b differs"
  "one side has more lines|same|b_longer||same|b differs from line 3"
  "a listed line without reason|same|b_differs|b|same|without its reason"
  "a random rule is no scenario|same|same|random f() -> 1 * -> 2  a reason|same|pass"
  "nor is a rare one|same|same|random-rare f() -> 1 * -> 2  a reason|same|pass"
  "the committed record checked out with CRLF|same|same||same_crlf|pass"
  "a scenario new to the committed record|same|same||b_missing|b is new"
  "a scenario the Wine run lacks|b_missing|b_missing||same|b is gone"
  "Wine answers otherwise than committed|b_differs|b_differs||same|b differs from line 2: committed: main: GetLastError() -> 6 Wine run: main: GetLastError() -> 120"
  "the complaint says how to refresh|b_differs|b_differs||same|${refresh}"
  "the same scenarios in another order|same|same||b_first|in another order")

set(number 0)
set(faults "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 windows)
  list(GET fields 2 linux)
  list(GET fields 3 listed)
  list(GET fields 4 committed)
  list(GET fields 5 answer)
  math(EXPR number "${number} + 1")
  set(dir "${WORK_DIR}/${number}")
  file(WRITE "${dir}/windows.record" "${${windows}}")
  file(WRITE "${dir}/linux.record" "${${linux}}")
  file(WRITE "${dir}/expected.txt" "# a comment\n\n${listed}\n")
  file(WRITE "${dir}/committed.record" "# What Windows answers\n# refreshed by refresh-it\n"
    "${${committed}}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -D "WINDOWS_RECORD=${dir}/windows.record"
      -D "LINUX_RECORD=${dir}/linux.record" -D "EXPECTED=${dir}/expected.txt"
      -D "COMMITTED_WINDOWS_RECORD=${dir}/committed.record" -D REFRESH_COMMAND=refresh-it
      -P "${SCRIPT}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # undo message()'s wrapping
  check_answer("${name}" "${status}" "${output}" "${answer}" faults)
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()

# cmake -D COMPARE=ostrel_compare_random -D WORK_DIR=... -P CompareRandomTest.cmake
# The random sequences' comparison on small records: case, Windows record,
# Linux record, rules, options, and what it must answer (pass, or a piece of
# its complaint).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/CheckAnswer.cmake")

set(base "[random 1]\ncall: f(h1) -> 1\ncall: g(0) -> -1 error 6\n[random 2]\ncall: f(h1) -> 1\n")
set(parts "[random 1]\ncall: f(h1) -> 1\ncall: g(0) -> -1 error 87\n[random 2]\ncall: f(h1) -> 1\n")
set(shorter "[random 1]\ncall: f(h1) -> 1\n[random 2]\ncall: f(h1) -> 1\n")
set(printed "${base}[print.stdout]\nstdout: Native: [2.1] x\n")
set(printed_other "${base}[print.stdout]\nstdout: Native: [2.1] y\n")

# name ~ windows ~ linux ~ rules ~ option ~ answer
set(cases
  "identical~base~base~~~pass"
  "a divergence not listed~base~parts~~~random 1, line 2"
  "the divergence as rules see it~base~parts~~~g(0) -> -1 error 6 | -1 error 87"
  "a listed divergence~base~parts~random g(0) -> * error 6 | * error 87  a reason~~pass"
  "? is one character~base~parts~random g(?) -> -1 error 6 | -1 error 8?  a reason~~pass"
  "a pattern beyond the line~base~parts~random g(0) -> * error 87 too  a reason~~random 1, line 2"
  "# is a number~base~parts~random g(#) -> # error # | # error #  a reason~~pass"
  "# is no other text~base~parts~random #(0) -> *  a reason~~random 1, line 2"
  "a rule for another call~base~parts~random f(*) -> *  a reason~~random 1, line 2"
  "one side ends first~base~shorter~~~(end)"
  "a rule that matched nothing~base~base~random x() -> *  a reason~~pass"
  "a stale rule, every rule used~base~base~random x() -> *  a reason~--every-rule-used~no sequence parts there"
  "standard output, by seed~printed~printed_other~~~random 2, line 2"
  "a rule without its reason~base~parts~random g(0)~~without its reason"
  "after an earlier line~base~parts~random g(0) -> *  after f(h?) -> 1  a reason~~pass"
  "after a line not there~base~parts~random g(0) -> *  after x() -> 1  a reason~~random 1, line 2"
  "a rare rule need not match~base~base~random-rare x() -> *  a reason~--every-rule-used~pass")

set(number 0)
set(faults "")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^~]*)~([^~]*)~([^~]*)~([^~]*)~([^~]*)~(.*)$" matched "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(windows "${CMAKE_MATCH_2}")
  set(linux "${CMAKE_MATCH_3}")
  set(rules "${CMAKE_MATCH_4}")
  set(option "${CMAKE_MATCH_5}")
  set(answer "${CMAKE_MATCH_6}")
  math(EXPR number "${number} + 1")
  set(dir "${WORK_DIR}/${number}")
  file(WRITE "${dir}/windows.record" "${${windows}}")
  file(WRITE "${dir}/linux.record" "${${linux}}")
  file(WRITE "${dir}/expected.txt" "# a comment\nscenario.name  a scenario's entry\n${rules}\n")
  execute_process(
    COMMAND "${COMPARE}" "${dir}/windows.record" "${dir}/linux.record" "${dir}/expected.txt"
      ${option}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  check_answer("${name}" "${status}" "${output}" "${answer}" faults)
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()

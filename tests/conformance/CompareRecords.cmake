# cmake -D LINUX_RECORD=... -D WINDOWS_RECORD=... -D EXPECTED=...
#       [-D COMMITTED_WINDOWS_RECORD=... -D REFRESH_COMMAND=...] -P CompareRecords.cmake
# Compares the two records scenario by scenario. Every scenario must read the
# same in both, except those that EXPECTED lists, one a line: the scenario's
# name, then why it differs. A listed scenario that no longer differs fails
# too, so that the list stays true. Lines "random ..." and "random-rare ..."
# are the random sequences' rules (see compare_random.cpp), not read here.
# With COMMITTED_WINDOWS_RECORD, the Windows record must also equal that one,
# the committed answers of Windows, line for line but for its opening
# comment; the complaint names REFRESH_COMMAND, which rewrites it.
cmake_minimum_required(VERSION 3.25)

# Reads a record into the variables <prefix>_scenarios (the names in order)
# and <prefix>_<name> (the lines of each, newline-separated). Lines starting
# with "#" before the first scenario are a comment.
function(read_record file prefix)
  file(STRINGS "${file}" lines ENCODING UTF-8)
  set(names "")
  set(name "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[(.+)\\]$")
      set(name "${CMAKE_MATCH_1}")
      list(APPEND names "${name}")
      set(${prefix}_${name} "" PARENT_SCOPE)
      set(body_${name} "")
    elseif(name STREQUAL "" AND line MATCHES "^#")
      continue()
    elseif(name STREQUAL "")
      message(FATAL_ERROR "${file}: a line before the first scenario: ${line}")
    else()
      string(APPEND body_${name} "${line}\n")
      set(${prefix}_${name} "${body_${name}}" PARENT_SCOPE)
    endif()
  endforeach()
  set(${prefix}_scenarios "${names}" PARENT_SCOPE)
endfunction()

# The first line at which two sections part: "line N:", then the line of each,
# after its label.
function(first_difference a a_label b b_label out)
  set(number 1)
  while(TRUE)
    string(FIND "${a}" "\n" a_end)
    string(FIND "${b}" "\n" b_end)
    string(SUBSTRING "${a}" 0 ${a_end} a_line)
    string(SUBSTRING "${b}" 0 ${b_end} b_line)
    if(NOT a_line STREQUAL b_line OR a_end EQUAL -1 OR b_end EQUAL -1)
      break()
    endif()
    math(EXPR a_next "${a_end} + 1")
    math(EXPR b_next "${b_end} + 1")
    string(SUBSTRING "${a}" ${a_next} -1 a)
    string(SUBSTRING "${b}" ${b_next} -1 b)
    math(EXPR number "${number} + 1")
  endwhile()
  if(a_end EQUAL -1)
    set(a_line "(end)")
  endif()
  if(b_end EQUAL -1)
    set(b_line "(end)")
  endif()
  set(${out} "line ${number}:\n    ${a_label} ${a_line}\n    ${b_label} ${b_line}" PARENT_SCOPE)
endfunction()

function(indented text out)
  string(REGEX REPLACE "([^\n]*)\n" "    \\1\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_record("${LINUX_RECORD}" linux)
read_record("${WINDOWS_RECORD}" windows)

file(STRINGS "${EXPECTED}" expected_lines)
set(expected "")
foreach(line IN LISTS expected_lines)
  if(line MATCHES "^[ \t]*(#|$)" OR line MATCHES "^random(-rare)?[ \t]")
    continue()  # random rules are compare_random's
  endif()
  if(NOT line MATCHES "^([^ \t]+)[ \t]+(.+)$")
    message(FATAL_ERROR "${EXPECTED}: a scenario without its reason: ${line}")
  endif()
  list(APPEND expected "${CMAKE_MATCH_1}")
  set(reason_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

set(all ${windows_scenarios} ${linux_scenarios})
list(REMOVE_DUPLICATES all)
set(faults "")
set(listed_and_seen "")
foreach(name IN LISTS all)
  set(differs FALSE)
  if(NOT DEFINED linux_${name} OR NOT DEFINED windows_${name}
     OR NOT linux_${name} STREQUAL windows_${name})
    set(differs TRUE)
  endif()
  list(FIND expected "${name}" listed)
  if(differs AND listed EQUAL -1)
    set(linux_lines "(no such scenario)\n")
    set(windows_lines "(no such scenario)\n")
    if(DEFINED linux_${name})
      indented("${linux_${name}}" linux_lines)
    endif()
    if(DEFINED windows_${name})
      indented("${windows_${name}}" windows_lines)
    endif()
    first_difference("${windows_${name}}" "Windows:" "${linux_${name}}" "Linux:  " parting)
    string(APPEND faults "${name} differs from ${parting}\n"
      "  Windows (Wine), all of it:\n${windows_lines}  Linux, all of it:\n${linux_lines}")
  elseif(NOT differs AND NOT listed EQUAL -1)
    string(APPEND faults "${name} is listed in ${EXPECTED} but reads the same on both: remove it.\n")
  elseif(differs)
    message(STATUS "${name}: differs as expected: ${reason_${name}}")
  endif()
endforeach()
foreach(name IN LISTS expected)
  list(FIND all "${name}" found)
  if(found EQUAL -1)
    string(APPEND faults "${name} is listed in ${EXPECTED} but neither record has it.\n")
  endif()
endforeach()

# The Windows record against the committed one: equal but for the comment
# that opens the committed file, and for line ends that a checkout may have
# changed. Where they differ, the first scenario that does is named.
if(DEFINED COMMITTED_WINDOWS_RECORD)
  file(READ "${WINDOWS_RECORD}" wine_text)
  file(READ "${COMMITTED_WINDOWS_RECORD}" committed_text)
  string(REPLACE "\r\n" "\n" committed_text "${committed_text}")
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" committed_text "${committed_text}")
  if(NOT wine_text STREQUAL committed_text)
    read_record("${COMMITTED_WINDOWS_RECORD}" committed)
    set(where "")
    set(both ${committed_scenarios} ${windows_scenarios})
    list(REMOVE_DUPLICATES both)
    foreach(name IN LISTS both)
      if(NOT DEFINED committed_${name})
        set(where "${name} is new: the committed record lacks it")
      elseif(NOT DEFINED windows_${name})
        set(where "${name} is gone: the Wine run has it no more")
      elseif(NOT committed_${name} STREQUAL windows_${name})
        first_difference("${committed_${name}}" "committed:" "${windows_${name}}" "Wine run: "
          parting)
        set(where "${name} differs from ${parting}")
      endif()
      if(where)
        break()
      endif()
    endforeach()
    if(NOT where)
      set(where "the same scenarios read the same, in another order or with other bytes")
    endif()
    string(APPEND faults
      "The Wine run's record ${WINDOWS_RECORD} differs from the committed record of what "
      "Windows answers, ${COMMITTED_WINDOWS_RECORD}:\n  ${where}\n"
      "When the change is meant (a scenario added or changed), refresh the committed record "
      "with\n    ${REFRESH_COMMAND}\nthen check its diff and commit it with the scenario.\n")
  endif()
endif()

if(faults)
  message(FATAL_ERROR "${faults}")
endif()
list(LENGTH all count)
message(STATUS "${count} scenarios compared")

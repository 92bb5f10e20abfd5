# check_answer(NAME STATUS OUTPUT ANSWER FAULTS): how the checks of the
# comparisons judge one run: ANSWER is "pass", or a piece of the complaint the
# run must fail with. What is wrong is appended to the variable FAULTS.
function(check_answer name status output answer faults_variable)
  set(fault "")
  if(answer STREQUAL "pass")
    if(NOT status EQUAL 0)
      set(fault "${name}: should pass, failed:\n${output}\n")
    endif()
  elseif(status EQUAL 0)
    set(fault "${name}: should fail with \"${answer}\", passed\n")
  else()
    string(FIND "${output}" "${answer}" found)
    if(found EQUAL -1)
      set(fault "${name}: should fail with \"${answer}\", said:\n${output}\n")
    endif()
  endif()
  set(${faults_variable} "${${faults_variable}}${fault}" PARENT_SCOPE)
endfunction()

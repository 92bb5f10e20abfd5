# cmake -D LIBRARY=... -D NM=... -D EXPECTED="LIST;LIST" -P CheckExports.cmake
# Compares the defined dynamic symbols of LIBRARY with the list files in
# EXPECTED, one per class of native methods (CheckExportLists.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/CheckExportLists.cmake")
execute_process(COMMAND "${NM}" --dynamic --defined-only --format=posix "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  list(APPEND exported "${name}")
endforeach()
list(SORT exported)
set(faults "")
ostrel_check_export_lists("${exported}" "${EXPECTED}" faults)
if(faults)
  list(JOIN faults "\n  " report)
  message(FATAL_ERROR "${LIBRARY}:\n  ${report}")
endif()
message(STATUS "exports: ${exported}")

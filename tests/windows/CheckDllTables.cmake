# cmake -D DLL=... -D OBJDUMP=... -D EXPORTS=... -P CheckDllTables.cmake
# ostrel.dll stands alone on a user's machine: a 64-bit PE that imports from
# KERNEL32.dll and the C runtime only, and exports exactly the names listed in
# EXPORTS, undecorated (so no JNI_OnLoad or JNI_OnUnload either).
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}"
  OUTPUT_VARIABLE tables RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()
string(REPLACE "\n" ";" lines "${tables}")

set(faults "")
if(NOT tables MATCHES "file format pei-x86-64")
  list(APPEND faults "not a 64-bit x86 PE image")
endif()

# Imports: one "DLL Name:" line per imported library.
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" dll_lower)
  if(NOT dll_lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    list(APPEND faults "imports ${dll}")
  endif()
endforeach()
if(NOT imports MATCHES "KERNEL32.dll")
  list(APPEND faults "does not import KERNEL32.dll: is this ostrel.dll?")
endif()

# Exports: the name pointer table, one "[ n] name" line per exported name.
set(exported "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
endforeach()
list(SORT exported)
file(STRINGS "${EXPORTS}" expected)
list(SORT expected)
if(NOT exported STREQUAL expected)
  list(JOIN exported "\n    " got)
  list(APPEND faults "exports\n    ${got}\n  where exactly the names in ${EXPORTS} are expected")
endif()

if(faults)
  list(JOIN faults "\n  " report)
  message(FATAL_ERROR "${DLL}:\n  ${report}")
endif()
list(JOIN imports ", " imported)
message(STATUS "${DLL}: imports ${imported}; exports exactly the names of ${EXPORTS}")

# cmake -D DLL=... -D OBJDUMP=... -D EXPORTS="LIST;LIST" -D IMPORTS="LIST;LIST"
#   -P CheckDllTables.cmake
# ostrel.dll stands alone on a user's machine: a 64-bit PE that imports from
# KERNEL32.dll and the C runtime only, takes from KERNEL32.dll every call named
# in the IMPORTS lists (one per source file of native methods), and exports
# exactly the names of the EXPORTS lists, one per class, each set apart
# (tests/abi/CheckExportLists.cmake), undecorated (so no JNI_OnLoad or
# JNI_OnUnload either).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../abi/CheckExportLists.cmake")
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

# The calls taken from KERNEL32.dll: the "Hint/Ord Member-Name" lines after its
# "DLL Name:" line, up to the next library's.
set(kernel32_calls "")
set(in_kernel32 FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll_lower)
    if(dll_lower STREQUAL "kernel32.dll")
      set(in_kernel32 TRUE)
    else()
      set(in_kernel32 FALSE)
    endif()
  elseif(in_kernel32 AND line MATCHES "^[ \t]*[0-9a-f]+[ \t]+[0-9]+[ \t]+([A-Za-z0-9_]+)")
    list(APPEND kernel32_calls "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(imports_file IN LISTS IMPORTS)
  file(STRINGS "${imports_file}" wanted)
  foreach(call IN LISTS wanted)
    if(NOT call IN_LIST kernel32_calls)
      list(APPEND faults "does not import ${call} from KERNEL32.dll (${imports_file})")
    endif()
  endforeach()
endforeach()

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
ostrel_check_export_lists("${exported}" "${EXPORTS}" faults)

if(faults)
  list(JOIN faults "\n  " report)
  message(FATAL_ERROR "${DLL}:\n  ${report}")
endif()
list(JOIN imports ", " imported)
message(STATUS "${DLL}: imports ${imported}, with every call listed; exports exactly the names listed")

# cmake -D JAR=ostrel-VERSION.jar -D WORK_DIR=dir -P CheckNatives.cmake
# Fails unless the jar holds libostrel.so for linux-x86_64 as an ELF x86-64
# shared object and ostrel.dll for windows-x86_64 as a PE x86-64 DLL, each
# with the SHA-256 that the jar's index gives it.
get_filename_component(WORK_DIR "${WORK_DIR}" ABSOLUTE)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${JAR}" WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot unpack ${JAR}")
endif()
set(native "${WORK_DIR}/ostrel/native")
set(faults "")

# hex_at(FILE OFFSET LENGTH OUT): LENGTH bytes at OFFSET, in hex.
function(hex_at file offset length out)
  file(READ "${file}" bytes OFFSET ${offset} LIMIT ${length} HEX)
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

set(elf "${native}/linux-x86_64/libostrel.so")
if(NOT EXISTS "${elf}")
  list(APPEND faults "no linux-x86_64/libostrel.so")
else()
  hex_at("${elf}" 0 6 ident)        # magic, ELFCLASS64, ELFDATA2LSB
  hex_at("${elf}" 16 4 type_machine) # e_type ET_DYN, e_machine EM_X86_64
  if(NOT ident STREQUAL "7f454c460201" OR NOT type_machine STREQUAL "03003e00")
    list(APPEND faults "linux-x86_64/libostrel.so is no ELF x86-64 shared object (ident ${ident}, type and machine ${type_machine})")
  endif()
endif()

set(pe "${native}/windows-x86_64/ostrel.dll")
if(NOT EXISTS "${pe}")
  list(APPEND faults "no windows-x86_64/ostrel.dll")
else()
  hex_at("${pe}" 0 2 mz)
  set(signature_machine "")
  set(is_dll 0)
  if(mz STREQUAL "4d5a")
    hex_at("${pe}" 60 4 lfanew)         # e_lfanew, little-endian
    string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" lfanew "${lfanew}")
    math(EXPR header "0x${lfanew}")
    hex_at("${pe}" ${header} 24 file_header) # "PE\0\0", then IMAGE_FILE_HEADER
    string(SUBSTRING "${file_header}" 0 12 signature_machine) # signature, Machine AMD64
    string(SUBSTRING "${file_header}" 46 2 flags_high)        # Characteristics, high byte
    math(EXPR is_dll "0x${flags_high} & 0x20")                # IMAGE_FILE_DLL is 0x2000
  endif()
  if(NOT signature_machine STREQUAL "504500006486" OR NOT is_dll)
    list(APPEND faults "windows-x86_64/ostrel.dll is no PE x86-64 DLL (starts ${mz}, PE header ${signature_machine})")
  endif()
endif()

# The index: version=..., then RESOURCE=SHA256 for each native, and no other.
if(NOT EXISTS "${native}/index")
  list(APPEND faults "no ostrel/native/index")
else()
  file(STRINGS "${native}/index" entries REGEX "^[^#].*/.*=")
  file(GLOB carried RELATIVE "${native}" "${native}/*/*")
  list(LENGTH entries indexed)
  list(LENGTH carried present)
  if(NOT indexed EQUAL present)
    list(APPEND faults "the index lists ${indexed} natives, the jar holds ${present}")
  endif()
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(resource "${CMAKE_MATCH_1}")
    set(expected "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${native}/${resource}")
      list(APPEND faults "the index lists ${resource}, which the jar lacks")
      continue()
    endif()
    file(SHA256 "${native}/${resource}" actual)
    if(NOT actual STREQUAL expected)
      list(APPEND faults "${resource} has SHA-256 ${actual}, the index says ${expected}")
    endif()
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "${JAR}:\n  ${faults}")
endif()
message(STATUS "${JAR} holds an ELF x86-64 libostrel.so and a PE x86-64 ostrel.dll, as indexed")

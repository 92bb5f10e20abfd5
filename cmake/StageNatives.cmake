# cmake -D STAGE=dir -D VERSION=x.y.z -D "NATIVES=RESOURCE|FILE|OBJCOPY;..." [-D MISSING=text]
#       -P StageNatives.cmake
# Copies each FILE to STAGE/ostrel/native/RESOURCE, without its debug
# information when an OBJCOPY for its format is given, and writes
# STAGE/ostrel/native/index: the jar's version and each resource's SHA-256, as
# Java properties, which pipe.Pipe's loader reads.
file(REMOVE_RECURSE "${STAGE}")
set(index "# The natives of ostrel ${VERSION} and their SHA-256\nversion=${VERSION}\n")
set(carried "")
foreach(pair IN LISTS NATIVES)
  if(NOT pair MATCHES "^([^|]+)\\|([^|]+)\\|(.*)$")
    message(FATAL_ERROR "Not RESOURCE|FILE|OBJCOPY: ${pair}")
  endif()
  set(resource "${CMAKE_MATCH_1}")
  set(source "${CMAKE_MATCH_2}")
  set(objcopy "${CMAKE_MATCH_3}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "${source} is missing: it was to be the jar's ${resource}")
  endif()
  get_filename_component(folder "${STAGE}/ostrel/native/${resource}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  set(staged "${STAGE}/ostrel/native/${resource}")
  if(objcopy)
    # Symbols stay, so a native stack still names its functions.
    execute_process(COMMAND "${objcopy}" --strip-debug "${source}" "${staged}" COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(COPY_FILE "${source}" "${staged}")
  endif()
  file(SHA256 "${staged}" hash)
  string(APPEND index "${resource}=${hash}\n")
  list(APPEND carried "${resource}")
endforeach()
file(WRITE "${STAGE}/ostrel/native/index" "${index}")
list(JOIN carried ", " carried)
message(STATUS "The jar carries ${carried}")
if(MISSING)
  message(STATUS "The jar does not carry ${MISSING}")
endif()

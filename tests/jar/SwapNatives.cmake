# cmake -D JAR=ostrel-VERSION.jar -D OUTPUT=swapped.jar -D WORK_DIR=dir -P SwapNatives.cmake
# A copy of the jar with its two natives in each other's place, their index
# left as it was: what jar.natives_catch feeds the check.
get_filename_component(WORK_DIR "${WORK_DIR}" ABSOLUTE)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${JAR}" WORKING_DIRECTORY "${WORK_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
set(native "${WORK_DIR}/ostrel/native")
file(RENAME "${native}/linux-x86_64/libostrel.so" "${WORK_DIR}/so")
file(RENAME "${native}/windows-x86_64/ostrel.dll" "${native}/linux-x86_64/libostrel.so")
file(RENAME "${WORK_DIR}/so" "${native}/windows-x86_64/ostrel.dll")
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUTPUT}" --format=zip META-INF ostrel pipe module-info.class
  WORKING_DIRECTORY "${WORK_DIR}" COMMAND_ERROR_IS_FATAL ANY)

# ostrel.dll cross-built with mingw-w64 in ${CMAKE_BINARY_DIR}/mingw, for the
# jar and for the Windows tests. Sets OSTREL_WINDOWS_DLL_FILE to the DLL, or to
# nothing when the cross build is off or mingw-w64 is missing. With BUILD_TESTING the Windows tree also
# builds its conformance runner and the faulty DLL of tests/windows.
option(OSTREL_WINDOWS_DLL "Cross-build ostrel.dll with mingw-w64, for the jar and the Windows tests" ON)
set(OSTREL_WINDOWS_DLL_FILE "")
if(NOT OSTREL_WINDOWS_DLL)
  message(STATUS "OSTREL_WINDOWS_DLL is OFF: ostrel.dll is not cross-built")
  return()
endif()

find_program(OSTREL_MINGW_CXX x86_64-w64-mingw32-g++)
find_program(OSTREL_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
find_program(OSTREL_MINGW_OBJCOPY x86_64-w64-mingw32-objcopy)
if(NOT OSTREL_MINGW_CXX OR NOT OSTREL_MINGW_OBJDUMP OR NOT OSTREL_MINGW_OBJCOPY)
  # The jar still builds, with the natives built here; the Windows tests, if
  # on, say what they lack.
  message(WARNING "No mingw-w64 (Debian: apt-get install g++-mingw-w64-x86-64): ostrel.dll is "
    "not cross-built and the jar will not carry it.")
  return()
endif()

set(OSTREL_WINDOWS_BINARY_DIR "${CMAKE_BINARY_DIR}/mingw")
set(OSTREL_WINDOWS_DLL_FILE "${OSTREL_WINDOWS_BINARY_DIR}/ostrel.dll")
include(ExternalProject)
ExternalProject_Add(ostrel_windows
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${OSTREL_WINDOWS_BINARY_DIR}"
  PREFIX "${CMAKE_BINARY_DIR}/mingw-steps"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DOSTREL_BUILD_JAVA=OFF
    "-DBUILD_TESTING=${BUILD_TESTING}"
    "-DJAVA_HOME=${JAVA_HOME}"
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS
    "${OSTREL_WINDOWS_DLL_FILE}"
    "${OSTREL_WINDOWS_BINARY_DIR}/ostrel_conformance.exe"
    "${OSTREL_WINDOWS_BINARY_DIR}/ostrel_bridge_host.exe"
    "${OSTREL_WINDOWS_BINARY_DIR}/tests/windows/ostrel_faulty.dll")

# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#   cmake --preset mingw
# or: cmake -S . -B build/mingw -D CMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTREL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTREL_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${OSTREL_MINGW_TRIPLET}-windres)

# Headers and libraries come from the target's sysroot only; programs (javac,
# objdump, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

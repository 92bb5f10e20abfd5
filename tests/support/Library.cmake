# ostrel_exports: the twelve exports of a built library found by name, as the
# JVM finds them (library.h). The conformance runner, tests/bridge's host and
# the benchmark's jni_bench load the library with it; the benchmark's build
# has no tests, so it includes this file on its own.
include_guard(GLOBAL)
add_library(ostrel_exports STATIC "${CMAKE_CURRENT_LIST_DIR}/library.cpp")
target_include_directories(ostrel_exports PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(ostrel_exports PUBLIC ostrel::jni PRIVATE ${CMAKE_DL_LIBS})
ostrel_set_warnings(ostrel_exports)

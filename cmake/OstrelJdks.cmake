# The installed JDKs that the JVM tests and the benchmarks run on: the JDK that
# CMake found (Java_JAVA_EXECUTABLE), then each JDK beside it whose feature
# release is the same or newer, once per feature release.
#
# ostrel_jdk_feature(HOME OUT): HOME's feature release (17, 25...) from its
#   release file, or "" when HOME is no JDK.
# ostrel_find_jdks(): the global properties OSTREL_JDK_HOMES and
#   OSTREL_JDK_FEATURES, in step; found once per configuration.
include_guard(GLOBAL)

function(ostrel_jdk_feature home out)
  set(feature "")
  if(EXISTS "${home}/release" AND EXISTS "${home}/bin/java")
    file(STRINGS "${home}/release" version_line REGEX "^JAVA_VERSION=")
    if(version_line MATCHES "^JAVA_VERSION=\"(1\\.)?([0-9]+)")
      set(feature "${CMAKE_MATCH_2}")
    endif()
  endif()
  set(${out} "${feature}" PARENT_SCOPE)
endfunction()

function(ostrel_find_jdks)
  get_property(found GLOBAL PROPERTY OSTREL_JDKS_FOUND)
  if(found)
    return()
  endif()
  set_property(GLOBAL PROPERTY OSTREL_JDKS_FOUND TRUE)
  get_filename_component(java_real "${Java_JAVA_EXECUTABLE}" REALPATH)
  get_filename_component(java_home "${java_real}" DIRECTORY)
  get_filename_component(java_home "${java_home}" DIRECTORY)
  get_filename_component(jdk_dir "${java_home}" DIRECTORY)
  file(GLOB candidates LIST_DIRECTORIES true "${jdk_dir}/*")
  ostrel_jdk_feature("${java_home}" base_feature)
  if(NOT base_feature)
    message(FATAL_ERROR "No JDK release file in ${java_home}")
  endif()
  set(features "")
  set(seen_homes "")
  foreach(home IN LISTS java_home candidates)
    get_filename_component(home "${home}" REALPATH)
    if(home IN_LIST seen_homes)
      continue()
    endif()
    list(APPEND seen_homes "${home}")
    ostrel_jdk_feature("${home}" feature)
    if(NOT feature OR feature LESS base_feature OR feature IN_LIST features)
      continue()
    endif()
    list(APPEND features "${feature}")
    set_property(GLOBAL APPEND PROPERTY OSTREL_JDK_HOMES "${home}")
    set_property(GLOBAL APPEND PROPERTY OSTREL_JDK_FEATURES "${feature}")
  endforeach()
endfunction()

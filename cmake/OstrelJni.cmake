# ostrel::jni: the include directories of jni.h for the platform being built.
# A native build takes them from find_package(JNI). A cross build for Windows
# takes jni.h from the build machine's JDK, whose jni_md.h is for the build
# machine, and puts cmake/windows first for a jni_md.h of the Windows target,
# unless that JDK is a Windows one with its own.
add_library(ostrel_jni INTERFACE)
add_library(ostrel::jni ALIAS ostrel_jni)

# Without JAVA_HOME, look for the JDK that the javac on the PATH belongs to.
if(NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  find_program(OSTREL_JAVAC javac REQUIRED)
  file(REAL_PATH "${OSTREL_JAVAC}" javac_path)
  cmake_path(GET javac_path PARENT_PATH javac_bin)
  cmake_path(GET javac_bin PARENT_PATH JAVA_HOME)
elseif(NOT DEFINED JAVA_HOME)
  file(TO_CMAKE_PATH "$ENV{JAVA_HOME}" JAVA_HOME)
endif()

if(CMAKE_CROSSCOMPILING AND WIN32)
  find_path(OSTREL_JNI_H jni.h
    HINTS "${JAVA_HOME}/include"
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  if(EXISTS "${OSTREL_JNI_H}/win32/jni_md.h")
    set(ostrel_jni_md_dir "${OSTREL_JNI_H}/win32")
  else()
    set(ostrel_jni_md_dir "${CMAKE_CURRENT_LIST_DIR}/windows")
  endif()
  target_include_directories(ostrel_jni INTERFACE "${ostrel_jni_md_dir}" "${OSTREL_JNI_H}")
  message(STATUS "jni.h: ${OSTREL_JNI_H}, jni_md.h: ${ostrel_jni_md_dir}")
else()
  find_package(JNI REQUIRED)
  target_include_directories(ostrel_jni INTERFACE ${JNI_INCLUDE_DIRS})
endif()

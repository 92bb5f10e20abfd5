# The Debian packages each command needs; sourced by the scripts beside it.
# shellcheck disable=SC2034
BUILD_PACKAGES=(cmake make g++ openjdk-17-jdk-headless)
# procps: kill, with which a JVM test stops and resumes a peer JVM.
# clang-format: clang-format 14, which format.check runs over the C++ sources.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev googletest junit5 g++-mingw-w64-x86-64 wine wine64 procps clang-format)
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libjna-java libjna-jni gnuplot-nox g++-mingw-w64-x86-64 wine64)

#!/bin/sh
# Builds and runs every benchmark, prints the tables, and writes
# bench/RESULTS.md and bench/throughput.png.
#
#   bench/run.sh            the full run (about 10 minutes on 15 cores)
#   bench/run.sh --quick    a smoke run: every peer once, briefly; exits
#                           non-zero when any peer fails to run; its report
#                           goes to build/bench/results, not bench/
# Options: --forks N (default 3), --jdk DIR (the JDK of every Java peer),
#          --no-wine, --device (growth on /dev/zero rather than a named pipe),
#          --only percall,throughput,latency,scale,growth,readsize,connect,wine,
#          loader (a subset)
# Builds in build/bench and, for Wine, build/bench-mingw.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
command="bench/run.sh${*:+ $*}"
quick=false forks=3 jdk= wine=yes target=pipe only=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=true ;;
    --forks) forks=$2; shift ;;
    --jdk) jdk=$2; shift ;;
    --no-wine) wine=no ;;
    --device) target=device ;;
    --only) only=$2; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--forks N] [--jdk DIR] [--no-wine] [--device] [--only LIST]" >&2; exit 2 ;;
  esac
  shift
done

# The Debian packages the peers and the plot need (bash: the list is an array).
bash -c 'source scripts/packages.sh && scripts/ensure-packages.sh "${BENCH_PACKAGES[@]}"'

# The JDK of the driver and of the jar: the javac on the PATH.
javac_path=$(readlink -f "$(command -v javac)")
host_jdk=$(dirname "$(dirname "$javac_path")")

build=build/bench
echo "== building in $build"
cmake -S . -B "$build" -D CMAKE_BUILD_TYPE=RelWithDebInfo -D BUILD_TESTING=OFF \
  -D OSTREL_WINDOWS_DLL=OFF -D OSTREL_BUILD_BENCH=ON -D "OSTREL_BENCH_FFM_JDK:STRING=${jdk:-auto}" > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" > "$build.build.log" 2>&1 || { tail -40 "$build.build.log"; exit 1; }
# A JDK with the final FFM API (22 or later; the build chose it, or found --jdk
# too old) builds the FFM peer, and then runs every Java peer, so that all of
# them share one VM.
ffm_jdk=$(cat "$build/bench/ffm-jdk.txt")
run_jdk=${jdk:-${ffm_jdk:-$host_jdk}}

wine_bin= wine_prefix= wine_exe=
if [ "$wine" = yes ]; then
  wine_exe=$(command -v wine || true)
  wineserver=$(command -v wineserver || ls /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver 2>/dev/null | head -1 || true)
  if [ -z "$wine_exe" ] || [ -z "$wineserver" ] || ! command -v x86_64-w64-mingw32-g++ > /dev/null; then
    echo "No Wine or no mingw-w64: the Wine run is left out (apt-get install wine64 g++-mingw-w64-x86-64)" >&2
    wine=no
  fi
fi
if [ "$wine" = yes ]; then
  mingw=build/bench-mingw
  echo "== cross-building ostrel.dll and the Windows peers in $mingw"
  cmake -S . -B "$mingw" -D CMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -D CMAKE_BUILD_TYPE=RelWithDebInfo -D OSTREL_BUILD_JAVA=OFF -D BUILD_TESTING=OFF \
    -D OSTREL_BUILD_BENCH=ON -D "JAVA_HOME=$host_jdk" > "$mingw.configure.log" 2>&1 ||
    { cat "$mingw.configure.log"; exit 1; }
  cmake --build "$mingw" -j "$(nproc)" > "$mingw.build.log" 2>&1 || { tail -40 "$mingw.build.log"; exit 1; }
  wine_bin=$root/$mingw
  wine_prefix=$root/$mingw/wine-prefix
  cmake -D "WINE=$wine_exe" -D "WINESERVER=$wineserver" -D "PREFIX=$wine_prefix" \
    -P tests/conformance/WinePrefix.cmake
fi

version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cp="$root/$build/bench/ostrel-bench.jar:$root/$build/ostrel-$version.jar:/usr/share/java/jna.jar"
ffm_cp=
[ -n "$ffm_jdk" ] && ffm_cp="$root/$build/bench/ostrel-bench-ffm.jar"
# Only a full run replaces the committed results; a smoke run or a subset
# writes its report beside the raw figures.
out="$root/bench"
if [ "$quick" = true ] || [ -n "$only" ]; then out="$root/$build/results"; fi
echo "== running (Java peers on $run_jdk); report in $out"
"$host_jdk/bin/java" -cp "$cp" \
  -Dbench.quick=$quick -Dbench.forks="$forks" -Dbench.target=$target -Dbench.only="$only" \
  -Dbench.command="$command" \
  -Dbench.out="$out" -Dbench.work="$root/$build/results" \
  -Dbench.bin="$root/$build/bench" \
  -Dbench.java="$run_jdk/bin/java" -Dbench.cp="$cp" -Dbench.ffm.cp="$ffm_cp" \
  -Dbench.libpath="$root/$build:$root/$build/platform" \
  -Dbench.libostrel="$root/$build/libostrel.so" \
  -Dbench.kernel32="$root/$build/platform/libostrel_kernel32.so" \
  -Dbench.wine="$wine_exe" -Dbench.wine.bin="$wine_bin" -Dbench.wine.prefix="$wine_prefix" \
  bench.Driver

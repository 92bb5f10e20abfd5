#!/usr/bin/env bash
# Builds and runs every benchmark, prints the tables, and writes the report
# (RESULTS.md, throughput.png, the raw figures) to build/bench/results. The
# tree stays as it was unless --update asks for the committed results.
#
#   bench/run.sh            the full run (about 13 minutes on 15 cores)
#   bench/run.sh --update   the same, then copies RESULTS.md and throughput.png
#                           over the committed bench/RESULTS.md and
#                           bench/throughput.png (a full run only)
#   bench/run.sh --quick    a smoke run: every peer once, briefly; exits
#                           non-zero when any peer fails to run
#   bench/run.sh --only overlapped [--update]
#                           section 10 alone, the Java API on overlapped
#                           handles (about 3 minutes); --update then replaces
#                           section 10 of the committed bench/RESULTS.md and
#                           nothing else
# Options: --forks N (default 3), --jdk DIR (the JDK of every Java peer),
#          --no-wine, --device (growth on /dev/zero rather than a named pipe),
#          --only percall,throughput,latency,scale,growth,readsize,connect,wine,
#          loader,overlapped (a subset)
# Builds with the presets bench (build/bench) and, for Wine, bench-mingw
# (build/bench-mingw).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
command="bench/run.sh${*:+ $*}"
quick=false update=false forks=3 jdk='' wine=yes target=pipe only=''
usage="usage: bench/run.sh [--quick | --update] [--forks N] [--jdk DIR] [--no-wine] [--device] [--only LIST]"
while (($#)); do
  case "$1" in
    --quick) quick=true ;;
    --update) update=true ;;
    --forks) forks=${2:?$usage}; shift ;;
    --jdk) jdk=${2:?$usage}; shift ;;
    --no-wine) wine=no ;;
    --device) target=device ;;
    --only) only=${2:?$usage}; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
# A run of section 10 alone updates that section of the committed report.
splice=''
if [[ $update == true && $quick == false && $only == overlapped ]]; then
  splice=bench/RESULTS.md
elif [[ $update == true && ( $quick == true || -n $only ) ]]; then
  echo "bench/run.sh: --update replaces the committed results, which only a full run makes" \
    "(or --only overlapped, its section 10)" >&2
  exit 2
fi

source scripts/packages.sh
scripts/ensure-packages.sh "${BENCH_PACKAGES[@]}"

# The JDK of the driver and of the jar: the javac on the PATH.
javac_path=$(readlink -f "$(command -v javac)")
host_jdk=$(dirname "$(dirname "$javac_path")")

# Configures and builds one preset, its logs beside its build directory; on a
# failure, shows the log's end.
build_preset() {
  local preset=$1 dir=$2
  shift 2
  mkdir -p "$(dirname "$dir")"
  cmake --preset "$preset" "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build --preset "$preset" --parallel "$(nproc)" > "$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; exit 1; }
}

build=build/bench
echo "== building in $build"
build_preset bench "$build" -D "OSTREL_BENCH_FFM_JDK:STRING=${jdk:-auto}"
# A JDK with the final FFM API (22 or later; the build chose it, or found --jdk
# too old) builds the FFM peer, and then runs every Java peer, so that all of
# them share one VM.
ffm_jdk=$(< "$build/bench/ffm-jdk.txt")
run_jdk=${jdk:-${ffm_jdk:-$host_jdk}}

wine_bin='' wine_prefix='' wine_exe=''
if [[ $wine == yes ]]; then
  wine_exe=$(command -v wine || true)
  wineserver=$(command -v wineserver || true)
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    if [[ -z $wineserver && -x $candidate ]]; then wineserver=$candidate; fi
  done
  if [[ -z $wine_exe || -z $wineserver ]] || ! command -v x86_64-w64-mingw32-g++ > /dev/null; then
    echo "No Wine or no mingw-w64: the Wine run is left out (apt-get install wine64 g++-mingw-w64-x86-64)" >&2
    wine=no
  fi
fi
if [[ $wine == yes ]]; then
  mingw=build/bench-mingw
  echo "== cross-building ostrel.dll and the Windows peers in $mingw"
  build_preset bench-mingw "$mingw" -D "JAVA_HOME=$host_jdk"
  wine_bin=$root/$mingw
  wine_prefix=$root/$mingw/wine-prefix
  cmake -D "WINE=$wine_exe" -D "WINESERVER=$wineserver" -D "PREFIX=$wine_prefix" \
    -P tests/conformance/WinePrefix.cmake
fi

version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cp="$root/$build/bench/ostrel-bench.jar:$root/$build/ostrel-$version.jar:/usr/share/java/jna.jar"
ffm_cp=''
[[ -n $ffm_jdk ]] && ffm_cp="$root/$build/bench/ostrel-bench-ffm.jar"
# The report goes beside the raw figures; only --update copies it into the tree.
out="$root/$build/results"
mkdir -p "$out"
echo "== running (Java peers on $run_jdk); report in $out"
status=0
"$host_jdk/bin/java" -cp "$cp" \
  -Dbench.quick=$quick -Dbench.forks="$forks" -Dbench.target=$target -Dbench.only="$only" \
  -Dbench.command="$command" -Dbench.splice="${splice:+$root/$splice}" \
  -Dbench.out="$out" -Dbench.work="$root/$build/results" \
  -Dbench.bin="$root/$build/bench" \
  -Dbench.java="$run_jdk/bin/java" -Dbench.cp="$cp" -Dbench.ffm.cp="$ffm_cp" \
  -Dbench.libpath="$root/$build:$root/$build/platform" \
  -Dbench.libostrel="$root/$build/libostrel.so" \
  -Dbench.kernel32="$root/$build/platform/libostrel_kernel32.so" \
  -Dbench.wine="$wine_exe" -Dbench.wine.bin="$wine_bin" -Dbench.wine.prefix="$wine_prefix" \
  bench.Driver || status=$?
if ((status != 0)); then
  # Whatever the cause, the next run starts from a new Wine prefix.
  if [[ $wine == yes ]]; then
    cmake -D "PREFIX=$wine_prefix" -D ACTION=discard -P tests/conformance/WinePrefix.cmake
  fi
  exit "$status"
fi
if [[ -n $splice ]]; then
  cp "$out/RESULTS.md" "$root/bench/"
  echo "== section 10 of bench/RESULTS.md updated from $out"
elif [[ $update == true ]]; then
  cp "$out/RESULTS.md" "$out/throughput.png" "$root/bench/"
  echo "== bench/RESULTS.md and bench/throughput.png updated from $out"
fi

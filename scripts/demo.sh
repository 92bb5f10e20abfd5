#!/usr/bin/env bash
# Builds libostrel.so and the jar, then runs the demo: a named-pipe server and
# three client JVMs at once exchanging messages, one client reading while it
# writes. The demo target runs it with -Dostrel.overlapped=true, for overlapped
# handles, which that client needs (the API's default wherever the system has
# them, Linux's layer included; the flag makes the demo say so).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/ensure-packages.sh "${BUILD_PACKAGES[@]}"

cmake --preset default -D BUILD_TESTING=OFF >/dev/null
cmake --build --preset default --parallel "$(nproc)" --target demo

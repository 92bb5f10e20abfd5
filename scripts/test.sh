#!/usr/bin/env bash
# Builds everything and runs every test: the native unit tests, the platform
# layer's tests, the JVM tests, the Windows DLL's checks and the conformance
# run under Wine; then the native tests again under ASan and UBSan, and the
# layer's threaded tests (the completion engine, ports, events) under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/ensure-packages.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)
for preset in default sanitize tsan; do
  echo "== $preset"
  cmake --preset "$preset" -D BUILD_TESTING=ON >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
done

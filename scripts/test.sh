#!/usr/bin/env bash
# Builds everything and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
# Independent readers that the interoperability tests check output with,
# and qemu-user to run the kernel tests on an emulated older CPU.
scripts/setup.sh gstreamer1.0-plugins-good gstreamer1.0-tools mediainfo mkvtoolnix \
  faad mpg123 sox libxml2-utils python3 dav1d svt-av1 qemu-user libjpeg-turbo-progs espeak-ng \
  atomicparsley
# The set-up builds korvid only; the tests, tools and benchmarks are built
# here (the benchmarks are built so that CI compiles them, never run).
cmake --build --preset release -j "$(nproc)"
# A seeded kernel test names its seed with each failure; the list after the
# run gathers the failed ones with the command that repeats each.
status=0
ctest --preset release -j "$(nproc)" --timeout 600 || status=$?
if [ "$status" -ne 0 ]; then
  scripts/failed_seeds.sh build/release || true
fi
exit "$status"

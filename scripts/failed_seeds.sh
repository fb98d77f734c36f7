#!/usr/bin/env bash
# Lists the tests of the last CTest run that failed after drawing a random
# seed, each with the command that repeats it with that seed (the kernel
# checks name their seed with every failure; see tests/support/check_dsp.h).
# Usage: scripts/failed_seeds.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
log=${1:-build/release}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  # One block per test: "n/N Test: NAME", "Command: ...", its output, and
  # "Test Passed." unless it failed, crashed or timed out.
  function report() {
    if (name != "" && !passed && seed != "") {
      if (!n++) print "Failed seeded tests; each command repeats its run with the same seed:"
      printf "  %s (seed %s)\n    KORVID_CHECK_SEED=%s %s\n", name, seed, seed, cmd
    }
    name = ""; cmd = ""; seed = ""; passed = 0
  }
  /^[0-9]+\/[0-9]+ Test: / { report(); name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  /^Command: / && cmd == "" { cmd = substr($0, 10); next }
  seed == "" && /random seed [0-9]+ \(KORVID_CHECK_SEED=/ {
    seed = $0; sub(/.*random seed /, "", seed); sub(/[^0-9].*/, "", seed); next
  }
  /^Test Passed\.$/ { passed = 1 }
  END { report() }
' "$log"

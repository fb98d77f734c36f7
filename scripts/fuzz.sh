#!/usr/bin/env bash
# Builds one fuzz target with clang, libFuzzer and the address and
# undefined-behaviour sanitizers (build/fuzz), then fuzzes it.
# Usage: scripts/fuzz.sh TARGET SECONDS [JOBS]
#   TARGET   a file name in tests/fuzz without .cpp, e.g. mov_demux_fuzzer
# New inputs go to build/fuzz/corpus/TARGET; the seeds in
# tests/fuzz/corpus/TARGET are only read. Crashes, leaks and slow inputs are
# written to build/fuzz/findings/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
target=$1
seconds=$2
jobs=${3:-1}

# Debian's clang and its runtime (libFuzzer and the sanitizers).
packages=(clang-14 libclang-rt-14-dev ninja-build cmake)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The libraries get coverage (but for the sample kernels listed in
# tests/fuzz/coverage_ignore.txt) and sanitizer instrumentation; the target
# itself is linked with the fuzzing engine (KORVID_FUZZ).
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cov="-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$(pwd)/tests/fuzz/coverage_ignore.txt"
cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_WERROR=OFF -DKORVID_FUZZ=ON \
  -DCMAKE_C_FLAGS="$cov $san" \
  -DCMAKE_CXX_FLAGS="$cov $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" \
  -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
cmake --build build/fuzz --target "$target" -j "${FUZZ_BUILD_JOBS:-4}"

# Inputs of one short group of small pictures reach the decoder's paths;
# longer ones only slow each run down.
case "$target" in
  h264_decoder_fuzzer | h264_threads_fuzzer | hevc_decoder_fuzzer | hevc_threads_fuzzer) max_len=8192 ;;
  # Some tens of AAC frames, enough for SBR and PS state to carry over.
  aac_decoder_fuzzer) max_len=4096 ;;
  *) max_len=65536 ;;
esac
# A container reader's memory follows the size of its input, never what the
# input's tables claim: its targets run under a tight limit, so that a claim
# that is allocated or walked shows up as a finding. Decoders allocate
# pictures of the size a stream states and keep the wider one.
case "$target" in
  mov_demux_fuzzer | mov_pipe_seek_fuzzer | matroska_demux_fuzzer | mp4_roundtrip_fuzzer | pipe_demux_fuzzer) rss_limit=512 ;;
  *) rss_limit=2560 ;;
esac

root=$(pwd)
work=$root/build/fuzz/corpus/$target
findings=$root/build/fuzz/findings/$target
mkdir -p "$work" "$findings"
# The per-job logs (fuzz-N.log) go where the engine runs.
cd "$findings"
# A smaller quarantine than the default 256 MB still holds the freed memory
# of many inputs, while fresh pages (each a costly fault) no longer dominate
# the time of an input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$root/build/fuzz/tests/fuzz/$target" "$work" "$root/tests/fuzz/corpus/$target" \
  -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -timeout=5 -rss_limit_mb="$rss_limit" \
  -max_len="$max_len" -artifact_prefix="$findings/" -print_final_stats=1

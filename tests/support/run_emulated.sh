#!/bin/sh
# Runs a test program under qemu-user emulating an older x86-64 CPU, so that
# an instruction of a later level reached from a path that dispatch picks
# for that CPU stops the run. Usage: run_emulated.sh CPU PROGRAM [ARGS...]
# Exits 77 (skipped) when qemu-x86_64 is not installed.
cpu=$1
shift
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  echo "qemu-x86_64 not installed (Debian package qemu-user): skipped"
  exit 77
fi
exec qemu-x86_64 -cpu "$cpu" "$@"

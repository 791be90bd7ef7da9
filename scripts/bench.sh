#!/usr/bin/env bash
# Runs every benchmark program of the bench build, one after the other.
set -euo pipefail
build=${1:-build-bench}
found=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "bench: no benchmarks yet"

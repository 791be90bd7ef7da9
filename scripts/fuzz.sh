#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-30}
# Leak checks at exit hang under qemu's user-mode emulator (see the README).
leaks=1
[ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && leaks=0
# A small quarantine: the default one fills the 32-bit address space after
# about a million runs and the allocator then fails inside ASan itself.
export ASAN_OPTIONS=detect_leaks=$leaks:quarantine_size_mb=16
if [ ! -f fuzz/CMakeLists.txt ]; then echo "fuzz: no targets yet"; exit 0; fi
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=build-fuzz/corpus/$name; mkdir -p "$corpus"
  seeds=fuzz/seeds/${name#fuzz_}; [ -d "$seeds" ] || seeds=
  # The 32-bit libFuzzer cannot list folders on some file systems (its readdir
  # lacks large-file support and finds nothing), so name the files as well.
  inputs=$(find "$corpus" ${seeds:+"$seeds"} -type f 2>/dev/null | paste -sd, -)
  echo "fuzz: $name for ${secs}s"
  timeout $((secs + 120)) "$t" -max_total_time="$secs" -detect_leaks=$leaks -rss_limit_mb=2048 -print_final_stats=0 ${inputs:+-seed_inputs="$inputs"} "$corpus" $seeds >"build-fuzz/$name.log" 2>&1 \
    || { tail -50 "build-fuzz/$name.log"; exit 1; }
done

#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-30}
# Leak checks at exit hang under qemu's user-mode emulator (see the README).
leaks=1
emulated=0
[ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && { leaks=0; emulated=1; }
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
  if timeout $((secs + 120)) "$t" -max_total_time="$secs" -detect_leaks=$leaks -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix=build-fuzz/ ${inputs:+-seed_inputs="$inputs"} \
      "$corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
    continue
  fi
  # Under the emulator the sanitizer's own allocator can fail on a large
  # mapping that qemu places outside the shadowed range; that is a limit of
  # the emulator, not a finding in our code, and it is reported as such.
  if [ "$emulated" = 1 ] && grep -qE 'AddressSanitizer: CHECK failed: (asan_poisoning|sanitizer_allocator)|AddressSanitizer failed to allocate|allocator is out of memory' "build-fuzz/$name.log"; then
    echo "fuzz: $name stopped by the sanitizer's allocator under the emulator (not a finding):"
    grep -m1 -E 'CHECK failed|failed to allocate|out of memory' "build-fuzz/$name.log"
    continue
  fi
  tail -50 "build-fuzz/$name.log"
  exit 1
done

#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time (FUZZ_SECONDS, default 30). Any crash, sanitizer report or refused
# allocation fails the run; the input that caused it is kept in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-30}
export ASAN_OPTIONS=detect_leaks=1
# Undefined behaviour counts as a finding, as in the sanitizer build.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [ ! -f fuzz/CMakeLists.txt ]; then echo "fuzz: no targets yet"; exit 0; fi
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  # Each target writes logs, profiles and files into fresh folders of its
  # own, so that no target reads what another left (fuzz_profile leaves a
  # profile of random settings).
  work=$(pwd)/build-fuzz/run/$name
  rm -rf "$work"
  mkdir -p "$work/common" "$work/user" "$work/tmp"
  chmod 700 "$work/common" "$work/user" "$work/tmp"  # private, whatever the umask
  export KOVA_COMMON_APPDATA="$work/common" XDG_DATA_HOME="$work/user" TMPDIR="$work/tmp"
  corpus=build-fuzz/corpus/$name; mkdir -p "$corpus"
  seeds=fuzz/seeds/${name#fuzz_}; [ -d "$seeds" ] || seeds=
  echo "fuzz: $name for ${secs}s"
  # The readers of documents from outside hold one page at a time, within a
  # budget (a page of at most 36 MB; libtiff's own buffers at most 256 MB):
  # their limits are low enough that memory taken for what a file claims is
  # a finding. The others keep the general limits.
  limits="-rss_limit_mb=2048 -malloc_limit_mb=1024"
  case $name in
    fuzz_sff|fuzz_tiff|fuzz_pdf) limits="-rss_limit_mb=768 -malloc_limit_mb=300" ;;
  esac
  # The outer limit leaves room for one slow input on top of the run's time:
  # the PDF converter gives a document up to 180 s before it gives up.
  # shellcheck disable=SC2086
  if timeout $((secs + 300)) "$t" -max_total_time="$secs" $limits \
      -print_final_stats=0 -artifact_prefix=build-fuzz/ "$corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
    continue
  fi
  echo "fuzz: $name found a fault:" >&2
  tail -50 "build-fuzz/$name.log"
  exit 1
done

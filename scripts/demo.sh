#!/usr/bin/env bash
# Runs a scripted call through the host stand-in and prints where its outputs
# are. Everything goes below $KOVA_COMMON_APPDATA (default: a folder inside
# the build tree), so the demo needs no root and leaves the machine clean.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
root=$(pwd)
own=0
if [ -z "${KOVA_COMMON_APPDATA:-}" ]; then
  KOVA_COMMON_APPDATA="$root/$build/demo"
  own=1
fi
export KOVA_COMMON_APPDATA
product="$KOVA_COMMON_APPDATA/KOVATEL"
mkdir -p "$product"/{record,fax.in,fax.out,voice.in,voice.out,mail.in,mail.out,log}

# The profile: spool folders and the host's own settings.
if [ ! -f "$product/kova.kvp" ]; then
  cat > "$product/kova.kvp" <<KVP
[main]
basedir=$product/
[spool]
voice.in=$product/voice.in/
voice.out=$product/voice.out/
mail.in=$product/mail.in/
mail.out=$product/mail.out/
fax.in=$product/fax.in/
fax.out=$product/fax.out/
[tts]
pcm_record=$product/record/
[kvhost]
odbc=
KVP
fi
# A fresh embedded database for a folder of our own; the schema and its seed
# rows are written by kvhost.
if [ "$own" = 1 ]; then
  rm -f "$product"/kova.db "$product"/kova.db-wal "$product"/kova.db-shm
fi

scenario="$root/tests/e2e/host/demo.scn"
transcript="$product/demo-transcript.txt"
"$root/$build/bin/kvhost" run "$scenario" -o "$transcript"
cat "$transcript"
echo
echo "scenario:    $scenario"
echo "transcript:  $transcript"
echo "profile:     $product/kova.kvp"
echo "database:    $product/kova.db"
echo "recordings:  $product/record/"
ls -l "$product/record/"

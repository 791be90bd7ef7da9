#!/usr/bin/env bash
# Runs scripts/demo.sh once in a fresh folder with blanks in its name (the
# product folder and the temp folder) and checks its closing table: each road
# is there and worked, and the web server and notification receiver it
# started no longer answer.
set -uo pipefail
source_dir=$1
build=$2
top="$build/testtmp/demo run"
rm -rf "$top"
mkdir -p "$top/common data" "$top/tmp dir" "$top/user data" "$top/home"
log="$top/demo.log"
status=0
KOVA_COMMON_APPDATA="$top/common data" TMPDIR="$top/tmp dir" XDG_DATA_HOME="$top/user data" \
  HOME="$top/home" "$source_dir/scripts/demo.sh" "$build" > "$log" 2>&1 || status=$?

fail() {
  echo "demo test: $*"
  echo "---- the demo's last lines ($log):"
  tail -40 "$log"
  exit 1
}
[ "$status" -eq 0 ] || fail "the demo exited with $status"
roads=("voice message left" "owner listens" "call-through" "call-back point" "call-back request"
       "fax at once" "fax through the queue" "fax received" "web: docpost, speakpost, soundpost")
table=$(sed -n '/^== what each road left/,$p' "$log")
for road in "${roads[@]}"; do
  line=$(grep -F "$road " <<<"$table" | head -1)
  [ -n "$line" ] || fail "no line for \"$road\" in the table"
  grep -q '| yes (' <<<"$line" || fail "\"$road\" did not work: $line"
done
grep -q "^demo: every road worked" "$log" || fail "no closing line"
for what in lighttpd; do
  url=$(sed -n "s|^$what: *\(http://127.0.0.1:[0-9]*\).*|\1|p" "$log" | head -1)
  [ -n "$url" ] || fail "no $what address in the output"
  if curl -s -m 2 -o /dev/null "$url/"; then fail "$what still answers at $url"; fi
done
port=$(cat "$top/common data/KOVATEL/demo/notify.port")
if curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/"; then fail "the notification receiver still answers"; fi
leftovers=$(find "$top/tmp dir" -name 'upload-*')
[ -z "$leftovers" ] || fail "uploads left in the temp folder: $leftovers"
echo "demo test: every road worked"

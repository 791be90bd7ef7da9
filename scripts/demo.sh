#!/usr/bin/env bash
# Every road of the system, one after another, through the host stand-in on
# the embedded SQLite database; each prints its transcript and where its
# outputs are, checks them with the outside tool that reads them, and the
# run ends with a table of the roads:
#   1. a caller leaves a voice message (MP3, A-law WAV, call-log row, mail,
#      job notification to a small web server on loopback);
#   2. the mailbox owner listens to it in the message menu;
#   3. a call-through and 4. a call-back point (ringport);
#   5. a network client's call-back request (redialer);
#   6. a fax sent at once and 7. one through the fax queue (`kvhost serve`
#      with pagejobs and txpage): archive rows, documents, report, mails;
#   8. a received fax (rxpage): its folders, mail, call-log row and a print
#      job on ippeveprinter, started here on loopback;
#   9. a PDF posted to docpost, a text to speakpost and a sound file to
#      soundpost through lighttpd, started here on loopback.
# Everything goes below $KOVA_COMMON_APPDATA (default: a folder inside the
# build tree, made fresh each run); the demo needs no network beyond
# loopback and no root, stops every server it started, and exits non-zero
# when a road failed.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
root=$(pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin"
own=0
if [ -z "${KOVA_COMMON_APPDATA:-}" ]; then
  KOVA_COMMON_APPDATA="$build/demo"
  own=1
fi
export KOVA_COMMON_APPDATA
product="$KOVA_COMMON_APPDATA/KOVATEL"
mkdir -p "$product"/{record,fax.in,fax.out,voice.in,voice.out,mail.in,mail.out,log,outbox}
if [ -n "${TMPDIR:-}" ]; then mkdir -p "$TMPDIR"; fi

# Debian's own interpreter: a python3 earlier in PATH may be a version
# manager's shim that costs seconds a start.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
# The end-to-end tests' reader of mails and receiver of notifications.
voicetool() { "$py" "$root/tests/e2e/voicetool.py" "$@"; }
free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The profile: spool folders, the speech adapter and the host's own settings;
# written anew in a folder of our own, else only when there is none.
if [ "$own" = 1 ] || [ ! -f "$product/kova.kvp" ]; then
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
dll=$bin/kovatts.so
[kvhost]
odbc=
KVP
elif ! grep -qi '^dll=.' "$product/kova.kvp"; then
  # speakpost needs the speech adapter; an older demo's profile lacks it.
  if grep -qi '^\[tts\]' "$product/kova.kvp"; then
    sed -i "/^\[[Tt][Tt][Ss]\]/a dll=$bin/kovatts.so" "$product/kova.kvp"
  else
    printf '[tts]\ndll=%s\n' "$bin/kovatts.so" >> "$product/kova.kvp"
  fi
fi
# A fresh embedded database and spool for a folder of our own; the schema and
# its seed rows are written by kvhost. In a folder the caller named, earlier
# runs stay, and every check below looks only at what this run left.
if [ "$own" = 1 ]; then
  rm -f "$product"/kova.db "$product"/kova.db-wal "$product"/kova.db-shm
  rm -rf "$product"/record/* "$product"/mail.out/* "$product"/fax.out/* "$product"/outbox/* \
    "$product"/fax.in/* "$product"/voice.in/* "$product"/voice.out/* "$product"/fax-copies
fi
db="$product/kova.db"
work="$product/demo"
rm -rf "$work"
mkdir -p "$work"

# The servers the demo starts, stopped whatever happens.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Road book-keeping: each road collects the checks that failed; the table at
# the end gives what it left and whether it worked.
road_names=() road_left=() road_worked=()
problems=()
begin_road() {
  problems=()
  marker="$work/.road-$((${#road_names[@]} + 1))"
  touch "$marker"
  road_start=$SECONDS
  echo
  echo "== $1 =="
}
# check WHAT COMMAND...: runs the command quietly; a failure is noted.
check() {
  local what=$1
  shift
  if ! "$@" >/dev/null 2>&1; then problems+=("$what"); fi
}
end_road() {  # NAME LEFT TOOLS
  echo "($1: $((SECONDS - road_start)) s)"
  road_names+=("$1")
  road_left+=("$2")
  if [ ${#problems[@]} -eq 0 ]; then
    road_worked+=("yes ($3)")
  else
    local joined
    joined=$(printf '%s; ' "${problems[@]}")
    road_worked+=("NO: ${joined%; }")
  fi
}
# Files of the current road: those written after it began.
new_files() {  # FOLDER PATTERN
  find "$1" -maxdepth 1 -type f -name "$2" -newer "$marker" 2>/dev/null | sort
}
# The embedded database through the sqlite3 shell: one "column=value, ..."
# line a row (the plug-ins write ISO-8859-1 texts).
sql() { sqlite3 -cmd ".timeout 10000" "$db" "$@"; }
rows() {  # SQL
  sql -header -separator $'\t' "$1" | iconv -f ISO-8859-1 -t UTF-8 |
    awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) h[i] = $i; next }
      { s = ""; for (i = 1; i <= NF; i++) s = s (i > 1 ? ", " : "") h[i] "=" $i; print "                 " s }'
}
count_rows() { sql "$1" 2>/dev/null || echo 0; }  # SQL (a COUNT)
logfile_rows() {  # RESULT-PATTERN [LIMIT]
  rows "SELECT userid, sortid, datetime, phone_remote, phone_local, called, calledid, result,
      record, played, rec_ext FROM logfile WHERE result LIKE '$1' ORDER BY rowid DESC LIMIT ${2:-1}"
}
# Reads this road's mails with Python's email module into $mail_text and
# prints them; fails when there is none or one is no mail.
show_mails() {  # FILE...
  mail_text=""
  [ $# -gt 0 ] || return 1
  local rc=0 f text
  for f in "$@"; do
    text=$(voicetool mail "$f" 2>&1) || rc=1
    grep -q '^subject=None$\|^to=None$' <<<"$text" && rc=1
    mail_text+="$text"$'\n'
    echo "mail:            $f"
    sed -n 's/^to=/                   To: /p; s/^subject=/                   Subject: /p
      s/^attachment=\([^|]*\)|\([^|]*\)|\(.*\)/                   attached: \1 (\2, \3 bytes)/p' <<<"$text"
  done
  return $rc
}
# Page counts as the outside tools read them (empty when they cannot).
pages_pdf() { pdfinfo "$1" 2>/dev/null | sed -n 's/^Pages: *//p' || true; }
pages_tif() { tiffinfo "$1" 2>/dev/null | grep -c 'TIFF Directory' || true; }
pages_sff() {
  rm -f "$work/check.tif"
  if sfftobmp -q -t "$1" -o "$work/check.tif" >/dev/null 2>&1; then pages_tif "$work/check.tif"; fi
  rm -f "$work/check.tif"
}
wait_for() {  # TENTHS COMMAND...: retries the command until it succeeds
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
run_scenario() {  # SCENARIO TRANSCRIPT
  echo "scenario:        $1"
  echo "transcript:      $2"
  "$bin/kvhost" run "$1" -o "$2" || problems+=("kvhost run failed")
  sed 's/^/  /' "$2" 2>/dev/null || true
}

# The receiver of the job notifications: a web server on loopback that the
# configuration names (notifyEnable, notifyServer, notifyPort).
notify_log="$work/notifications.txt"
: > "$notify_log"
"$py" "$root/tests/e2e/voicetool.py" listen "$work/notify.port" "$notify_log" &
pids+=($!)
wait_for 100 test -s "$work/notify.port" || { echo "demo: the notification receiver did not start" >&2; exit 1; }
notify_port=$(cat "$work/notify.port")
notify_sql="INSERT OR REPLACE INTO config (label, value) VALUES ('notifyEnable', 'yes')
INSERT OR REPLACE INTO config (label, value) VALUES ('notifyServer', '127.0.0.1')
INSERT OR REPLACE INTO config (label, value) VALUES ('notifyPort', '$notify_port')"
# notifications_for OWNER: how many have reached the receiver so far.
notifications_for() { grep -c "owner=$1|" "$notify_log" || true; }

# ---------------------------------------------------------------------------
# 1. A voice message. The caller's speech: German words from espeak-ng at
# 8 kHz 16-bit mono (a 440 Hz tone when espeak-ng or sox is missing).
begin_road "voice message left (answer.kvd)"
call="$work/voicemail"
mkdir -p "$call"
{ cat "$root/tests/e2e/answer/demo.scn"; echo; echo "[sql]"; echo "$notify_sql"; } > "$call/voicemail.scn"
words="Hallo Frau Meier, hier ist Peter Schulz. Bitte rufen Sie mich heute noch unter null drei null, eins zwei drei vier, fuenf sechs sieben zurueck. Vielen Dank."
if command -v espeak-ng >/dev/null && command -v sox >/dev/null &&
   espeak-ng -v de -s 150 -w "$call/speech-raw.wav" "$words" 2>/dev/null &&
   sox -q "$call/speech-raw.wav" -r 8000 -c 1 -b 16 -e signed-integer "$call/speech.wav" 2>/dev/null; then
  :
else
  sed -i 's/speech file speech.wav/speech tone 8/' "$call/voicemail.scn"
fi
notified_before=$(notifications_for u1)
run_scenario "$call/voicemail.scn" "$work/voicemail-transcript.txt"
name=$(sed -n 's|.*record start /record/\(.*\)\.pcm$|\1|p' "$work/voicemail-transcript.txt" | head -1)
mp3="$product/record/$name.mp3"
wav="$product/record/$name.wav"
if [ -n "$name" ] && [ -f "$mp3" ]; then
  echo "voice message:   $mp3 ($(mpg123 -t -q "$mp3" 2>&1 && echo "plays in mpg123"))"
  echo "                 $wav ($(soxi -e "$wav" 2>/dev/null), $(soxi -r "$wav" 2>/dev/null) Hz, $(soxi -d "$wav" 2>/dev/null))"
else
  echo "voice message:   none was stored"
  problems+=("no recording")
fi
check "MP3 does not play" mpg123 -t -q "$mp3"
check "WAV is not A-law" bash -c '[ "$(soxi -e "$1")" = "A-law" ]' _ "$wav"
echo "call-log row:    table logfile in $db:"
rows "SELECT userid, sortid, datetime, phone_remote, result, record, played, rec_ext FROM logfile
  WHERE record = '$name'"
check "no call-log row" test "$(count_rows "SELECT COUNT(*) FROM logfile WHERE record = '$name'
  AND result LIKE 'Anrufbeantworter%'")" = 1
mapfile -t mails < <(new_files "$product/mail.out" '*.eml')
show_mails "${mails[@]}" || problems+=("no mail")
check "mail lacks the MP3" grep -q "^attachment=$name.mp3|audio/mpeg|" <<<"$mail_text"
# The notification goes out on a thread of its own: give it a moment.
wait_for 50 test "$(notifications_for u1)" -gt "$notified_before" || problems+=("no job notification")
echo "notification:    $(grep "owner=u1|" "$notify_log" | tail -1 | tr '|' ' ')"
echo "                 (the receiver on 127.0.0.1:$notify_port logged it in $notify_log)"
end_road "voice message left" "$name.mp3 + .wav, 1 logfile row, ${#mails[@]} mail, GET to the notification receiver" \
  "mpg123, soxi, email module, receiver log"

# ---------------------------------------------------------------------------
# 2. Anna Meier calls her mailbox from her own number: the new message is
# announced and played; the key 3 moves on and marks it played.
begin_road "owner listens in the mailbox menu (answer.kvd)"
cp "$root/tests/e2e/answer/demo_owner.scn" "$work/owner.scn"
run_scenario "$work/owner.scn" "$work/owner-transcript.txt"
check "message not played" grep -q "play recording $name.pcm" "$work/owner-transcript.txt"
echo "call-log row:    table logfile in $db:"
rows "SELECT record, played FROM logfile WHERE record = '$name'"
check "message not marked played" test "$(count_rows "SELECT COUNT(*) FROM logfile WHERE record = '$name'
  AND played = 'yes'")" = 1
end_road "owner listens" "message $name played, logfile row played=yes" "transcript, sqlite3"

# ---------------------------------------------------------------------------
# 3./4./5. A call-through, a call-back point and a call-back request, each
# with its transcript and its call-log row.
call_road() {  # TITLE SCENARIO RESULT-PATTERN JOINED-LINE SHORT
  begin_road "$1"
  local before
  before=$(count_rows "SELECT COUNT(*) FROM logfile WHERE result LIKE '$3'")
  cp "$2" "$work/$5.scn"
  run_scenario "$work/$5.scn" "$work/$5-transcript.txt"
  check "the parties were not joined" grep -q "$4" "$work/$5-transcript.txt"
  echo "call-log row:    table logfile in $db:"
  logfile_rows "$3"
  check "no new call-log row" test "$(count_rows "SELECT COUNT(*) FROM logfile WHERE result LIKE '$3'")" -gt "$before"
}
call_road "call-through (ringport.kvd)" "$root/tests/e2e/ringport/demo.scn" "Ringport%" \
  "joined call with 0307654321 ended after 95 s" ringport
end_road "call-through" "joined call of 95 s, 1 logfile row" "transcript, sqlite3"
call_road "call-back point (ringport.kvd)" "$root/tests/e2e/ringport/demo_callback.scn" "Ringport%" \
  "callback: .*joined call with 0307654321 ended after 120 s" ringport-callback
check "no call-back leg" grep -q "callback: " "$work/ringport-callback-transcript.txt"
end_road "call-back point" "call-back leg, joined call of 120 s, 1 logfile row" "transcript, sqlite3"
call_road "call-back request (redialer.kvd)" "$root/tests/e2e/redialer/demo.scn" "Redialer%" \
  "joined call with 0307654321 ended after 180 s" redialer
check "request did not end with status 200" grep -q "request end status 200" "$work/redialer-transcript.txt"
end_road "call-back request" "status 200, joined call of 180 s, 1 logfile row" "transcript, sqlite3"

# ---------------------------------------------------------------------------
# 6./7. Faxes from a network client: one sent at once, one queued and sent by
# the queue worker of `kvhost serve`.
fax_outputs() {  # prints and checks this road's documents, SFF pages and mails
  local f n
  while IFS= read -r f; do
    case "$f" in
      *.report.pdf) n=$(pages_pdf "$f"); echo "report:          $f ($n page(s) in pdfinfo)"
                    check "report unreadable" test "${n:-0}" -ge 1 ;;
      *.pdf) n=$(pages_pdf "$f"); echo "fax document:    $f ($n page(s) in pdfinfo)"
             check "PDF has not 2 pages" test "$n" = 2 ;;
      *.tif) n=$(pages_tif "$f"); echo "fax document:    $f ($n page(s) in tiffinfo)"
             check "TIFF has not 2 pages" test "$n" = 2 ;;
      *.png) echo "preview:         $f ($(pngcheck -q "$f" >/dev/null 2>&1 && echo "pngcheck OK" || echo "pngcheck failed"))"
             check "PNG broken" pngcheck -q "$f" ;;
    esac
  done < <(new_files "$product/fax.out" '*')
  mapfile -t sent < <(new_files "$product/outbox" '*.sff')
  for f in "${sent[@]}"; do
    n=$(pages_sff "$f")
    echo "fax sent:        $f (SFF, ${n:-?} page(s) read back by sfftobmp)"
    check "sent SFF has not 2 pages" test "$n" = 2
  done
  [ ${#sent[@]} -ge 1 ] || problems+=("nothing sent")
  mapfile -t mails < <(new_files "$product/mail.out" '*.eml')
  show_mails "${mails[@]}" || problems+=("no mail")
}
archive_rows() {
  echo "archive row:     table txpage in $db:"
  rows "SELECT userid, sortid, datetime, account, tsid, phone_remote, record, status FROM txpage
    ORDER BY rowid DESC LIMIT 1"
}
faxdir="$work/fax"
mkdir -p "$faxdir"
cp "$root/tests/e2e/txpage/twopage.tif" "$faxdir/"

begin_road "fax sent at once (txpage.kvd)"
cp "$root/tests/e2e/txpage/at_once.scn" "$faxdir/at_once.scn"
archived=$(count_rows "SELECT COUNT(*) FROM txpage")
run_scenario "$faxdir/at_once.scn" "$work/fax-at-once-transcript.txt" 2>/dev/null
check "request did not end with status 200" grep -q "request end status 200" "$work/fax-at-once-transcript.txt"
fax_outputs
archive_rows
check "no archive row" test "$(count_rows "SELECT COUNT(*) FROM txpage")" -gt "$archived"
end_road "fax at once" "PDF, TIFF, PNG, report, sent SFF, 1 txpage row, ${#mails[@]} mail" \
  "pdfinfo, tiffinfo, pngcheck, sfftobmp, email module"

begin_road "fax through the queue (kvhost serve: pagejobs.kvd + txpage.kvd)"
guid="{$(tr a-f A-F < /proc/sys/kernel/random/uuid)}"
sed "s/^Guid = .*/Guid = $guid/" "$root/tests/e2e/txpage/demo_queue.scn" > "$faxdir/queue.scn"
archived=$(count_rows "SELECT COUNT(*) FROM txpage")
echo "the client queues the job:"
run_scenario "$faxdir/queue.scn" "$work/fax-queue-transcript.txt" 2>/dev/null
check "the job was not queued (status 210)" grep -q "request end status 210" "$work/fax-queue-transcript.txt"
echo "the queue worker takes it (kvhost serve --passes 2):"
(cd "$work" && "$bin/kvhost" serve --passes 2 --fax sent "$bin/pagejobs.kvd" "$bin/txpage.kvd") \
  > "$work/serve.txt" 2>&1 || problems+=("kvhost serve failed")
sed 's/^/  /' "$work/serve.txt"
check "the queued fax was not sent" grep -q "^request .*request end status 200" "$work/serve.txt"
fax_outputs
archive_rows
echo "queue row:       table pagejobs in $db:"
rows "SELECT guid, status, repeat_count & 268435455 AS tries, repeat_count >= 268435456 AS finished
  FROM pagejobs WHERE guid = '$guid'"
check "queue row not finished" test "$(count_rows "SELECT COUNT(*) FROM pagejobs WHERE guid = '$guid'
  AND repeat_count >= 268435456")" = 1
check "no archive row" test "$(count_rows "SELECT COUNT(*) FROM txpage")" -gt "$archived"
end_road "fax through the queue" "pagejobs row finished, PDF, TIFF, PNG, report, sent SFF, 1 txpage row, ${#mails[@]} mail" \
  "pdfinfo, tiffinfo, pngcheck, sfftobmp, email module"

# ---------------------------------------------------------------------------
# 8. A two-page fax for Anna Meier (fax number 300): the sending machine's
# letter is made with Ghostscript; her contact names her mail address, a
# folder for copies and a printer (ippeveprinter on loopback).
begin_road "fax received (rxpage.kvd)"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/letter.pdf" \
  "$root/tests/e2e/rxpage/letter.ps" || problems+=("Ghostscript made no letter")
cp "$root/tests/e2e/rxpage/fax.scn" "$work/fax.scn"
copies="$product/fax-copies"
mkdir -p "$copies"
entries="anna.meier@example.com;$copies"
printer_spool="$work/printer-spool"
printer=""
if command -v ippeveprinter >/dev/null && command -v dbus-daemon >/dev/null; then
  # A private message bus for the printer's service registration.
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null || true)
  bus_address=$(sed -n 1p <<<"$bus")
  [ -n "$(sed -n 2p <<<"$bus")" ] && pids+=("$(sed -n 2p <<<"$bus")")
  port=$(free_port)
  mkdir -p "$printer_spool"
  DBUS_SYSTEM_BUS_ADDRESS="$bus_address" ippeveprinter -r off -p "$port" -n localhost -f application/pdf -k \
    -d "$printer_spool" KovaDemo >"$work/printer.log" 2>&1 &
  pids+=($!)
  printer="ipp://127.0.0.1:$port/ipp/print"
  wait_for 100 ipptool -q "$printer" get-printer-attributes.test || problems+=("printer did not start")
  entries="$entries;$printer"
else
  problems+=("ippeveprinter or dbus-daemon missing")
fi
sed -i "s|'anna.meier@example.com'|'$entries'|" "$work/fax.scn"
notified_before=$(notifications_for u1)
{ echo; echo "[sql]"; echo "$notify_sql"; } >> "$work/fax.scn"
run_scenario "$work/fax.scn" "$work/rxpage-transcript.txt"
stored=0
while IFS= read -r f; do
  case "$f" in
    *.pdf) n=$(pages_pdf "$f"); echo "fax:             $f ($n pages in pdfinfo)"
           check "received PDF has not 2 pages" test "$n" = 2; stored=$((stored + 1)) ;;
    *.tif) n=$(pages_tif "$f"); echo "                 $f ($n pages in tiffinfo)"
           check "received TIFF has not 2 pages" test "$n" = 2; stored=$((stored + 1)) ;;
    *.png) echo "                 $f ($(pngcheck "$f" 2>/dev/null | sed -n 's/.*(\([0-9]*x[0-9]*\).*/\1/p') preview)"
           check "preview broken" pngcheck -q "$f"; stored=$((stored + 1)) ;;
    *) echo "                 $f" ;;
  esac
done < <(new_files "$product/fax.in" 'fax_*')
check "not stored as PDF, TIFF and PNG" test "$stored" = 3
mapfile -t copied < <(new_files "$copies" '*')
for f in "${copied[@]}"; do echo "copied:          $f"; done
check "no copies in the folder" test ${#copied[@]} -ge 1
echo "call-log row:    table logfile in $db:"
logfile_rows "Faxempfang%"
mapfile -t mails < <(new_files "$product/mail.out" '*.eml')
show_mails "${mails[@]}" || problems+=("no mail")
wait_for 50 test "$(notifications_for u1)" -gt "$notified_before" || problems+=("no job notification")
if [ -n "$printer" ]; then
  # The printer's own job list (Get-Jobs, every job): the fax is there, taken
  # or printed. (ippeveprinter takes some seconds to "print" a job.)
  cat > "$work/get-all-jobs.test" <<'IPP'
{
  NAME "Get all jobs"
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs all
  ATTR keyword requested-attributes job-id,job-state,job-name,job-originating-user-name
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-state
  DISPLAY job-name
}
IPP
  jobs_taken=0
  for _ in $(seq 1 100); do
    ipptool -c "$printer" "$work/get-all-jobs.test" > "$work/printer-jobs.txt" 2>&1 || true
    jobs_taken=$(grep -c '^[0-9]*,\(pending\|processing\|completed\),' "$work/printer-jobs.txt" || true)
    [ "$jobs_taken" -ge 1 ] && break
    sleep 0.1
  done
  printed=$(find "$printer_spool" -name '*.pdf' | head -1)
  if [ -n "$printed" ]; then
    echo "printed:         $printed ($(pages_pdf "$printed") pages, kept by ippeveprinter)"
  else
    echo "printed:         nothing reached the printer (see $work/printer.log)"
  fi
  echo "printer jobs:    $(head -1 "$work/printer-jobs.txt")"
  grep '^[0-9]' "$work/printer-jobs.txt" | sed 's/^/                 /' || true
  check "no print job" test "${jobs_taken:-0}" -ge 1
  check "printed PDF has not 2 pages" test "$(pages_pdf "$printed")" = 2
fi
end_road "fax received" "PDF, TIFF, PNG in fax.in, ${#copied[@]} copies, 1 logfile row, ${#mails[@]} mail, print job, notification" \
  "pdfinfo, tiffinfo, pngcheck, email module, ipptool Get-Jobs"

# ---------------------------------------------------------------------------
# 9. The web front end: lighttpd on loopback runs the CGI programs by
# mod_cgi. The front-end scripts of scripts/cgi-bin/ play the web
# application's part: they store an upload in a folder of the CGI programs
# and name it in "file", give each docpost request a dest of its own, take
# a posted text as "text", give the bare replies of speakpost and soundpost
# a header, and pass on the exit codes. The programs get a temp folder of
# their own (the shared /tmp is no folder they may use).
begin_road "web: docpost, speakpost, soundpost through lighttpd"
www="$work/www"
mkdir -p "$www/cgi-bin"
cgi_tmp="$work/cgi-tmp"
mkdir -p "$cgi_tmp" && chmod 700 "$cgi_tmp"
run_id=$(date +%s%N)
spoken="$product/voice.out/web-spoken-$run_id.pcm"
imported="$product/voice.out/web-sound-$run_id.pcm"
cp "$root/scripts/cgi-bin/docpost" "$root/scripts/cgi-bin/speakpost" "$root/scripts/cgi-bin/soundpost" \
  "$www/cgi-bin/"
chmod 700 "$www/cgi-bin"/*
web_port=$(free_port)
env_common="\"KOVA_COMMON_APPDATA\" => \"$KOVA_COMMON_APPDATA\", \"TMPDIR\" => \"$cgi_tmp\", \"HOME\" => \"${HOME:-/tmp}\", \"KOVA_CGI_BIN\" => \"$bin\", \"CGI_UPLOADS\" => \"$cgi_tmp\", \"CGI_FAXOUT\" => \"$product/fax.out\""
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $web_port
server.modules = ("mod_cgi", "mod_setenv")
server.errorlog = "$work/lighttpd.log"
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
\$HTTP["url"] =~ "^/cgi-bin/docpost" { setenv.add-environment = ($env_common, "redir" => "/fax-ready.html") }
\$HTTP["url"] =~ "^/cgi-bin/speakpost" { setenv.add-environment = ($env_common, "KVP_FILENAME" => "form.txt", "dest" => "$spoken") }
\$HTTP["url"] =~ "^/cgi-bin/soundpost" { setenv.add-environment = ($env_common, "dest" => "$imported") }
CONF
lighttpd -D -f "$work/lighttpd.conf" > "$work/lighttpd.out" 2>&1 &
pids+=($!)
url="http://127.0.0.1:$web_port"
wait_for 100 curl -s -o /dev/null "$url/" || problems+=("lighttpd did not start")
echo "lighttpd:        $url (config $work/lighttpd.conf)"

reply=$(curl -s -S -D - -o /dev/null -X POST -H 'Content-Type: application/pdf' \
  --data-binary @"$work/letter.pdf" "$url/cgi-bin/docpost?job=demo" 2>&1 | tr -d '\r' || true)
location=$(sed -n 's/^[Ll]ocation: *//p' <<<"$reply")
echo "docpost:         POST letter.pdf -> $(head -1 <<<"$reply"), location $location"
check "docpost did not redirect with 2 pages" grep -q "pages=2" <<<"$location"
doc=$(sed -n 's/.*[?&]doc=\([A-Za-z0-9-]*\).*/\1/p' <<<"$location")
base="$product/fax.out/${doc:-missing}"
for f in "$base.tif" "$base.pdf" "$base.png" "$base.sff"; do
  case "$f" in
    *.tif) n=$(pages_tif "$f"); echo "                 $f ($n pages in tiffinfo)"; check "docpost TIFF has not 2 pages" test "$n" = 2 ;;
    *.pdf) n=$(pages_pdf "$f"); echo "                 $f ($n pages in pdfinfo)"; check "docpost PDF has not 2 pages" test "$n" = 2 ;;
    *.png) echo "                 $f ($(pngcheck -q "$f" >/dev/null 2>&1 && echo "pngcheck OK" || echo "pngcheck failed"))"
           check "docpost PNG broken" pngcheck -q "$f" ;;
    *.sff) n=$(pages_sff "$f"); echo "                 $f (${n:-?} pages read back by sfftobmp)"; check "docpost SFF has not 2 pages" test "$n" = 2 ;;
  esac
done

reply=$(curl -s -S -X POST -H 'Content-Type: text/plain' \
  --data-binary "Guten Tag. Ihr Fax an die Firma Schulz ist angekommen." "$url/cgi-bin/speakpost" 2>&1 || true)
seconds=$(sox -t raw -r 8000 -e signed-integer -b 16 -c 1 "$spoken" -n stat 2>&1 | sed -n 's/^Length (seconds): *//p' || true)
echo "speakpost:       POST a text -> \"$reply\"; $spoken (${seconds:-?} s of 8 kHz speech in sox)"
check "speakpost did not answer OK" test "$reply" = OK
check "no speech written" "$py" -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 1 else 1)' "${seconds:-0}"

sox -q -n -r 16000 -e a-law -c 1 "$work/upload.wav" synth 2 sine 440 pad 0.5 0.5 || problems+=("sox made no WAV")
reply=$(curl -s -S -X POST -H 'Content-Type: audio/wav' --data-binary @"$work/upload.wav" \
  "$url/cgi-bin/soundpost" 2>&1 || true)
seconds=$(sox -t raw -r 8000 -e signed-integer -b 16 -c 1 "$imported" -n stat 2>&1 | sed -n 's/^Length (seconds): *//p' || true)
echo "soundpost:       POST a 16 kHz A-law WAV -> \"$reply\"; $imported (${seconds:-?} s of 8 kHz sound in sox)"
check "soundpost did not answer OK" test "$reply" = OK
check "no sound imported" "$py" -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 1.5 else 1)' "${seconds:-0}"
end_road "web: docpost, speakpost, soundpost" "TIFF, PDF, PNG, SFF of the PDF; 2 raw 8 kHz voice messages" \
  "curl via lighttpd, tiffinfo, pdfinfo, pngcheck, sfftobmp, sox"

# The notification setting goes off again, so that kvhost runs after the
# demo do not call a receiver that is gone.
sql "UPDATE config SET value = 'no' WHERE label = 'notifyEnable'" || true

# ---------------------------------------------------------------------------
echo
echo "== what each road left, and whether it worked =="
failed=0
for i in "${!road_names[@]}"; do
  case "${road_worked[$i]}" in yes*) ;; *) failed=$((failed + 1)) ;; esac
done
{
  printf 'road\twhat it left\tworked (checked by)\n'
  for i in "${!road_names[@]}"; do
    printf '%s\t%s\t%s\n' "${road_names[$i]}" "${road_left[$i]}" "${road_worked[$i]}"
  done
} | column -t -s $'\t' -o ' | '
echo
echo "product folder:  $product (profile kova.kvp, database kova.db, logs in log/)"
if [ "$failed" -gt 0 ]; then
  echo "demo: $failed road(s) failed" >&2
  exit 1
fi
echo "demo: every road worked"

#!/usr/bin/env bash
# Whole roads through the host stand-in, each printing its transcript and
# where its outputs are: a caller leaves a voice message in the mailbox of a
# user with an e-mail address (MP3 and A-law WAV, call-log row, mail); a
# caller is put through by the call-through point; a network client's
# call-back request joins two parties; a network client sends a fax at once,
# and another one through the fax queue (pagejobs hands the job to txpage;
# the first try finds the line busy, the second goes out: archive rows,
# documents, reports, the pages sent and the mails); a two-page fax is
# received, stored as PDF, TIFF and PNG, logged, mailed, copied into a folder
# and printed (ippeveprinter on the loopback interface, when it is
# installed). Everything goes below $KOVA_COMMON_APPDATA (default: a folder
# inside the build tree), so the demo needs no root and leaves the machine
# clean.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
root=$(pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
own=0
if [ -z "${KOVA_COMMON_APPDATA:-}" ]; then
  KOVA_COMMON_APPDATA="$build/demo"
  own=1
fi
export KOVA_COMMON_APPDATA
product="$KOVA_COMMON_APPDATA/KOVATEL"
mkdir -p "$product"/{record,fax.in,fax.out,voice.in,voice.out,mail.in,mail.out,log,outbox}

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
# A fresh embedded database and spool for a folder of our own; the schema and
# its seed rows are written by kvhost.
if [ "$own" = 1 ]; then
  rm -f "$product"/kova.db "$product"/kova.db-wal "$product"/kova.db-shm
  rm -f "$product"/record/* "$product"/mail.out/* "$product"/fax.out/* "$product"/outbox/*
  rm -rf "$product"/fax.in/* "$product"/fax-copies
fi

# The caller's speech: German words from espeak-ng at 8 kHz 16-bit mono
# (a 440 Hz tone when espeak-ng or sox is missing).
call="$product/demo-call"
mkdir -p "$call"
cp "$root/tests/e2e/answer/demo.scn" "$call/voicemail.scn"
words="Hallo Frau Meier, hier ist Peter Schulz. Bitte rufen Sie mich heute noch unter null drei null, eins zwei drei vier, fuenf sechs sieben zurueck. Vielen Dank."
if command -v espeak-ng >/dev/null && command -v sox >/dev/null &&
   espeak-ng -v de -s 150 -w "$call/speech-raw.wav" "$words" 2>/dev/null &&
   sox -q "$call/speech-raw.wav" -r 8000 -c 1 -b 16 -e signed-integer "$call/speech.wav" 2>/dev/null; then
  :
else
  sed -i 's/speech file speech.wav/speech tone 8/' "$call/voicemail.scn"
fi

transcript="$product/demo-transcript.txt"
"$build/bin/kvhost" run "$call/voicemail.scn" -o "$transcript"
cat "$transcript"

name=$(sed -n 's|.*record start /record/\(.*\)\.pcm$|\1|p' "$transcript" | head -1)
echo
echo "scenario:        $call/voicemail.scn"
echo "transcript:      $transcript"
echo "profile:         $product/kova.kvp"
echo "database:        $product/kova.db"
if [ -n "$name" ] && [ -f "$product/record/$name.mp3" ]; then
  echo "voice message:   $product/record/$name.mp3 ($(mpg123 -t -q "$product/record/$name.mp3" 2>&1 && echo "plays in mpg123"))"
  echo "                 $product/record/$name.wav ($(soxi -e "$product/record/$name.wav" 2>/dev/null), $(soxi -r "$product/record/$name.wav" 2>/dev/null) Hz, $(soxi -d "$product/record/$name.wav" 2>/dev/null))"
else
  echo "voice message:   none was stored"
fi
echo "call-log row:    table logfile in $product/kova.db:"
logfile_rows() {
  python3 - "$product/kova.db" "$1" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.text_factory = lambda b: b.decode("latin-1")  # call-log texts are ISO-8859-1
cols = ["userid", "sortid", "datetime", "phone_remote", "phone_local", "called", "calledid",
        "result", "record", "played", "rec_ext"]
for row in con.execute("SELECT %s FROM logfile WHERE result LIKE ? ORDER BY sortid DESC" % ", ".join(cols),
                       (sys.argv[2],)):
    print("                 " + ", ".join("%s=%s" % (c, "" if v is None else v) for c, v in zip(cols, row)))
PY
}
logfile_rows "Anrufbeantworter%"
# The mails of this run: those written after its scenario was laid down.
mapfile -t mails < <(find "$product/mail.out" -maxdepth 1 -name '*.eml' -newer "$call/voicemail.scn" | sort)
if [ ${#mails[@]} -gt 0 ]; then
  for m in "${mails[@]}"; do echo "mail:            $m"; done
  python3 - "${mails[@]}" <<'PY'
import email, email.policy, sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print("                 To: %s" % msg["to"])
    print("                 Subject: %s" % msg["subject"])
    for part in msg.iter_attachments():
        print("                 attachment: %s (%s)" % (part.get_filename(), part.get_content_type()))
PY
else
  echo "mail:            none written to $product/mail.out/"
fi

# A call-through and a call-back request, each with its transcript and its
# call-log row.
for road in "call-through:ringport:Ringport%" "call-back request:redialer:Redialer%"; do
  title=${road%%:*}
  rest=${road#*:}
  area=${rest%%:*}
  pattern=${rest#*:}
  cp "$root/tests/e2e/$area/demo.scn" "$call/$area.scn"
  transcript="$product/demo-$area-transcript.txt"
  echo
  echo "== $title ($area.kvd) =="
  "$build/bin/kvhost" run "$call/$area.scn" -o "$transcript"
  cat "$transcript"
  echo
  echo "scenario:        $call/$area.scn"
  echo "transcript:      $transcript"
  echo "call-log row:    table logfile in $product/kova.db:"
  logfile_rows "$pattern"
done

# Faxes: one sent at once, one through the queue, from the scenarios of the
# end-to-end tests. Each run queues a job of its own (a new GUID).
fax="$product/demo-fax"
mkdir -p "$fax"
cp "$root/tests/e2e/txpage/twopage.tif" "$fax/"
cp "$root/tests/e2e/txpage/at_once.scn" "$fax/at_once.scn"
guid=$(python3 -c 'import uuid; print("{%s}" % str(uuid.uuid4()).upper())')
sed "s/^Guid = .*/Guid = $guid/" "$root/tests/e2e/txpage/queue.scn" > "$fax/queue.scn"
echo
for scn in at_once queue; do
  "$build/bin/kvhost" run "$fax/$scn.scn" -o "$product/demo-fax-$scn.txt" 2>/dev/null
  echo "fax $scn:"
  sed 's/^/  /' "$product/demo-fax-$scn.txt"
done
echo
echo "fax scenarios:   $fax/at_once.scn, $fax/queue.scn"
echo "archive rows:    table txpage in $product/kova.db:"
python3 - "$product/kova.db" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
cols = ["userid", "sortid", "datetime", "account", "tsid", "phone_remote", "record", "status"]
for row in con.execute("SELECT %s FROM txpage ORDER BY sortid DESC" % ", ".join(cols)):
    print("                 " + ", ".join("%s=%s" % (c, "" if v is None else v) for c, v in zip(cols, row)))
print("queue rows:      table pagejobs:")
for row in con.execute("SELECT guid, status, repeat_count & 268435455, repeat_count >= 268435456, filename FROM pagejobs"):
    print("                 guid=%s, status=%s, tries=%s, finished=%s, filename=%s" % row)
PY
for f in "$product"/fax.out/*; do
  [ -e "$f" ] || continue
  case "$f" in
    *.pdf) info="$(pdfinfo "$f" 2>/dev/null | sed -n 's/^Pages: *//p' || true) page(s), pdfinfo" ;;
    *.tif) info="$(tiffinfo "$f" 2>/dev/null | grep -c 'TIFF Directory' || true) page(s), tiffinfo" ;;
    *.png) info="$(pngcheck -q "$f" >/dev/null 2>&1 && echo "pngcheck OK" || echo "pngcheck failed")" ;;
    *) info="" ;;
  esac
  echo "fax document:    $f ($info)"
done
for f in "$product"/outbox/*.sff; do
  [ -e "$f" ] || continue
  rm -f "$fax/check.tif"
  pages=$(sfftobmp -q -t "$f" -o "$fax/check.tif" >/dev/null 2>&1 && tiffinfo "$fax/check.tif" 2>/dev/null | grep -c 'TIFF Directory' || true)
  echo "fax sent:        $f (SFF, ${pages:-?} page(s) read back by sfftobmp)"
done
rm -f "$fax/check.tif"
mapfile -t faxmails < <(find "$product/mail.out" -maxdepth 1 -name '*.eml' -newer "$fax/at_once.scn" | sort)
for m in "${faxmails[@]}"; do echo "fax mail:        $m"; done
if [ ${#faxmails[@]} -gt 0 ]; then
  python3 - "${faxmails[@]}" <<'PY'
import email, email.policy, sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print("                 To: %s, Subject: %s" % (msg["to"], msg["subject"]))
    for part in msg.iter_attachments():
        print("                 attachment: %s (%s)" % (part.get_filename(), part.get_content_type()))
PY
fi

# A two-page fax for Anna Meier (fax number 300): the sending machine's letter
# is made with Ghostscript; her contact names her mail address, a folder for
# copies and, when ippeveprinter runs, a printer.
echo
echo "== fax reception (rxpage.kvd) =="
cp "$root/tests/e2e/rxpage/fax.scn" "$call/fax.scn"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$call/letter.pdf" \
  "$root/tests/e2e/rxpage/letter.ps"
copies="$product/fax-copies"
mkdir -p "$copies"
entries="anna.meier@example.com;$copies"
printer_pid=""
bus_pid=""
stop_printer() {
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null || true; wait "$printer_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
}
trap stop_printer EXIT
printer_spool="$product/printer-spool"
if command -v ippeveprinter >/dev/null && command -v dbus-daemon >/dev/null; then
  # A private message bus for the printer's service registration.
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null || true)
  bus_address=$(sed -n 1p <<<"$bus")
  bus_pid=$(sed -n 2p <<<"$bus")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -rf "$printer_spool"
  mkdir -p "$printer_spool"
  DBUS_SYSTEM_BUS_ADDRESS="$bus_address" ippeveprinter -r off -p "$port" -n localhost -f application/pdf -k \
    -d "$printer_spool" KovaDemo >"$product/printer.log" 2>&1 &
  printer_pid=$!
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then break; fi
    sleep 0.05
  done
  entries="$entries;ipp://127.0.0.1:$port/ipp/print"
fi
sed -i "s|'anna.meier@example.com'|'$entries'|" "$call/fax.scn"
transcript="$product/demo-rxpage-transcript.txt"
"$build/bin/kvhost" run "$call/fax.scn" -o "$transcript"
cat "$transcript"
echo
echo "scenario:        $call/fax.scn"
echo "transcript:      $transcript"
for f in "$product"/fax.in/fax_*; do
  case "$f" in
    *.pdf) echo "fax:             $f ($(pdfinfo "$f" 2>/dev/null | sed -n 's/^Pages: *//p') pages in pdfinfo)" ;;
    *.tif) echo "                 $f ($(tiffinfo "$f" 2>/dev/null | grep -c 'TIFF Directory') pages in tiffinfo)" ;;
    *.png) echo "                 $f ($(pngcheck "$f" 2>/dev/null | sed -n 's/.*(\([0-9]*x[0-9]*\).*/\1/p') preview)" ;;
    *) echo "                 $f" ;;
  esac
done
for f in "$copies"/*; do [ -e "$f" ] && echo "copied:          $f"; done
echo "call-log row:    table logfile in $product/kova.db:"
logfile_rows "Faxempfang%"
mapfile -t mails < <(find "$product/mail.out" -maxdepth 1 -name '*.eml' -newer "$call/fax.scn" | sort)
for m in "${mails[@]}"; do echo "mail:            $m"; done
if [ ${#mails[@]} -gt 0 ]; then
  python3 - "${mails[@]}" <<'PY'
import email, email.policy, sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print("                 To: %s" % msg["to"])
    print("                 Subject: %s" % msg["subject"])
    for part in msg.walk():
        if part.get_filename():
            print("                 %s: %s (%s)" % (part.get_content_disposition(), part.get_filename(),
                                                    part.get_content_type()))
PY
fi
if [ -n "$printer_pid" ]; then
  for _ in $(seq 1 100); do
    [ -n "$(find "$printer_spool" -name '*.pdf' 2>/dev/null)" ] && break
    sleep 0.1
  done
  printed=$(find "$printer_spool" -name '*.pdf' | head -1)
  if [ -n "$printed" ]; then
    echo "printed:         $printed ($(pdfinfo "$printed" 2>/dev/null | sed -n 's/^Pages: *//p') pages, kept by ippeveprinter)"
  else
    echo "printed:         nothing reached the printer (see $product/printer.log)"
  fi
else
  echo "printed:         no printer (ippeveprinter or dbus-daemon missing)"
fi

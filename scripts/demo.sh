#!/usr/bin/env bash
# Whole roads through the host stand-in, each printing its transcript and
# where its outputs are: a caller leaves a voice message in the mailbox of a
# user with an e-mail address (MP3 and A-law WAV, call-log row, mail); a
# caller is put through by the call-through point; a network client's
# call-back request joins two parties; a network client sends a fax at once,
# and another one through the fax queue (pagejobs hands the job to txpage;
# the first try finds the line busy, the second goes out: archive rows,
# documents, reports, the pages sent and the mails). Everything goes below
# $KOVA_COMMON_APPDATA (default: a folder inside the build tree), so the demo
# needs no root and leaves the machine clean.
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

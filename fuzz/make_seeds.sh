#!/usr/bin/env bash
# Makes the seeds of the fuzz targets that read documents, requests and
# settings, each with the tool that makes such input in real use:
# Ghostscript and qpdf for PDF, Ghostscript for pictures, sox for speech,
# Python's configparser for the profile and Python's email and urllib for
# the CGI requests. The seeds are committed; run this again after a change
# to what they should hold.
set -euo pipefail
cd "$(dirname "$0")"
seeds=$(pwd)/seeds
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
letter=../tests/e2e/rxpage/letter.ps

# PDF: the scenarios' two-page letter, a page with a picture, the same
# uncompressed, and one locked with a password.
mkdir -p "$seeds/pdf"
ps2pdf -dPDFSETTINGS=/screen "$letter" "$seeds/pdf/letter.pdf"
cat >"$tmp/picture.ps" <<'EOF'
%!PS
<< /PageSize [200 100] >> setpagedevice
20 20 translate 160 60 scale
8 4 8 [8 0 0 4 0 0] {<00ff00ff00ff00ff 80808080c0c0c0c0 ff00ff00ff00ff00 10203040506070ff>} image
showpage
EOF
ps2pdf "$tmp/picture.ps" "$seeds/pdf/picture.pdf"
qpdf --qdf --object-streams=disable "$seeds/pdf/picture.pdf" "$seeds/pdf/picture_qdf.pdf"
qpdf --encrypt secret secret 256 -- "$seeds/pdf/picture.pdf" "$seeds/pdf/locked.pdf"

# Scenarios: one of every kind of call and request, with the files they name.
mkdir -p "$seeds/scenario"
for f in answer/demo.scn rxpage/fax.scn ringport/callback.scn redialer/request.scn txpage/queue.scn; do
  cp "../tests/e2e/$f" "$seeds/scenario/$(dirname "$f")_$(basename "$f")"
done
cp ../tests/e2e/txpage/twopage.tif "$seeds/scenario/"
cp "$seeds/pdf/letter.pdf" "$seeds/scenario/"
sox -n -r 8000 -b 16 -c 1 -e signed-integer "$seeds/scenario/speech.wav" synth 0.05 sine 440

# Profile texts as an INI writer leaves them.
mkdir -p "$seeds/profile"
python3 - "$seeds/profile" <<'EOF'
import configparser, sys
out = sys.argv[1]
cp = configparser.ConfigParser(interpolation=None)
cp.optionxform = str
cp["main"] = {"name": "KOVATEL", "basedir": "/opt/kova", "maxlogfilesize": "1048576",
              "printmode": "-2", "print_duplicates": "yes", "silence_clip_value": ""}
cp["spool"] = {"fax.in": "fax.in\\", "mail.out": "/var/spool/kova/mail.out/"}
cp["cgi"] = {"folders": "spool; /srv/upload ;tmp"}
cp["smtp"] = {"agent": '"KOVATEL Mailer"', "password": "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF2A"}
cp["tts"] = {"dll": "tools/kovatts.so", "pcm_record": "record"}
with open(out + "/kova.kvp", "w", newline="\r\n") as f:
    cp.write(f, space_around_delimiters=False)
cp2 = configparser.ConfigParser(interpolation=None)
cp2["kvhost"] = {"odbc": "DSN=kova;UID=sa", "outbox": "'mail.out'"}
cp2["MAIN"] = {"Name": "  zweite Anlage  "}
with open(out + "/spaced.kvp", "w") as f:
    cp2.write(f)
EOF

# CGI requests: the environment lines, an empty line, then the body.
mkdir -p "$seeds/cgiinput"
python3 - "$seeds/cgiinput" <<'EOF'
import sys, urllib.parse
from email.mime.multipart import MIMEMultipart
from email.mime.base import MIMEBase
from email.mime.text import MIMEText
out = sys.argv[1]

def form(fields, files):
    msg = MIMEMultipart("form-data")
    for name, value in fields:
        part = MIMEText(value, "plain", "utf-8")
        part.add_header("Content-Disposition", "form-data", name=name)
        msg.attach(part)
    for name, filename, ctype, data in files:
        part = MIMEBase(*ctype.split("/"))
        part.set_payload(data)
        part.add_header("Content-Disposition", "form-data", name=name, filename=filename)
        msg.attach(part)
    raw = msg.as_bytes()
    head, body = raw.split(b"\n\n", 1)
    return msg.get_boundary(), body.replace(b"\n", b"\r\n")

def request(path, env, body=b""):
    lines = [f"{k}={v}" for k, v in env]
    with open(path, "wb") as f:
        f.write("\n".join(lines).encode("latin-1") + b"\n\n" + body)

query = urllib.parse.urlencode({"job": "4711", "user": "ameier", "back": "/fax/done.html"})
boundary, body = form([("redir", "/fax/done.html")], [("file", "brief.pdf", "application/pdf", b"%PDF-1.4\n%EOF\n")])
request(out + "/docpost.req", [("REQUEST_METHOD", "POST"), ("QUERY_STRING", query),
        ("CONTENT_TYPE", "multipart/form-data; boundary=" + boundary), ("CONTENT_LENGTH", str(len(body))),
        ("file", "@TMP@/up/doc.pdf"), ("dest", "@TMP@/up/out.tif"), ("redir", "/fax/done.html")], body)
boundary, body = form([("text", "Guten Tag, hier spricht die Zentrale.")], [])
request(out + "/speakpost.req", [("REQUEST_METHOD", "POST"), ("CONTENT_TYPE", "multipart/form-data; boundary=" + boundary),
        ("text", "Guten Tag, hier spricht die Zentrale."), ("KVP_FILENAME", "kova.kvp"), ("Dest", "@TMP@/up/ansage.wav"),
        ("HTTP_USER_AGENT", "Mozilla/5.0")], body)
request(out + "/links.req", [("REQUEST_METHOD", "GET"),
        ("QUERY_STRING", urllib.parse.urlencode({"file": "../../etc/passwd", "x": "a\r\nb"})),
        ("file", "@TMP@/up/passwd"), ("dest", "@TMP@/up/parent/up/../../x.tif"), ("FILE", "@TMP@/up/root/etc/hosts"),
        ("redir", "http://example.com/%0d%0aSet-Cookie:x")])
EOF

# Documents docpost's renderer draws itself: texts and pictures.
mkdir -p "$seeds/docrender"
printf 'Bestellung Nr. 4711\r\n\r\nSehr geehrte Frau M\xfcller,\tbitte liefern Sie\r\n\f\x80 Seite 2\n' >"$seeds/docrender/latin1.txt"
printf 'Gr\xc3\xbc\xc3\x9fe aus K\xc3\xb6ln \xe2\x82\xac\n\tTab\fSeite 2\r' >"$seeds/docrender/utf8.txt"
gs -q -dSAFER -dBATCH -dNOPAUSE -r12 -sDEVICE=jpeg -sOutputFile="$seeds/docrender/picture.jpg" "$tmp/picture.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -r12 -sDEVICE=jpeggray -sOutputFile="$seeds/docrender/gray.jpg" "$tmp/picture.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -r12 -sDEVICE=pnggray -sOutputFile="$seeds/docrender/gray.png" "$tmp/picture.ps"
# The picture as print workflows (CMYK, Adobe's inverted inks) and optimising
# tools (progressive) save it.
convert "$seeds/docrender/picture.jpg" -colorspace CMYK "$seeds/docrender/cmyk.jpg"
jpegtran -progressive -outfile "$seeds/docrender/progressive.jpg" "$seeds/docrender/picture.jpg"

# A phone's photo: stored as the sensor lies, with the EXIF orientation that
# turns it upright (Pillow writes the block as cameras do).
/usr/bin/python3 - "$seeds/docrender/photo_exif6.jpg" <<'EOF'
import sys
from PIL import Image
im = Image.new("RGB", (64, 48), (200, 200, 200))
im.paste((20, 60, 120), (0, 0, 32, 16))
exif = Image.Exif()
exif[0x010F] = "Phonemaker"
exif[0x0110] = "Phone 12"
exif[0x0112] = 6
im.save(sys.argv[1], quality=90, exif=exif.tobytes())
EOF

# TIFF pages shown otherwise than stored, as a scanner stores a page fed
# sideways: the picture flipped and turned in every orientation (tiffset
# writes the tag), a page stored higher than wide on its side, and one such
# above the fuzz target's page budget (a million pixels) in Group 4.
mkdir -p "$seeds/tiff"
gs -q -dSAFER -dBATCH -dNOPAUSE -r36 -sDEVICE=tiffgray -sCompression=lzw -sOutputFile="$tmp/wide.tif" "$tmp/picture.ps"
for o in 2 3 4 5 6 7 8; do
  cp "$tmp/wide.tif" "$seeds/tiff/orientation$o.tif"
  tiffset -s 274 "$o" "$seeds/tiff/orientation$o.tif"
done
cat >"$tmp/tall.ps" <<'EOF'
%!PS
<< /PageSize [100 200] >> setpagedevice
20 20 translate 60 160 scale
4 8 8 [4 0 0 8 0 0] {<00ff00ff00ff00ff 80808080c0c0c0c0 ff00ff00ff00ff00 10203040506070ff>} image
showpage
EOF
gs -q -dSAFER -dBATCH -dNOPAUSE -r36 -sDEVICE=tiffgray -sCompression=lzw -sOutputFile="$seeds/tiff/tall_side6.tif" "$tmp/tall.ps"
tiffset -s 274 6 "$seeds/tiff/tall_side6.tif"
gs -q -dSAFER -dBATCH -dNOPAUSE -r600 -sDEVICE=tiffg4 -sOutputFile="$seeds/tiff/tall_side8_large.tif" "$tmp/tall.ps"
tiffset -s 274 8 "$seeds/tiff/tall_side8_large.tif"

# Network clients' requests: the fields as the scenario files write them,
# then the document. A call-back, a fax at once, a queued fax, a question
# about a job, a cancel and a login of the directory's kind.
mkdir -p "$seeds/request"
printf 'redialer\nVersion = 32\nSourceId = 0301234567\nTargetId = 0307654321\nUser = pschulz\nPassword = Geheim\n' \
  >"$seeds/request/callback.req"
{ printf 'Version = 32\nAuthType = 1\nUser = ameier\nPassword = Geheim\nTargetId = 0301234567\nSourceName = Anna Meier\nTsid = +49 30 7654321\nEmail = anna.meier@example.com\nOptions = 0x2\n\n'
  cat ../tests/e2e/txpage/twopage.tif; } >"$seeds/request/at_once.req"
{ printf 'Version = 32\nAuthType = 1\nUser = ameier\nPassword = Geheim\nGuid = {0E5C1B2A-6F31-4C1E-9A55-2D4B7E9F0001}\nTargetId = 0301234567\nEmail = anna.meier@example.com\nOptions = 0x24\nRepeatMax = 3\nRepeatAfter = 10\n\n'
  cat "$seeds/sff/doc_small.sff"; } >"$seeds/request/queued.req"
printf 'Version = 32\nAuthType = 1\nUser = ameier\nPassword = Geheim\nGuid = {0E5C1B2A-6F31-4C1E-9A55-2D4B7E9F0001}\nOptions = 0x20\n' \
  >"$seeds/request/query.req"
printf 'Version = 32\nAuthType = 1\nUser = ameier\nPassword = Geheim\nGuid = {0E5C1B2A-6F31-4C1E-9A55-2D4B7E9F0001}\nOptions = 0x220\n' \
  >"$seeds/request/cancel.req"
printf 'Version = 32\nAuthType = 2\nIwaName = ameier.ad\nIwaDomain = KOVA\nIwaSid = S-1-5-21-7\nTargetId = 0301234567\nfill Email = a\nOptions = 0x20\n\n%%PDF-1.4\n' \
  >"$seeds/request/directory.req"

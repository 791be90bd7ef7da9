#!/usr/bin/env python3
"""Reads what a voice-mail dialog left behind, for the end-to-end tests.

  voicetool.py rows DB SQL    one line per row, the columns joined by "|"
  voicetool.py mail EML       the mail as Python's email module reads it:
                              "subject=", "to=", "part=" lines per MIME part,
                              "attachment=NAME|TYPE|BYTES" and "text=" lines
  voicetool.py listen PORTFILE LOGFILE
                              answers HTTP GETs with 200 on a free port (its
                              number written to PORTFILE), one request line
                              and user agent per request into LOGFILE
"""
import email
import email.header
import email.policy
import http.server
import sqlite3
import sys


def rows(db, sql):
    con = sqlite3.connect(db)
    for row in con.execute(sql):
        print("|".join("" if v is None else str(v) for v in row))


def mail(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print("subject=" + str(msg["subject"]))
    print("to=" + str(msg["to"]))
    for part in msg.walk():
        print("part=" + part.get_content_type())
        if part.get_content_disposition() in ("attachment", "inline") and part.get_filename():
            data = part.get_payload(decode=True) or b""
            print("attachment=%s|%s|%d" % (part.get_filename(), part.get_content_type(), len(data)))
        elif part.get_content_type() == "text/plain":
            charset = part.get_content_charset() or "us-ascii"
            print("charset=" + charset)
            for line in part.get_payload(decode=True).decode(charset).splitlines():
                print("text=" + line)


def listen(portfile, logfile):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(logfile, "a") as log:
                log.write("GET %s|%s\n" % (self.path, self.headers.get("User-Agent", "")))
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever()


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "rows":
        rows(sys.argv[2], sys.argv[3])
    elif command == "mail":
        mail(sys.argv[2])
    elif command == "listen":
        listen(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + command)

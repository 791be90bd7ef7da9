#!/usr/bin/env python3
"""Small helpers of scripts/demo.sh, each a subcommand:

  port                      a TCP port on 127.0.0.1 that is free now
  listen PORTFILE LOGFILE   a web server on 127.0.0.1 that answers every GET
                            with 200 and appends its path to LOGFILE (the
                            receiver of the job notifications); it writes
                            its port to PORTFILE and runs until killed
  mails FILE...             reads each .eml with Python's email module and
                            prints its To, Subject and attached files;
                            fails when a file is no mail
"""
import email
import email.policy
import http.server
import os
import socket
import sys


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
    s.close()


def listen(portfile, logfile):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(logfile, "a") as f:
                f.write("GET %s (%s)\n" % (self.path, self.headers.get("User-Agent", "")))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(portfile + ".new", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(portfile + ".new", portfile)
    server.serve_forever()


def mails(*paths):
    ok = True
    for path in paths:
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        if not msg["to"] or not msg["subject"]:
            print("%s: no mail (To or Subject missing)" % path)
            ok = False
            continue
        print("%s" % path)
        print("  To: %s" % msg["to"])
        print("  Subject: %s" % msg["subject"])
        for part in msg.walk():
            if part.get_filename():
                size = len(part.get_content() if part.get_content_maintype() != "text" else
                           part.get_content().encode())
                print("  %s: %s (%s, %d bytes)" % (part.get_content_disposition(), part.get_filename(),
                                                   part.get_content_type(), size))
    return ok


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    if cmd == "port":
        free_port()
    elif cmd == "listen":
        listen(*args)
    elif cmd == "mails":
        return 0 if mails(*args) else 1
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

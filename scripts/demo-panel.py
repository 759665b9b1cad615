#!/usr/bin/env python3
"""A stand-in panel for scripts/run.sh: prints every result the agent posts.

Usage: demo-panel.py HOST:PORT

Listens on HOST:PORT (a loopback address: the example configuration's
panel_url) and answers every POST with 200. Each result is printed as

    ==> demo panel: result of task demo-1: status: success, message: root=**************** vnc_pass=******** vnc_port=5900

The two generated passwords are shown as stars: a terminal's scroll-back is no
place for them. Anything else posted is printed as it came.
"""
import http.server
import ipaddress
import json
import re
import signal
import socket
import sys

SECRET = re.compile(r"\b(root|vnc_pass)=(\S+)")


def masked(message):
    return SECRET.sub(lambda m: m.group(1) + "=" + "*" * len(m.group(2)), message)


def say(text):
    print("==> demo panel: " + text, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        try:
            result = json.loads(body)
            say("result of task %s: status: %s, message: %s"
                % (result.get("task_id"), result.get("status"), masked(str(result.get("message")))))
        except (ValueError, AttributeError):
            say("%s %s: %s" % (self.command, self.path, masked(body)))

    def log_message(self, fmt, *args):
        pass  # one line per result is enough


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo-panel.py HOST:PORT")
    host, _, port = sys.argv[1].rpartition(":")
    host = host.strip("[]")
    if not ipaddress.ip_address(host).is_loopback:
        sys.exit("demo-panel.py: listens on loopback addresses only, not " + host)
    if ":" in host:
        http.server.ThreadingHTTPServer.address_family = socket.AF_INET6
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    # Ctrl-C or a TERM from run.sh: stop quietly.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say("listening on http://%s:%s/agent/result" % (host, port))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

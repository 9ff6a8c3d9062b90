#!/usr/bin/env python3
"""The support site on loopback, for tests, the demo and the benchmarks.

Serves over HTTPS with the test CA's `localhost` certificate (scripts/make-test-ca.sh):

  GET  /support/download/<platform>   the RustDesk download (see "Download" below)
  POST /api/v1/remote-pairing         registration, scripted answers
  POST /api/v1/remote-pairing/status  status, scripted answers
  POST /api/v1/remote-pairing/checks  the server check's results (optional for a site),
                                      scripted answers; without a script 200 {}
  GET  /support                       the support page

and a small control API for tests:

  POST /_control/script    {"pairing": [...], "status": [...], "checks": [...]} appends
                           answers; an answer is {"status": 500, "body": "..."} or
                           {"drop": true} (close without answering), or {"status": 307,
                           "location": URL} ("{http}" in URL stands for the plain-http
                           origin), optionally with "delay" in seconds before it; "body_size":
                           N makes the body a JSON object {"status": "ready", "pad": ...}
                           of exactly N bytes (at least 40); "close": true closes the
                           connection after the answer without saying so beforehand, as a
                           server does with a kept connection that has idled too long
  POST /_control/download  {"size": N, ...} sets the download's defaults (keys as below)
  POST /_control/reset     forgets scripts, recorded requests and download defaults, and
                           puts the RustDesk stand-in back into mode "key"
  POST /_control/rustdesk  {"mode": M}: the RustDesk stand-in's mode (tools/rustdesk-standin)
  POST /_control/release   lets held downloads go on (see hold below)
  GET  /_control/requests  what was received: [{"method", "path", "headers": [[name,
                           value], ...], "body", "connection"}, ...] in order; "connection"
                           numbers the connections from 1 in the order they were opened
  GET  /_control/connections  {"open": [number, ...]}: the connections still open
  GET  /_control/pairings  the help desk's record: {pairing code: RustDesk ID} as the
                           last accepted (200) registration of each code left it; a
                           registration for an open request replaces its ID

Download: the defaults come from the command line or /_control/download; a query
string overrides them per request, so parallel tests need no shared state:
  size=N          body length in bytes (content: byte i is i % 251; with
                  --download-file the file's content, padded past 1,000,000 bytes)
  status=N        answer with this status and a short text instead
  redirects=K     K redirects (302) before the answer
  to_http=1       the last redirect goes to the plain-http port
  back_to_https=1 on the plain-http port: one more redirect, back to the https port
  drop_after=M    announce the full length, send M bytes, then drop the connection
  stall_after=M   send M bytes, then stall for stall_seconds (default 30) and drop
  rate=B          send at most B bytes per second
  framing=F       how the body's end shows: "length" (default), "chunked", or "close"
                  (no length; the end is a real TLS close, or with drop_after a cut one)
  hold=1          send the head and the first 64 KiB, then wait for /_control/release
                  (at most hold_seconds, default 120): a download that stays busy
                  until a test has seen what it shows meanwhile

Without a script the pairing endpoints answer 200 {"status": "ready"}. With
--mode helpdesk they play a help desk instead: registration accepted, the request
"connected" a few seconds later and "completed" a little after that.

A simulator on a fixed port also runs a stand-in RustDesk server on loopback
(tools/rustdesk-standin) on that port less 10000 (TCP and UDP) and less 20000 (the
relay), where the test builds' server check looks (scripts/lib.sh).

The simulator ends by itself when the process that started it goes away, or
after --idle-timeout seconds without a request.
"""

import argparse
import errno
import http.server
import importlib.util
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

PATTERN_PERIOD = 251
CHUNK = 1 << 20
MIN_FILE_SIZE = 1_000_000


def pattern_block():
    # A megabyte of the repeating pattern, doubled so any offset can slice a full chunk.
    base = bytes(i % PATTERN_PERIOD for i in range(PATTERN_PERIOD))
    reps = (2 * CHUNK) // PATTERN_PERIOD + 2
    return base * reps


BLOCK = pattern_block()


class Simulator:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.last_activity = time.monotonic()
        self.file_body = None
        if args.download_file:
            with open(args.download_file, "rb") as f:
                body = f.read()
            if len(body) <= MIN_FILE_SIZE:
                # Line-shaped padding keeps a script readable and an executable intact.
                line = b"#" * 63 + b"\n"
                need = MIN_FILE_SIZE + 1 - len(body) + 1
                body += b"\n" + line * (need // len(line) + 1)
            self.file_body = body
        self.reset()
        self.http_port = 0
        # Connections are numbered for the life of the simulator, not reset.
        self.opened = 0
        self.open = set()
        self.local = threading.local()  # the connection this handler thread serves
        self.rustdesk = None
        self.standin_modes = ()

    def reset(self):
        with self.lock:
            self.released = threading.Event()
            self.scripts = {"pairing": [], "status": [], "checks": []}
            self.requests = []
            self.pairings = {}
            self.helpdesk = {}
            self.download_defaults = {
                "size": str(self.args.download_size),
            }

    def touch(self):
        with self.lock:
            self.last_activity = time.monotonic()

    def record(self, method, path, headers, body):
        with self.lock:
            self.requests.append(
                {
                    "method": method,
                    "path": path,
                    "headers": [[k, v] for k, v in headers.items()],
                    "body": body.decode("utf-8", "replace"),
                    "connection": getattr(self.local, "connection", 0),
                }
            )

    def connection_opened(self):
        with self.lock:
            self.opened += 1
            self.open.add(self.opened)
            self.local.connection = self.opened
            return self.opened

    def connection_closed(self, number):
        with self.lock:
            self.open.discard(number)

    def next_answer(self, kind):
        with self.lock:
            queue = self.scripts[kind]
            return queue.pop(0) if queue else None

    def helpdesk_answer(self, kind, code):
        now = time.monotonic()
        with self.lock:
            if kind == "pairing":
                self.helpdesk.setdefault(code, now)
                return {"status": 200, "body": json.dumps({"status": "ready"})}
            started = self.helpdesk.get(code)
        if started is None:
            return {"status": 404, "body": json.dumps({"code": "unknown_code"})}
        elapsed = now - started
        if elapsed < self.args.connect_after:
            state = "ready"
        elif elapsed < self.args.connect_after + self.args.complete_after:
            state = "connected"
        else:
            state = "completed"
        return {"status": 200, "body": json.dumps({"status": state})}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZQSupportSimulator/1"

    def log_message(self, fmt, *args):
        if self.server.sim.args.verbose:
            sys.stderr.write("simulator: " + (fmt % args) + "\n")

    @property
    def sim(self):
        return self.server.sim

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_text(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- routing ---

    def do_GET(self):
        self.sim.touch()
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/support/download/"):
            self.sim.record("GET", self.path, self.headers, b"")
            self.download(url)
        elif url.path == "/support":
            self.sim.record("GET", self.path, self.headers, b"")
            query = urllib.parse.parse_qs(url.query)
            ident = (query.get("rustdesk_id") or [""])[0]
            page = (
                "<!doctype html><html lang=nl><meta charset=utf-8><title>Support</title>"
                "<h1>Meekijken</h1><p>RustDesk-ID: <span id=rustdesk_id>%s</span></p></html>"
                % (ident.replace("&", "&amp;").replace("<", "&lt;"),)
            )
            self.send_text(200, page, "text/html; charset=utf-8")
        elif url.path == "/_control/requests":
            with self.sim.lock:
                body = json.dumps(self.sim.requests)
            self.send_text(200, body)
        elif url.path == "/_control/connections":
            with self.sim.lock:
                body = json.dumps({"open": sorted(self.sim.open)})
            self.send_text(200, body)
        elif url.path == "/_control/pairings":
            with self.sim.lock:
                body = json.dumps(self.sim.pairings)
            self.send_text(200, body)
        else:
            self.send_text(404, json.dumps({"code": "not_found"}))

    def do_POST(self):
        self.sim.touch()
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_control/"):
            self.control(url.path, body)
            return
        kinds = {"/api/v1/remote-pairing": "pairing", "/api/v1/remote-pairing/status": "status",
                 "/api/v1/remote-pairing/checks": "checks"}
        kind = kinds.get(url.path)
        self.sim.record("POST", self.path, self.headers, body)
        if kind is None:
            self.send_text(404, json.dumps({"code": "not_found"}))
            return
        answer = self.sim.next_answer(kind)
        if answer is None and kind == "checks":
            answer = {"status": 200, "body": "{}"}
        if answer is None:
            if self.sim.args.mode == "helpdesk":
                try:
                    code = json.loads(body or b"{}").get("pairing_code", "")
                except (ValueError, AttributeError):
                    code = ""
                answer = self.sim.helpdesk_answer(kind, code)
            else:
                answer = {"status": 200, "body": json.dumps({"status": "ready"})}
        if kind == "pairing" and int(answer.get("status", 200)) == 200 and not answer.get("drop"):
            try:
                fields = json.loads(body or b"{}")
                with self.sim.lock:
                    self.sim.pairings[str(fields.get("pairing_code", ""))] = str(
                        fields.get("rustdesk_id", ""))
            except (ValueError, AttributeError):
                pass
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("drop"):
            self.drop()
            return
        if answer.get("body_size"):
            size = int(answer["body_size"])
            head = '{"status": "ready", "pad": "'
            answer = dict(answer, body=head + "x" * (size - len(head) - 2) + '"}')
        if answer.get("location"):
            location = answer["location"].replace("{http}", "http://localhost:%d" % self.sim.http_port)
            self.send_response(int(answer.get("status", 307)))
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_text(int(answer.get("status", 200)), answer.get("body", ""))
        if answer.get("close"):
            self.close_connection = True

    def control(self, path, body):
        try:
            data = json.loads(body or b"{}")
        except ValueError:
            self.send_text(400, json.dumps({"code": "bad_json"}))
            return
        if path == "/_control/script":
            with self.sim.lock:
                for kind in ("pairing", "status", "checks"):
                    self.sim.scripts[kind].extend(data.get(kind, []))
        elif path == "/_control/download":
            with self.sim.lock:
                self.sim.download_defaults.update({k: str(v) for k, v in data.items()})
        elif path == "/_control/reset":
            self.sim.reset()
            if self.sim.rustdesk:
                self.sim.rustdesk.set_mode("key")
        elif path == "/_control/rustdesk":
            if not self.sim.rustdesk or data.get("mode") not in self.sim.standin_modes:
                self.send_text(400, json.dumps({"code": "bad_mode"}))
                return
            self.sim.rustdesk.set_mode(data["mode"])
        elif path == "/_control/release":
            with self.sim.lock:
                self.sim.released.set()
        else:
            self.send_text(404, json.dumps({"code": "not_found"}))
            return
        self.send_text(200, json.dumps({"ok": True}))

    # --- the download ---

    def download(self, url):
        with self.sim.lock:
            params = dict(self.sim.download_defaults)
        params.update({k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()})
        redirects = int(params.get("redirects", "0"))
        if self.server.plain and params.pop("back_to_https", None) == "1":
            query = urllib.parse.urlencode(params)
            self.send_response(302)
            self.send_header("Location", "https://localhost:%d%s?%s" % (self.sim.https_port, url.path, query))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if redirects > 0 and not self.server.plain:
            params["redirects"] = str(redirects - 1)
            query = urllib.parse.urlencode(params)
            if redirects == 1 and params.get("to_http") == "1":
                target = "http://localhost:%d%s?%s" % (self.sim.http_port, url.path, query)
            else:
                target = "%s?%s" % (url.path, query)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = int(params.get("status", "200"))
        if status != 200:
            self.send_text(status, "Niet gevonden\n", "text/plain; charset=utf-8")
            return
        body = self.sim.file_body
        size = len(body) if body is not None else int(params.get("size", "0"))
        drop_after = int(params["drop_after"]) if "drop_after" in params else None
        stall_after = int(params["stall_after"]) if "stall_after" in params else None
        rate = int(params["rate"]) if "rate" in params else None
        framing = params.get("framing", "length")
        with self.sim.lock:
            released = self.sim.released
        hold = params.get("hold") == "1" and not released.is_set()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        write = self.wfile.write
        if framing == "chunked":
            def write(chunk):
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
        sent = 0
        started = time.monotonic()
        try:
            while sent < size:
                limit = size
                if drop_after is not None:
                    limit = min(limit, drop_after)
                if stall_after is not None:
                    limit = min(limit, stall_after)
                if sent >= limit:
                    if stall_after is not None and sent >= stall_after:
                        time.sleep(float(params.get("stall_seconds", "30")))
                    self.drop()
                    return
                n = min(CHUNK, limit - sent)
                if rate:
                    n = min(n, max(1, rate // 10))
                if hold:
                    n = min(n, 65536)
                if body is not None:
                    chunk = body[sent : sent + n]
                else:
                    off = sent % PATTERN_PERIOD
                    chunk = BLOCK[off : off + n]
                write(chunk)
                sent += n
                if hold:
                    self.wfile.flush()
                    released.wait(float(params.get("hold_seconds", "120")))
                    hold = False
                if rate:
                    ahead = sent / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
                self.sim.touch()
            if framing == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            elif framing == "close":
                self.wfile.flush()
                self.close_tls()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def close_tls(self):
        """Ends the connection with a TLS close_notify: a real end, not a cut."""
        if not isinstance(self.connection, ssl.SSLSocket):
            return
        try:
            self.connection.settimeout(5)
            self.connection.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, sim, context):
        self.sim = sim
        self.context = context
        self.plain = context is None
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow
        # client never holds up the others.
        if self.context is not None:
            try:
                request.settimeout(60)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        number = self.sim.connection_opened()
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            # Closed here, so that the connection counts as closed only once it is.
            self.shutdown_request(request)
            self.sim.connection_closed(number)

    def handle_error(self, request, client_address):
        if self.sim.args.verbose:
            super().handle_error(request, client_address)


def watch(sim, args, parent):
    while True:
        time.sleep(0.5)
        gone = args.parent_watch and os.getppid() != parent
        idle = args.idle_timeout > 0 and time.monotonic() - sim.last_activity > args.idle_timeout
        if gone or idle:
            os._exit(0)


def bind(make, wait):
    deadline = time.monotonic() + wait
    while True:
        try:
            return make()
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                raise
            time.sleep(0.5)


def load_standin(root):
    path = os.path.join(root, "tools", "rustdesk-standin", "standin.py")
    found = importlib.util.spec_from_file_location("standin", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    p.add_argument("--port", type=int, default=int(os.environ.get("ZQ_TEST_PORT", "47443")),
                   help="HTTPS port; 0 picks a free one (see --ready-file)")
    p.add_argument("--http-port", type=int, default=0, help="plain-http port for redirects to http")
    p.add_argument("--bind-wait", type=float, default=0.0,
                   help="seconds to wait for a port that is in use (another test run)")
    p.add_argument("--cert-dir", default=os.path.join(root, "build", "testca"),
                   help="folder with server.pem and server.key")
    p.add_argument("--ready-file", help="written once listening: the HTTPS and HTTP ports")
    p.add_argument("--download-size", type=int, default=1_500_000)
    p.add_argument("--download-file", help="serve this file as the download")
    p.add_argument("--mode", choices=["script", "helpdesk"], default="script")
    p.add_argument("--connect-after", type=float, default=4.0, help="helpdesk: seconds to 'connected'")
    p.add_argument("--complete-after", type=float, default=6.0,
                   help="helpdesk: seconds from 'connected' to 'completed'")
    p.add_argument("--idle-timeout", type=float, default=900.0, help="0 keeps running")
    p.add_argument("--no-parent-watch", dest="parent_watch", action="store_false",
                   help="keep running when the starting process ends")
    p.add_argument("--rustdesk-port", type=int, default=-1,
                   help="the RustDesk stand-in's port (TCP and UDP); default: --port less 10000, "
                        "none with --port 0; 0 runs none")
    p.add_argument("--rustdesk-relay-port", type=int, default=-1,
                   help="the stand-in's relay port; default: --port less 20000")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    if args.rustdesk_port < 0:
        args.rustdesk_port = args.port - 10000 if args.port > 10000 else 0
    if args.rustdesk_relay_port < 0:
        args.rustdesk_relay_port = args.port - 20000 if args.port > 20000 else 0

    sim = Simulator(args)
    threading.Thread(target=watch, args=(sim, args, os.getppid()), daemon=True).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.cert_dir, "server.pem"),
                            os.path.join(args.cert_dir, "server.key"))
    tls = bind(lambda: Server(("127.0.0.1", args.port), sim, context), args.bind_wait)
    plain = bind(lambda: Server(("127.0.0.1", args.http_port), sim, None), args.bind_wait)
    sim.http_port = plain.server_address[1]
    sim.https_port = tls.server_address[1]
    if args.rustdesk_port and args.rustdesk_relay_port:
        standin = load_standin(root)
        sim.standin_modes = tuple(m for m in standin.MODES if m != "closed")
        sim.rustdesk = standin.StandIn("key", args.rustdesk_port, args.rustdesk_relay_port, args.bind_wait)

    for server in (tls, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d %d\n" % (tls.server_address[1], sim.http_port))
        os.replace(tmp, args.ready_file)
    sys.stderr.write("simulator: https://localhost:%d (http %d, mode %s)\n"
                     % (tls.server_address[1], sim.http_port, args.mode))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        os._exit(0)


if __name__ == "__main__":
    main()

"""Starts zq-desk for a test or the demo: its own folder, settings, files and
PID namespace, on a free port (or the one given), and ends it again."""
import hashlib
import os
import re
import signal
import socket
import sqlite3
import ssl
import subprocess
import time
import http.client
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NSRUN = os.path.join(ROOT, "scripts", "nsrun.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(proc, port, seconds, why_ended):
    """Until something accepts on the port; an error with why_ended() when
    the process ends first, or after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(why_ended())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def read_until(sock, marker, seconds):
    """Reads from sock until marker has come, within seconds; what came."""
    end = time.monotonic() + seconds
    got = b""
    while marker not in got:
        left = end - time.monotonic()
        assert left > 0, f"waited {seconds} s for {marker!r}; got {got[-200:]!r}"
        sock.settimeout(left)
        try:
            part = sock.recv(4096)
        except socket.timeout:
            continue
        assert part, f"stream ended before {marker!r}; got {got[-200:]!r}"
        got += part
    return got


def pattern_file(path, size, seed):
    """A file of `size` bytes that differs per seed."""
    block = hashlib.sha256(seed.encode()).digest() * 2048
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:left])
            left -= len(block)
    return path


class PgRows:
    """Reads on a PostgreSQL database through psql, shaped like sqlite3's
    (`?` parameters, fetchone/fetchall); every value comes back as text."""

    def __init__(self, pg, database):
        self.pg = pg
        self.database = database
        self.rows = []

    def execute(self, sql, params=()):
        numbered = iter(range(1, len(params) + 1))
        text = re.sub(r"\?", lambda _: f":'p{next(numbered)}'", sql)
        values = {f"p{i + 1}": v for i, v in enumerate(params)}
        out = self.pg.psql(text + ";", database=self.database, **values)
        self.rows = [tuple(line.split("|")) for line in out.splitlines()]
        return self

    def fetchone(self):
        return self.rows[0] if self.rows else None

    def fetchall(self):
        return self.rows

    def __iter__(self):
        return iter(self.rows)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Desk:
    def __init__(self, binary, work, testca=None, port=None, proxy=None, extra=None, files=None, pg=None,
                 pg_database="zqdesk"):
        """pg: a TempPostgres; the desk then keeps its data in its database
        pg_database instead of a SQLite file of its own."""
        self.binary = binary
        self.work = work
        self.port = port or free_port()
        self.testca = testca
        self.proxy = proxy
        os.makedirs(work, exist_ok=True)
        self.settings = os.path.join(work, "zq-desk.conf")
        self.pg = pg
        self.pg_database = pg_database
        if pg:
            pg.create_database(pg_database)
            self.database = pg.uri(pg_database)
        else:
            self.database = os.path.join(work, "desk.sqlite")
        self.access_log = os.path.join(work, "access.log")
        self.files = files or {}
        lines = [
            f"listen = 127.0.0.1:{self.port}",
            f"public_url = https://localhost:{self.port}",
            f"database = {self.database}",
            f"access_log = {self.access_log}",
        ]
        if proxy:
            lines.append(f"trusted_proxy = {proxy}")
        else:
            lines += [f"tls_certificate = {testca}/server.pem", f"tls_key = {testca}/server.key"]
        for key, path in self.files.items():
            lines.append(f"{key} = {path}")
        for key, value in (extra or {}).items():
            lines.append(f"{key} = {value}")
        with open(self.settings, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.stderr_path = os.path.join(work, "stderr.log")

    def command(self, *args, input=None):
        return subprocess.run([self.binary, "--settings", self.settings, *args], capture_output=True, text=True,
                              timeout=30, input=input)

    def new_request(self, customer="Jansen"):
        out = self.command("request", "new", "--customer", customer)
        assert out.returncode == 0, out.stderr
        return out.stdout.split()[1]

    def db(self):
        """The database, read-only, beside the running site (WAL allows it)."""
        if self.pg:
            return PgRows(self.pg, self.pg_database)
        return sqlite3.connect(f"file:{self.database}?mode=ro", uri=True)

    def move(self, code, state):
        out = self.command("request", state, code)
        assert out.returncode == 0, out.stderr

    def start(self):
        self.stderr = open(self.stderr_path, "a")
        self.proc = subprocess.Popen([sys.executable, NSRUN, self.binary, "--settings", self.settings, "serve"],
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        wait_listening(self.proc, self.port, 20, lambda: f"zq-desk ended at start: {self.log()}")
        return self

    def server_pid(self):
        """The zq-desk process itself, below nsrun's first process."""
        try:
            first = open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read().split()
            for pid in first:
                for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
                    return int(child)
        except OSError:
            pass
        return None

    def kill(self):
        """SIGKILL to the server, at once, as a crash would."""
        pid = self.server_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        self.proc.kill()
        self.proc.wait()
        self.stderr.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.stderr.close()

    def log(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def tls_context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.testca, "ca.pem"))
        return ctx

    def connection(self, source=None, timeout=10):
        if self.proxy:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                              source_address=(source, 0) if source else None)
        return http.client.HTTPSConnection("localhost", self.port, timeout=timeout, context=self.tls_context(),
                                           source_address=(source, 0) if source else None)

    def call(self, method, path, body=None, headers=None, source=None):
        """One request on a fresh connection: (status, headers dict, body bytes)."""
        conn = self.connection(source)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

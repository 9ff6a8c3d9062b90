#!/usr/bin/env python3
"""The pairing API's contract, the downloads, the support page and hostile
input, against the real zq-desk on SQLite; and the process killed at random
moments while registrations come in.

Two instances: one with TLS (the test CA's localhost certificate) and roomy
limits for the tables; one with plain HTTP behind a "proxy" (this script,
from 127.0.0.1) and tight limits, where X-Forwarded-For gives each case an
address of its own.

With --postgres both instances keep their data in PostgreSQL (a server of
the test's own, one database each) instead of SQLite files.

Usage: contract.py --build DIR --results DIR [--postgres] [-k NAME]
Writes desk-contract.xml (desk-contract-postgres.xml) into the results folder.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import ssl
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import junit  # noqa: E402
from desk_process import Desk, pattern_file, read_until  # noqa: E402
from pg_temp import TempPostgres  # noqa: E402

JSON = {"Content-Type": "application/json", "Accept": "application/json",
        "User-Agent": "RIReravir/1.0.4 (windows)"}
REGISTER = "/api/v1/remote-pairing"
STATUS = "/api/v1/remote-pairing/status"
CHECKS = "/api/v1/remote-pairing/checks"
with open(os.path.join(ROOT, "docs", "pairing-api.json")) as f:
    API = json.load(f)


PASSWORD = "correct-paard-batterij"
DESK_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
               "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")


def body(**members):
    return json.dumps(members).encode()


def registration(code, rid="123456789", platform="windows"):
    return body(pairing_code=code, platform=platform, rustdesk_id=rid)


class Contract:
    def __init__(self, build, work, pg=None):
        self.work = work
        testca = os.path.join(os.path.dirname(build), "testca")
        binary = os.path.join(build, "desk", "zq-desk")
        files = os.path.join(work, "files")
        os.makedirs(files)
        self.files = {
            "rustdesk_windows": pattern_file(os.path.join(files, "rustdesk.exe"), 1_200_000, "windows"),
            "rustdesk_linux": pattern_file(os.path.join(files, "rustdesk.AppImage"), 1_100_000, "linux"),
            "assistant": pattern_file(os.path.join(files, "ZQ-Support-Windows.exe"), 300_000, "assistant"),
        }
        self.tls = Desk(binary, os.path.join(work, "tls"), testca=testca, files=self.files, pg=pg,
                        pg_database="zqdesk_tls", extra={
            "api_calls_per_minute": 100000, "unknown_codes_per_hour": 10000, "support_requests_per_hour": 10000,
            "read_timeout_seconds": 2, "request_expiry_minutes": 60}).start()
        self.plain = Desk(binary, os.path.join(work, "plain"), proxy="127.0.0.1", pg=pg, pg_database="zqdesk_plain",
                          extra={
            "api_calls_per_minute": 12, "unknown_codes_per_hour": 5, "support_requests_per_hour": 2,
            "max_connections": 10, "read_timeout_seconds": 2, "login_attempts_per_quarter": 3}).start()
        # The technicians: made with the command, the password on standard input.
        for desk, name, role in ((self.tls, "anna", "technician"), (self.tls, "bram", "technician"),
                                 (self.tls, "carla", "technician"), (self.tls, "beheer", "admin"),
                                 (self.plain, "anna", "technician")):
            out = desk.command("user", "add", name, "--role", role, "--display", name.title(), input=PASSWORD + "\n")
            assert out.returncode == 0, out.stderr

    def stop(self):
        self.tls.stop()
        self.plain.stop()

    def db(self, desk):
        return desk.db()

    def stored(self, desk, code):
        with self.db(desk) as db:
            return db.execute("SELECT state, rustdesk_id, platform, customer FROM requests WHERE code = ? "
                              "ORDER BY id DESC LIMIT 1", (code,)).fetchone()

    def fresh(self, state="ready"):
        code = self.tls.new_request()
        if state != "ready":
            self.tls.move(code, state)
        return code

    # ------------------------------------------------------------ pairing API

    def api_table(self):
        """Every answer the assistant's client handles, by the request's state."""
        cases = [
            # name, state, path, body (code stands for the request's code), status, answer members
            ("register ready", "ready", REGISTER, lambda c: registration(c), 200, {"status": "ready"}),
            ("register connected", "connected", REGISTER, lambda c: registration(c, "987654321"), 200,
             {"status": "connected"}),
            ("register linux", "ready", REGISTER, lambda c: registration(c, platform="linux"), 200,
             {"status": "ready"}),
            ("register completed", "completed", REGISTER, lambda c: registration(c), 409,
             {"status": "completed", "code": "closed"}),
            ("register revoked", "revoke", REGISTER, lambda c: registration(c), 410, {"status": "revoked"}),
            ("register unknown", "ready", REGISTER, lambda c: registration("ZZZZZZZ2"), 404, {"code": "unknown"}),
            ("register lower-case code", "ready", REGISTER, lambda c: registration(c.lower()), 404, {}),
            ("register malformed ID", "ready", REGISTER, lambda c: registration(c, "12ab5678"), 422,
             {"code": "rustdesk_id"}),
            ("register short ID", "ready", REGISTER, lambda c: registration(c, "12345"), 422, {}),
            ("status ready", "ready", STATUS, lambda c: body(pairing_code=c), 200, {"status": "ready"}),
            ("status connected", "connected", STATUS, lambda c: body(pairing_code=c), 200, {"status": "connected"}),
            ("status completed", "completed", STATUS, lambda c: body(pairing_code=c), 200, {"status": "completed"}),
            ("status revoked", "revoke", STATUS, lambda c: body(pairing_code=c), 200, {"status": "revoked"}),
            ("status unknown", "ready", STATUS, lambda c: body(pairing_code="ZZZZZZZ2"), 404, {}),
            ("checks open", "ready", CHECKS, lambda c: body(pairing_code=c, port_21116="ok"), 200,
             {"status": "ready"}),
            ("checks completed", "completed", CHECKS, lambda c: body(pairing_code=c), 409, {}),
            ("checks unknown", "ready", CHECKS, lambda c: body(pairing_code="ZZZZZZZ2"), 404, {}),
        ]
        failures = []
        for name, state, path, make, status, members in cases:
            code = self.fresh("revoked" if state == "revoke" else state)
            got, headers, raw = self.tls.call("POST", path, make(code), JSON)
            answer = json.loads(raw) if raw else {}
            if got != status or any(answer.get(k) != v for k, v in members.items()):
                failures.append(f"{name}: {got} {raw!r}, expected {status} {members}")
            elif headers.get("content-type") != "application/json" or len(raw) > 200:
                failures.append(f"{name}: answer not small JSON: {headers.get('content-type')} {len(raw)}")
            # The published description names every answer the site gives.
            documented = API["paths"][path[len("/api/v1"):]]["post"]["responses"]
            if str(got) not in documented:
                failures.append(f"{name}: {got} is not in docs/pairing-api.json")
            elif "status" in answer and answer["status"] not in API["components"]["schemas"]["State"]["properties"][
                    "status"]["enum"]:
                failures.append(f"{name}: state {answer['status']} is not in docs/pairing-api.json")
        assert not failures, "\n".join(failures)

    def registration_stores_and_replaces(self):
        code = self.fresh()
        assert self.tls.call("POST", REGISTER, registration(code, "111111111"), JSON)[0] == 200
        assert self.stored(self.tls, code)[1:3] == ("111111111", "windows")
        assert self.tls.call("POST", REGISTER, registration(code, "2222222222", "linux"), JSON)[0] == 200
        assert self.stored(self.tls, code)[1:3] == ("2222222222", "linux"), self.stored(self.tls, code)

    def malformed_bodies(self):
        """Each is a 400 (or 415) and leaves the request as it was."""
        code = self.fresh()
        cases = [
            ("not JSON", b"pairing_code=" + code.encode(), JSON, 400),
            ("an array", b"[1,2]", JSON, 400),
            ("a number for the ID", json.dumps({"pairing_code": code, "platform": "windows",
                                                "rustdesk_id": 123456789}).encode(), JSON, 400),
            ("no platform", body(pairing_code=code, rustdesk_id="123456789"), JSON, 400),
            ("another platform", registration(code, platform="macos"), JSON, 400),
            ("cut off", registration(code)[:-3], JSON, 400),
            ("bad UTF-8 in a string", b'{"pairing_code":"' + code.encode() + b'","platform":"windows",'
             b'"rustdesk_id":"1234567\xff\xfe"}', JSON, 400),
            ("an overlong UTF-8 slash", b'{"pairing_code":"\xc0\xaf","platform":"windows","rustdesk_id":"1"}',
             JSON, 400),
            ("empty", b"", JSON, 400),
            ("form type", registration(code), {"Content-Type": "text/plain"}, 415),
            ("deep nesting", b"[" * 4000 + b"]" * 4000, JSON, 400),
        ]
        failures = []
        documented = API["paths"]["/remote-pairing"]["post"]["responses"]
        for name, raw, headers, status in cases:
            got, _, answer = self.tls.call("POST", REGISTER, raw, headers)
            if got != status or str(got) not in documented:
                failures.append(f"{name}: {got} {answer!r}")
        assert self.stored(self.tls, code)[:2] == ("ready", ""), self.stored(self.tls, code)
        assert not failures, "\n".join(failures)

    def checks_keep_plain_members_only(self):
        code = self.fresh()
        raw = json.dumps({"pairing_code": code, "port_21116": "key_mismatch", "name_resolves": True,
                          "udp_21116": False, "nested": {"a": 1}, "count": 3, "Upper": "x",
                          "long": "x" * 500, "list": ["a"]}).encode()
        got, _, answer = self.tls.call("POST", CHECKS, raw, JSON)
        assert got == 200, (got, answer)
        with self.db(self.tls) as db:
            rows = db.execute("SELECT name, value FROM checks JOIN requests ON requests.id = checks.request_id "
                              "WHERE code = ? ORDER BY name", (code,)).fetchall()
        assert rows == [("name_resolves", "true"), ("port_21116", "key_mismatch"), ("udp_21116", "false")], rows

    def wrong_methods(self):
        for method, path, status in [("GET", REGISTER, 405), ("GET", STATUS, 405), ("POST", "/healthz", 405),
                                     ("DELETE", "/support", 405), ("GET", "/api/v1/other", 404),
                                     ("GET", "/nothing", 404)]:
            got = self.tls.call(method, path)[0]
            assert got == status, f"{method} {path}: {got}"

    # ------------------------------------------------------------ downloads

    def rustdesk_downloads(self):
        log = self.tls.log()
        for platform, key in [("windows", "rustdesk_windows"), ("linux", "rustdesk_linux")]:
            data = open(self.files[key], "rb").read()
            digest = hashlib.sha256(data).hexdigest()
            assert digest in log, f"SHA-256 of {platform} not in the log"
            status, headers, got = self.tls.call("GET", f"/support/download/{platform}")
            assert status == 200 and got == data, (platform, status, len(got))
            assert headers["content-length"] == str(len(data))
            etag = headers["etag"]
            assert etag.strip('"') in digest, etag
            assert self.tls.call("GET", f"/support/download/{platform}", headers={"If-None-Match": etag})[0] == 304
            status, headers, got = self.tls.call("HEAD", f"/support/download/{platform}")
            assert status == 200 and got == b"" and headers["content-length"] == str(len(data))

    def assistant_under_the_codes_name(self):
        data = open(self.files["assistant"], "rb").read()
        code = self.fresh()
        status, headers, got = self.tls.call("GET", f"/d/{code}")
        assert status == 200 and got == data, status
        assert headers["content-disposition"] == f'attachment; filename="ZQ-Support-{code}.exe"', headers
        for gone in [self.fresh("completed"), "ZZZZZZZ2", "abc", "ZZZZZZZ2/x"]:
            status, headers, page = self.tls.call("GET", f"/d/{gone}")
            assert status == 404 and b"lang=\"nl\"" in page and b"Deze link werkt niet meer" in page, (gone, status)
            assert headers["content-type"].startswith("text/html")

    def replaced_file_gets_a_new_hash(self):
        path = self.files["assistant"]
        pattern_file(path + ".new", 310_000, "assistant-2")
        os.replace(path + ".new", path)
        data = open(path, "rb").read()
        status, headers, got = self.tls.call("GET", f"/d/{self.fresh()}")
        assert status == 200 and got == data
        assert headers["etag"].strip('"') in hashlib.sha256(data).hexdigest()

    # ------------------------------------------------------------ support page

    def support_page(self):
        status, headers, page = self.tls.call("GET", "/support?bron=assistent&rustdesk_id=123456789")
        assert status == 200, status
        text = page.decode()
        assert "123 456 789" in text and 'lang="nl"' in text
        csp = headers["content-security-policy"]
        assert "default-src 'none'" in csp and "script-src" not in csp and "<script" not in text
        for asset in ["desk.css", "logo.svg", "poppins-latin-300.woff2"]:
            assert self.tls.call("GET", f"/support/static/{asset}")[0] == 200, asset
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, _, page = self.tls.call("POST", "/support", b"rustdesk_id=123456789&klant=Jan+de+Vries", form)
        assert status == 200 and "Uw verzoek is binnen" in page.decode(), status
        with self.db(self.tls) as db:
            row = db.execute("SELECT state, rustdesk_id FROM requests WHERE customer = 'Jan de Vries'").fetchone()
        assert row == ("ready", "123456789"), row
        for raw in [b"rustdesk_id=12&klant=Jan", b"rustdesk_id=123456789&klant=", b"rustdesk_id=123456789&klant=%01",
                    b"rustdesk_id=123456789&klant=%ff%fe"]:
            assert self.tls.call("POST", "/support", raw, form)[0] == 422, raw

    def health(self):
        status, _, raw = self.tls.call("GET", "/healthz")
        assert status == 200 and json.loads(raw) == {"status": "ok"}

    def access_log_has_no_codes_or_ids(self):
        code = self.fresh()
        self.tls.call("POST", REGISTER, registration(code, "5556667778"), JSON)
        self.tls.call("GET", f"/d/{code}")
        self.tls.call("GET", "/support?bron=assistent&rustdesk_id=5556667778")
        time.sleep(0.2)  # the log line follows the answer
        lines = open(self.tls.access_log).read().splitlines()
        assert lines and all(json.loads(line)["route"] for line in lines)
        for secret in [code, "5556667778", "556 667 778"]:
            assert secret not in "\n".join(lines), secret
            assert secret not in self.tls.log(), secret

    # ------------------------------------------------------------ hostile input

    def raw_exchange(self, desk, payload, wait=5.0):
        """Sends raw bytes over TLS; returns what came back before the server closed."""
        sock = socket.create_connection(("127.0.0.1", desk.port), timeout=wait)
        tls = desk.tls_context().wrap_socket(sock, server_hostname="localhost")
        try:
            try:
                tls.sendall(payload)
            except (ConnectionError, ssl.SSLError):
                pass  # refused before the whole of it went out: the answer counts
            got = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except (ConnectionError, ssl.SSLError):
                    break
                if not chunk:
                    break
                got += chunk
            return got
        finally:
            tls.close()

    def oversized_body(self):
        code = self.fresh()
        big = b'{"pairing_code":"' + code.encode() + b'","x":"' + b"a" * 100_000 + b'"}'
        head = (f"POST {CHECKS} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(big)}\r\n\r\n").encode()
        got = self.raw_exchange(self.tls, head + big)
        assert got.startswith(b"HTTP/1.1 413"), got[:80]
        with self.db(self.tls) as db:
            assert int(db.execute("SELECT count(*) FROM checks JOIN requests ON requests.id = request_id "
                                  "WHERE code = ?", (code,)).fetchone()[0]) == 0
        # A length that lies about a huge body is refused on the head alone.
        head = (f"POST {REGISTER} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999\r\n\r\n").encode()
        assert self.raw_exchange(self.tls, head).startswith(b"HTTP/1.1 413")

    def header_flood(self):
        head = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n" + b"".join(
            b"X-Flood-%d: %s\r\n" % (i, b"v" * 200) for i in range(200)) + b"\r\n"
        got = self.raw_exchange(self.tls, head)
        assert got.startswith(b"HTTP/1.1 431"), got[:80]
        assert self.raw_exchange(self.tls, b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400")

    def slow_client_is_cut_off(self):
        """A client that sends half a head and stalls is closed after the read
        time limit (2 s here), and the site keeps answering meanwhile."""
        sock = socket.create_connection(("127.0.0.1", self.tls.port), timeout=15)
        tls = self.tls.tls_context().wrap_socket(sock, server_hostname="localhost")
        tls.sendall(b"GET /healthz HTTP/1.1\r\nHost: loc")
        started = time.monotonic()
        assert self.tls.call("GET", "/healthz")[0] == 200
        try:
            got = tls.recv(100)
        except (ConnectionError, ssl.SSLError):
            got = b""
        waited = time.monotonic() - started
        tls.close()
        assert got == b"" and waited < 10, (got, waited)

    def connection_cap(self):
        """Past max_connections (10) a new connection is closed at once; room
        comes back when others end."""
        held = [socket.create_connection(("127.0.0.1", self.plain.port)) for _ in range(10)]
        try:
            time.sleep(0.3)
            extra = socket.create_connection(("127.0.0.1", self.plain.port), timeout=5)
            extra.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                got = extra.recv(100)
            except ConnectionError:
                got = b""
            extra.close()
            assert got == b"", got
        finally:
            for s in held:
                s.close()
        time.sleep(0.3)
        assert self.plain.call("GET", "/healthz")[0] == 200

    def code_guessing_is_bounded(self):
        code = self.plain.new_request()
        guesser = {"X-Forwarded-For": "203.0.113.50", **JSON}
        statuses = [self.plain.call("POST", STATUS, body(pairing_code=g), guesser)[0]
                    for g in ["ZZZZZZZ2", "ZZZZZZZ3", "ZZZZZZZ4", "ZZZZZZZ5", "ZZZZZZZ6"]]
        assert statuses == [404] * 5, statuses
        status, headers, _ = self.plain.call("POST", STATUS, body(pairing_code=code), guesser)
        assert status == 429 and int(headers["retry-after"]) > 60, (status, headers)
        status, _, _ = self.plain.call("GET", f"/d/{code}", headers=guesser)
        assert status == 429
        other = {"X-Forwarded-For": "203.0.113.51", **JSON}
        assert self.plain.call("POST", STATUS, body(pairing_code=code), other)[0] == 200

    def api_rate_limit(self):
        code = self.plain.new_request()
        caller = {"X-Forwarded-For": "203.0.113.60", **JSON}
        statuses = [self.plain.call("POST", STATUS, body(pairing_code=code), caller)[0] for _ in range(13)]
        assert statuses == [200] * 12 + [429], statuses
        status, headers, _ = self.plain.call("POST", STATUS, body(pairing_code=code), caller)
        assert status == 429 and headers["retry-after"] == "5", headers

    def forwarded_for_only_from_the_proxy(self):
        """From another address (127.0.0.2) X-Forwarded-For is ignored: the
        limit falls on the real peer, whatever it claims."""
        code = self.plain.new_request()
        statuses = []
        for i in range(13):
            claim = {"X-Forwarded-For": f"198.51.100.{i}", **JSON}
            statuses.append(self.plain.call("POST", STATUS, body(pairing_code=code), claim, source="127.0.0.2")[0])
        assert statuses == [200] * 12 + [429], statuses

    def support_requests_limited(self):
        form = {"Content-Type": "application/x-www-form-urlencoded", "X-Forwarded-For": "203.0.113.70"}
        statuses = [self.plain.call("POST", "/support", b"rustdesk_id=123456789&klant=Spam", form)[0]
                    for _ in range(3)]
        assert statuses == [200, 200, 429], statuses

    # ------------------------------------------------------------ crash safety

    # ------------------------------------------------------------ the technicians' side

    def login(self, name, desk=None, source=None, password=PASSWORD, headers=None):
        """Logs in: (status, session dict with cookie and csrf, answer)."""
        desk = desk or self.tls
        extra = {"Content-Type": "application/json", **(headers or {})}
        got, h, raw = desk.call("POST", "/desk/api/login", json.dumps({"name": name, "password": password}).encode(),
                                extra, source=source)
        session = None
        if got == 200:
            cookie = h.get("set-cookie", "")
            assert cookie.startswith("zq_session=") and "HttpOnly" in cookie and "Secure" in cookie \
                and "SameSite=Strict" in cookie and "Path=/desk" in cookie, cookie
            session = {"cookie": cookie.split(";")[0], "csrf": json.loads(raw)["csrf"]}
        return got, session, raw

    def desk_call(self, method, path, session=None, data=None, csrf=None, desk=None):
        """A /desk call with a session's cookie and (for POST) its CSRF token unless told otherwise."""
        desk = desk or self.tls
        headers = {}
        if session:
            headers["Cookie"] = session["cookie"]
        if method == "POST":
            headers["Content-Type"] = "application/json"
            token = csrf if csrf is not None else (session or {}).get("csrf")
            if token:
                headers["X-CSRF-Token"] = token
        got, h, raw = desk.call(method, path, json.dumps(data).encode() if data is not None else None, headers)
        return got, h, raw

    def desk_no_session_opens_nothing(self):
        code = self.fresh()
        failures = []
        pages = ["/desk/", f"/desk/requests/{code}", "/desk/accounts"]
        calls = [("GET", "/desk/api/me"), ("GET", "/desk/api/queue"), ("GET", "/desk/api/events"),
                 ("GET", f"/desk/api/requests/{code}"), ("POST", "/desk/api/requests"),
                 ("POST", f"/desk/api/requests/{code}/take"), ("POST", f"/desk/api/requests/{code}/revoke"),
                 ("GET", "/desk/api/audit.csv?from=2026-01-01&to=2026-12-31"), ("GET", "/desk/api/accounts"),
                 ("POST", "/desk/api/accounts"), ("POST", "/desk/api/logout")]
        for cookie in (None, {"cookie": "zq_session=" + "A" * 43, "csrf": "x"}, {"cookie": "zq_session=", "csrf": ""}):
            for path in pages:
                got, h, _ = self.desk_call("GET", path, cookie)
                if got != 303 or h.get("location") != "/desk/login":
                    failures.append(f"{path} with {cookie}: {got} {h.get('location')}")
            for method, path in calls:
                got, h, raw = self.desk_call(method, path, cookie, {"customer": "x"} if method == "POST" else None)
                if got != 401 or json.loads(raw) != {"code": "no_session"}:
                    failures.append(f"{method} {path} with {cookie}: {got} {raw[:80]!r}")
                if h.get("content-security-policy") != DESK_POLICY or h.get("cache-control") != "no-store" \
                        or h.get("x-content-type-options") != "nosniff" or h.get("referrer-policy") != "no-referrer":
                    failures.append(f"{method} {path}: headers {h}")
        assert self.stored(self.tls, code)[0] == "ready", "a call without a session changed the request"
        got, h, raw = self.desk_call("GET", "/desk/login")
        assert got == 200 and h.get("content-security-policy") == DESK_POLICY and b'lang="nl"' in raw, (got, h)
        got, h, _ = self.desk_call("GET", "/desk/static/desk.js")
        assert got == 200 and h["content-type"].startswith("text/javascript"), (got, h)
        for hidden in ("/desk/static/login.html", "/desk/static/../site.h", "/desk/static/nothing.js"):
            assert self.desk_call("GET", hidden)[0] == 404, hidden
        assert not failures, "\n".join(failures)

    def desk_csrf_refused(self):
        _, anna, _ = self.login("anna")
        _, anna2, _ = self.login("anna")
        with self.db(self.tls) as db:
            before = db.execute("SELECT count(*) FROM requests").fetchone()[0]
        cases = [("no token", ""), ("wrong token", "A" * 43), ("another session's token", anna2["csrf"]),
                 ("the session token itself", anna["cookie"].split("=", 1)[1])]
        for name, token in cases:
            got, _, raw = self.desk_call("POST", "/desk/api/requests", anna, {"customer": "Jansen"}, csrf=token)
            assert got == 403 and json.loads(raw) == {"code": "csrf"}, (name, got, raw)
        # A form post from anywhere cannot carry JSON's type.
        got, _, _ = self.tls.call("POST", "/desk/api/requests", b"customer=x",
                                  {"Cookie": anna["cookie"], "X-CSRF-Token": anna["csrf"],
                                   "Content-Type": "application/x-www-form-urlencoded"})
        assert got == 415, got
        with self.db(self.tls) as db:
            assert db.execute("SELECT count(*) FROM requests").fetchone()[0] == before
        got, _, raw = self.login("anna", headers={"Origin": "https://evil.example"})
        assert got == 403 and json.loads(raw) == {"code": "csrf"}, (got, raw)
        assert self.login("anna", headers={"Origin": f"https://localhost:{self.tls.port}"})[0] == 200
        got, _, raw = self.desk_call("POST", "/desk/api/requests", anna, {"customer": "Jansen"})
        assert got == 201, (got, raw)

    def desk_sessions_stay_apart(self):
        _, anna, _ = self.login("anna")
        _, bram, _ = self.login("bram")
        _, anna_phone, _ = self.login("anna")
        code = json.loads(self.desk_call("POST", "/desk/api/requests", anna, {"customer": "Apart"})[2])["code"]
        # Bram's cookie with Anna's token does nothing; with his own he acts as himself.
        assert self.desk_call("POST", f"/desk/api/requests/{code}/take", bram, {}, csrf=anna["csrf"])[0] == 403
        got, _, raw = self.desk_call("POST", f"/desk/api/requests/{code}/take", bram, {})
        assert got == 200 and json.loads(raw)["takenBy"]["name"] == "bram", raw
        me = json.loads(self.desk_call("GET", "/desk/api/me", bram)[2])
        assert me["name"] == "bram" and me["role"] == "technician" and me["csrf"] == bram["csrf"], me
        # Logging out ends that session only, in the store too.
        assert self.desk_call("POST", "/desk/api/logout", anna, {})[0] == 204
        assert self.desk_call("GET", "/desk/api/me", anna)[0] == 401
        assert self.desk_call("GET", "/desk/", anna)[0] == 303
        assert self.desk_call("GET", "/desk/api/me", anna_phone)[0] == 200
        assert self.desk_call("GET", "/desk/api/me", bram)[0] == 200
        token = anna["cookie"].split("=", 1)[1]
        with self.db(self.tls) as db:
            hashes = [r[0] for r in db.execute("SELECT token_hash FROM sessions")]
        assert hashlib.sha256(token.encode()).hexdigest() not in hashes
        assert token not in hashes and bram["cookie"].split("=", 1)[1] not in hashes
        self.desk_call("GET", "/desk/api/" + code + "?x=" + token, bram)
        with open(self.tls.access_log) as f:
            logged = f.read() + self.tls.log()
        for secret in (token, PASSWORD, bram["csrf"], code):
            assert secret not in logged, "a secret or code in the logs"

    def desk_disabled_accounts_and_roles(self):
        _, carla, _ = self.login("carla")
        _, admin, _ = self.login("beheer")
        assert self.desk_call("GET", "/desk/accounts", carla)[0] == 403
        assert self.desk_call("GET", "/desk/api/accounts", carla)[0] == 403
        assert self.desk_call("POST", "/desk/api/accounts/carla", carla, {"role": "admin"})[0] == 403
        assert self.desk_call("GET", "/desk/accounts", admin)[0] == 200
        got, _, raw = self.desk_call("POST", "/desk/api/accounts", admin,
                                     {"name": "dirk", "displayName": "Dirk", "role": "technician", "password": "kort"})
        assert got == 422 and json.loads(raw)["field"] == "password", raw
        got, _, raw = self.desk_call("POST", "/desk/api/accounts", admin,
                                     {"name": "dirk", "displayName": "Dirk", "role": "technician",
                                      "password": PASSWORD})
        assert got == 201 and json.loads(raw)["active"] is True, raw
        got, _, raw = self.desk_call("POST", "/desk/api/accounts/carla", admin, {"active": False})
        assert got == 200 and json.loads(raw)["active"] is False, raw
        assert self.desk_call("GET", "/desk/api/me", carla)[0] == 401
        assert self.login("carla")[0] == 401
        _, dirk, _ = self.login("dirk")
        out = self.tls.command("user", "disable", "dirk")
        assert out.returncode == 0, out.stderr
        assert self.desk_call("GET", "/desk/api/me", dirk)[0] == 401
        names = {a["name"]: a["active"] for a in json.loads(self.desk_call("GET", "/desk/api/accounts", admin)[2])[
            "accounts"]}
        assert names["carla"] is False and names["dirk"] is False and names["anna"] is True, names
        short = self.tls.command("user", "add", "eva", "--role", "admin", input="kort\n")
        assert short.returncode != 0 and "12" in short.stderr, short.stderr
        # A new password from the command ends the sessions the old one opened.
        assert self.tls.command("user", "add", "frits", "--role", "technician", input=PASSWORD + "\n").returncode == 0
        _, frits, _ = self.login("frits")
        out = self.tls.command("user", "password", "frits", input="een-heel-nieuw-wachtwoord\n")
        assert out.returncode == 0, out.stderr
        assert self.desk_call("GET", "/desk/api/me", frits)[0] == 401
        assert self.login("frits")[0] == 401
        assert self.login("frits", password="een-heel-nieuw-wachtwoord")[0] == 200

    def desk_logins_rate_limited(self):
        # Behind the proxy every case has its own address; the limit is 3 failures a quarter.
        headers = {"X-Forwarded-For": "198.51.100.77"}
        answers = [self.login("anna", self.plain, password="fout-fout-fout", headers=headers) for _ in range(3)]
        unknown = self.login("niemand", self.plain, headers={"X-Forwarded-For": "198.51.100.78"})
        assert [a[0] for a in answers] == [401] * 3 and answers[0][2] == unknown[2], (answers, unknown)
        for who, address in (("anna", "198.51.100.77"), ("anna", "198.51.100.79"), ("niemand", "198.51.100.77")):
            got, _, raw = self.plain.call("POST", "/desk/api/login",
                                          json.dumps({"name": who, "password": PASSWORD}).encode(),
                                          {"Content-Type": "application/json", "X-Forwarded-For": address})
            assert got == 429 and json.loads(raw) == {"code": "rate_limited"}, (who, address, got, raw)
        got, h, _ = self.plain.call("POST", "/desk/api/login", json.dumps({"name": "anna", "password": PASSWORD})
                                    .encode(), {"Content-Type": "application/json", "X-Forwarded-For": address})
        assert int(h["retry-after"]) > 0

    def desk_request_flow(self):
        _, anna, _ = self.login("anna")
        for data, field in (({"customer": ""}, "customer"), ({"customer": "x" * 81}, "customer"),
                            ({"customer": "Jansen", "note": "n" * 501}, "note"), ({"note": "x"}, "customer"),
                            ({"customer": "a\u0007b"}, "customer")):
            got, _, raw = self.desk_call("POST", "/desk/api/requests", anna, data)
            assert got == 422 and json.loads(raw) == {"code": "invalid", "field": field}, (data, got, raw)
        markup = "<img src=x onerror=alert(1)> & Zn."
        got, _, raw = self.desk_call("POST", "/desk/api/requests", anna, {"customer": markup, "note": "regel 1\nregel 2"})
        item = json.loads(raw)
        assert got == 201 and item["customer"] == markup and item["state"] == "ready", raw
        code = item["code"]
        assert item["link"] == f"https://localhost:{self.tls.port}/d/{code}" and item["connectURL"] is None
        assert self.tls.call("POST", REGISTER, registration(code, "123456789"), JSON)[0] == 200
        assert self.tls.call("POST", CHECKS, body(pairing_code=code, result="wrong_key", tcp_21116="ok"),
                             JSON)[0] == 200
        queue = json.loads(self.desk_call("GET", "/desk/api/queue", anna)[2])
        mine = [r for r in queue["requests"] if r["code"] == code]
        assert len(mine) == 1 and mine[0]["rustdeskID"] == "123456789", queue
        assert mine[0]["connectURL"] == "rustdesk://connection/new/123456789", mine[0]
        texts = {c["name"]: c["text"] for c in mine[0]["checks"]}
        assert texts["result"] == "Server heeft een andere sleutel", texts
        steps = [("take", 200, "ready"), ("connected", 200, "connected"), ("completed", 200, "completed"),
                 ("revoke", 409, "completed"), ("take", 409, "completed")]
        for step, status, state in steps:
            got, _, raw = self.desk_call("POST", f"/desk/api/requests/{code}/{step}", anna, {})
            assert got == status and json.loads(raw)["state"] == state, (step, got, raw)
            assert self.tls.call("POST", STATUS, body(pairing_code=code), JSON)[2] and \
                json.loads(self.tls.call("POST", STATUS, body(pairing_code=code), JSON)[2])["status"] == state
        assert self.desk_call("POST", "/desk/api/requests/ZZZZZZZ2/take", anna, {})[0] == 404
        detail = json.loads(self.desk_call("GET", f"/desk/api/requests/{code}", anna)[2])
        actions = [(a["actor"], a["action"]) for a in detail["audit"]]
        assert actions == [("anna", "request_new"), ("assistent", "registered"), ("assistent", "checks"),
                           ("anna", "take"), ("anna", "connected"), ("anna", "completed")], actions
        assert all(a["text"] for a in detail["audit"]) and detail["note"] == "regel 1\nregel 2"
        assert code not in [r["code"] for r in json.loads(self.desk_call("GET", "/desk/api/queue", anna)[2])[
            "requests"]]

    def desk_events_arrive_within_a_second(self):
        _, anna, _ = self.login("anna")
        code = json.loads(self.desk_call("POST", "/desk/api/requests", anna, {"customer": "Live"})[2])["code"]
        raw = socket.create_connection(("127.0.0.1", self.tls.port), timeout=5)
        stream = self.tls.tls_context().wrap_socket(raw, server_hostname="localhost")
        try:
            stream.sendall(f"GET /desk/api/events HTTP/1.1\r\nHost: localhost\r\nCookie: {anna['cookie']}\r\n"
                           "Accept: text/event-stream\r\n\r\n".encode())
            seen = read_until(stream, b"retry: 3000\n\n", 5)
            head = seen.split(b"\r\n\r\n")[0].decode()
            assert " 200 " in head.splitlines()[0] and "text/event-stream" in head, head
            version = json.loads(self.desk_call("GET", "/desk/api/queue", anna)[2])["version"]
            assert self.tls.call("POST", REGISTER, registration(code, "555666777"), JSON)[0] == 200
            answered = time.monotonic()
            event = read_until(stream, b"event: queue\n", 1.0)
            elapsed = time.monotonic() - answered
            data = event.split(b"event: queue\n", 1)[1]
            if b"\n\n" not in data:
                data += read_until(stream, b"\n\n", 1.0)
            got = json.loads(data.split(b"data: ", 1)[1].split(b"\n")[0])
            assert got["version"] > version, (version, event, data)
            print(f"    event {elapsed * 1000:.0f} ms after the registration's answer")
            # A request made on the command line, in a process of its own,
            # reaches the open stream too (the site looks every second).
            self.tls.new_request("Opdrachtregel")
            made = time.monotonic()
            read_until(stream, b"event: queue\n", 2.5)
            print(f"    event {(time.monotonic() - made) * 1000:.0f} ms after the command's request")
            # Logging out ends the stream.
            assert self.desk_call("POST", "/desk/api/logout", anna, {})[0] == 204
            stream.settimeout(3)
            end = time.monotonic() + 3
            while time.monotonic() < end:
                try:
                    if not stream.recv(4096):
                        break
                except (ssl.SSLError, OSError):
                    break
            else:
                raise AssertionError("the stream outlived its session")
        finally:
            stream.close()

    def desk_audit_csv(self):
        _, admin, _ = self.login("beheer")
        _, anna, _ = self.login("anna")
        code = json.loads(self.desk_call("POST", "/desk/api/requests", anna, {"customer": "Formule"})[2])["code"]
        # What the assistant reports lands in the record's details as it came.
        self.tls.call("POST", CHECKS, body(pairing_code=code, result="-1+1"), JSON)
        today = time.strftime("%Y-%m-%d", time.gmtime())
        path = f"/desk/api/audit.csv?from={today}&to={today}"
        assert self.desk_call("GET", path, anna)[0] == 403
        for bad in ("from=2026-02-30&to=2026-03-01", "from=2026-03-02&to=2026-03-01", "to=2026-03-01"):
            assert self.desk_call("GET", "/desk/api/audit.csv?" + bad, admin)[0] == 422, bad
        got, h, raw = self.desk_call("GET", path, admin)
        assert got == 200 and h["content-type"] == "text/csv; charset=utf-8", (got, h)
        assert h["content-disposition"] == f'attachment; filename="zq-desk-audit-{today}-{today}.csv"', h
        rows = raw.decode().split("\r\n")
        assert rows[0] == "tijd,wie,actie,code,adres,details", rows[0]
        checks = [r for r in rows if f'"{code}"' in r and "Controles" in r]
        assert checks and checks[-1].endswith('"\'-1+1"'), checks
        for row in rows[1:]:
            for cell in row[1:-1].split('","') if row else []:
                assert not cell or cell[0] not in "=+-@\t", row


    def killed_loses_no_acknowledged_request(self):
        """Registrations and new requests from the support page from 4 clients;
        the server gets SIGKILL at a random moment, 6 times. Every one that
        was answered 200 is in the database after the restart."""
        desk = self.tls
        rng = random.Random(int(os.environ.get("ZQ_DESK_KILL_SEED", "25")))
        sent = {}  # code -> the IDs sent for it, in order (each code has one client)
        acked = {}  # code -> index in sent of the last ID answered 200
        acked_customers = []
        lock = threading.Lock()
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        for round_ in range(6):
            codes = [desk.new_request(f"kill {round_}") for _ in range(40)]
            stop = threading.Event()

            def client(worker):
                n = 0
                while not stop.is_set():
                    n += 1
                    try:
                        if n % 3 == 0:
                            name = f"r{round_}w{worker}n{n}"
                            status, _, _ = desk.call("POST", "/support",
                                                     f"rustdesk_id=123456789&klant={name}".encode(), form)
                            if status == 200:
                                with lock:
                                    acked_customers.append(name)
                        else:
                            code = codes[worker * 10 + n % 10]
                            rid = str(100000000 + round_ * 10_000_000 + worker * 1_000_000 + n)
                            with lock:
                                sent.setdefault(code, []).append(rid)
                            status, _, _ = desk.call("POST", REGISTER, registration(code, rid), JSON)
                            if status == 200:
                                with lock:
                                    acked[code] = sent[code].index(rid)
                    except Exception:
                        if stop.is_set():
                            return
                        time.sleep(0.01)

            threads = [threading.Thread(target=client, args=(w,)) for w in range(4)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.2, 1.2))
            desk.kill()
            stop.set()
            for t in threads:
                t.join()
            desk.start()
        assert acked and acked_customers, "nothing was acknowledged"
        lost = []
        with self.db(desk) as db:
            for code, last in acked.items():
                row = db.execute("SELECT rustdesk_id FROM requests WHERE code = ? ORDER BY id DESC LIMIT 1",
                                 (code,)).fetchone()
                # The last acknowledged ID, or one sent after it whose answer
                # the kill cut off: never an older one, never none.
                if not row or row[0] not in sent[code][last:]:
                    lost.append(code)
            for name in acked_customers:
                if not db.execute("SELECT 1 FROM requests WHERE customer = ?", (name,)).fetchone():
                    lost.append(name)
        assert not lost, f"{len(lost)} acknowledged writes lost: {lost[:5]}"
        print(f"    {len(acked)} requests registered and {len(acked_customers)} opened from the support page, "
              f"acknowledged across 6 kills")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--postgres", action="store_true")
    parser.add_argument("-k", default="")
    args = parser.parse_args()
    os.makedirs(args.results, exist_ok=True)
    flavour = "desk-contract-postgres" if args.postgres else "desk-contract"
    suite = junit.Suite(flavour)
    with tempfile.TemporaryDirectory(prefix="zq-desk-contract-") as work:
        pg = TempPostgres().start() if args.postgres else None
        try:
            contract = Contract(os.path.abspath(args.build), work, pg)
        except Exception:
            if pg:
                pg.stop()
            raise
        try:
            names = [n for n in dir(Contract) if not n.startswith("_") and callable(getattr(Contract, n))
                     and n not in ("stop", "db", "stored", "fresh", "raw_exchange", "login", "desk_call")]
            # The kill test last: it restarts the TLS instance.
            names.sort(key=lambda n: (n.startswith("killed"), Contract.__dict__[n].__code__.co_firstlineno))
            for name in names:
                if args.k in name:
                    suite.case(name.replace("_", " "), getattr(contract, name))
        finally:
            contract.stop()
            if pg:
                pg.stop()
    suite.write(os.path.join(args.results, flavour + ".xml"))
    print(f"{flavour.replace('-', ' ')}: {len(suite.cases)} cases, {suite.failed()} failed")
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Two zq-desk instances on one PostgreSQL behind nginx, under a steady load
of registrations and status polls, one instance killed with SIGKILL and
started again (then the other). Every registration answered 200 must be in
the database, every poll answered: by the other instance (nginx passes it
on) or, after a retry, as the assistant retries (its pauses shortened).

Usage: scale.py --build DIR --results DIR
Writes desk-scale.xml (JUnit) into the results folder.
"""
import argparse
import http.client
import json
import os
import socket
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
from desk_process import Desk, read_until  # noqa: E402
from nginx_temp import TempNginx  # noqa: E402
from pg_temp import TempPostgres  # noqa: E402

JSON = {"Content-Type": "application/json", "User-Agent": "RIReravir/1.0.4 (windows)"}
PASSWORD = "correct-paard-batterij"
REGISTER = "/api/v1/remote-pairing"
STATUS = "/api/v1/remote-pairing/status"
# Roomy limits: every client comes through nginx from one address.
ROOMY = {"api_calls_per_minute": 100000, "unknown_codes_per_hour": 10000, "support_requests_per_hour": 10000,
         "instances": 2, "threads": 2}


def start_cluster(binary, work, pg, extra=ROOMY, forward_as_given=False, before_start=None):
    """Two instances on pg behind nginx: (instances, proxy). before_start(pg)
    runs once the schema is there, before the instances start."""
    desks = [Desk(binary, os.path.join(work, f"desk{i}"), proxy="127.0.0.1", pg=pg, extra=extra) for i in (1, 2)]
    proxy = None
    try:
        if before_start:
            desks[0].command("check")
            before_start(pg)
        for d in desks:
            d.start()
        proxy = TempNginx(os.path.join(work, "nginx")).proxy_to([d.port for d in desks], forward_as_given)
        return desks, proxy
    except Exception:
        stop_cluster(desks, proxy)
        raise


def stop_cluster(desks, proxy):
    if proxy:
        proxy.stop()
    for d in desks:
        d.stop()


class Client:
    """One assistant-like client: a keep-alive connection to the proxy; a
    network error or a 5xx is tried again after a pause (3 s times the
    attempt for a registration, 5 s for a poll, here a 20th of that), up
    to six times."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def post(self, path, members):
        for attempt in range(1, 7):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                self.conn.request("POST", path, json.dumps(members).encode(), JSON)
                res = self.conn.getresponse()
                res.read()
                if res.status < 500:
                    return res.status, attempt
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
            time.sleep((0.15 if path == REGISTER else 0.25) * (attempt if path == REGISTER else 1))
        return None, 6


class Load:
    def __init__(self, port, desk, workers=6, codes_each=8):
        self.port = port
        self.codes = [[desk.new_request(f"schaal {w}") for _ in range(codes_each)] for w in range(workers)]
        self.sent = {}  # code -> IDs sent, in order (each code has one worker)
        self.acked = {}  # code -> index of the last ID answered 200
        self.polls = self.unanswered = self.retried = 0
        self.registered = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.work, args=(w,)) for w in range(workers)]

    def work(self, worker):
        client = Client(self.port)
        n = 0
        while not self.stop.is_set():
            n += 1
            code = self.codes[worker][n % len(self.codes[worker])]
            if n % 4 == 0:
                rid = str(100000000 + worker * 10_000_000 + n)
                self.sent.setdefault(code, []).append(rid)
                status, attempts = client.post(REGISTER, {"pairing_code": code, "platform": "windows",
                                                          "rustdesk_id": rid})
                with self.lock:
                    if status == 200:
                        self.acked[code] = self.sent[code].index(rid)
                        self.registered += 1
                    self.retried += attempts > 1
            else:
                status, attempts = client.post(STATUS, {"pairing_code": code})
                with self.lock:
                    self.polls += 1
                    self.unanswered += status != 200
                    self.retried += attempts > 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()


def lost_registrations(load, desk):
    lost = []
    with desk.db() as db:
        for code, last in load.acked.items():
            row = db.execute("SELECT rustdesk_id FROM requests WHERE code = ? ORDER BY id DESC LIMIT 1",
                             (code,)).fetchone()
            # The last acknowledged ID, or one sent after it whose answer the
            # kill cut off: never an older one, never none.
            if not row or row[0] not in load.sent[code][last:]:
                lost.append(code)
    return lost


def killed_instance_loses_nothing(build, work, pg):
    desks, proxy = start_cluster(os.path.join(build, "desk", "zq-desk"), work, pg)
    try:
        with Load(proxy.port, desks[0]) as load:
            for victim in desks:
                time.sleep(2)
                victim.kill()
                time.sleep(2)
                victim.start()
            time.sleep(2)
        assert load.registered > 0 and load.polls > 0, "no load went through"
        lost = lost_registrations(load, desks[0])
        assert not lost, f"{len(lost)} acknowledged registrations lost: {lost[:5]}"
        assert load.unanswered == 0, f"{load.unanswered} of {load.polls} polls never answered"
        served = [sum(1 for _ in open(d.access_log)) for d in desks]
        assert all(served), f"nginx did not spread the load: {served}"
        print(f"    {load.registered} registrations and {load.polls} polls, 2 kills: none lost, every poll "
              f"answered ({load.retried} after a retry); the instances answered {served[0]} and {served[1]}")
    finally:
        stop_cluster(desks, proxy)


def database_restart_costs_no_poll(build, work, pg):
    """PostgreSQL restarts under running instances (a failover looks the
    same to them): their pooled connections are cut, and the next polls
    are still answered, each at its first try."""
    desks, proxy = start_cluster(os.path.join(build, "desk", "zq-desk"), os.path.join(work, "restart"), pg)
    try:
        code = desks[0].new_request("herstart")
        client = Client(proxy.port)
        for _ in range(20):  # every pooled connection of both instances in use
            assert client.post(STATUS, {"pairing_code": code}) == (200, 1)
        pg.restart()
        answers = [client.post(STATUS, {"pairing_code": code}) for _ in range(20)]
        assert answers == [(200, 1)] * 20, answers
    finally:
        stop_cluster(desks, proxy)


def login(desk, name, password=PASSWORD, address="192.0.2.1"):
    """(status, session) of a login on one instance, as the proxy at
    `address` would pass it on."""
    got, h, raw = desk.call("POST", "/desk/api/login", json.dumps({"name": name, "password": password}).encode(),
                            {"Content-Type": "application/json", "X-Forwarded-For": address})
    if got != 200:
        return got, None
    return got, {"Cookie": h["set-cookie"].split(";")[0], "X-CSRF-Token": json.loads(raw)["csrf"]}


def open_stream(port, session):
    """A queue page's event stream on a port, once its head and first
    lines have come: (socket, head)."""
    stream = socket.create_connection(("127.0.0.1", port), timeout=5)
    stream.sendall(f"GET /desk/api/events HTTP/1.1\r\nHost: localhost\r\nCookie: {session['Cookie']}\r\n"
                   "Accept: text/event-stream\r\n\r\n".encode())
    head = read_until(stream, b"retry: 3000\n", 5).split(b"\r\n\r\n")[0].decode().lower()
    assert " 200 " in head.splitlines()[0], head
    return stream, head


def next_event(stream, deadline):
    """The version the next queue event carries, if it comes before the
    deadline (time.monotonic())."""
    seen = read_until(stream, b"event: queue\n", deadline - time.monotonic())
    data = seen.split(b"event: queue\n", 1)[1]
    if b"}" not in data:
        data += read_until(stream, b"}", deadline - time.monotonic())
    return json.loads(data.split(b"data: ", 1)[1].split(b"}")[0] + b"}")["version"]


def technicians_across_instances(build, work, pg):
    """The technicians' side on two instances: a session made on one works
    on the other, a registration on A reaches a queue page on B and one
    through nginx within a second, and failed logins on A count on B."""
    desks, proxy = start_cluster(os.path.join(build, "desk", "zq-desk"), os.path.join(work, "technicians"), pg,
                                 {**ROOMY, "login_attempts_per_quarter": 3})
    streams = []
    try:
        a, b = desks
        out = a.command("user", "add", "beheer", "--role", "admin", "--display", "Beheer", input=PASSWORD + "\n")
        assert out.returncode == 0, out.stderr
        got, session = login(a, "beheer")
        assert got == 200, got
        got, _, raw = b.call("GET", "/desk/api/me", headers=session)
        assert got == 200 and json.loads(raw)["name"] == "beheer", (got, raw)

        # A queue page on B, and one through nginx (on either instance).
        streams = [open_stream(b.port, session), open_stream(proxy.port, session)]
        # nginx acts on X-Accel-Buffering and keeps it to itself.
        assert "x-accel-buffering: no" in streams[0][1], streams[0][1]
        assert all("cache-control: no-store" in head for _, head in streams), streams
        # A request opened on B with A's session (its CSRF token holds on
        # B too); once both pages heard of it, nothing else is on its way.
        got, _, raw = b.call("POST", "/desk/api/requests", json.dumps({"customer": "Live"}).encode(),
                             {**session, "Content-Type": "application/json"})
        assert got == 201, (got, raw)
        code = json.loads(raw)["code"]
        deadline = time.monotonic() + 1.0
        for stream, _ in streams:
            next_event(stream, deadline)

        before = json.loads(b.call("GET", "/desk/api/queue", headers=session)[2])["version"]
        got, _, raw = a.call("POST", REGISTER, json.dumps({"pairing_code": code, "platform": "windows",
                                                            "rustdesk_id": "555666777"}).encode(), JSON)
        assert got == 200, (got, raw)
        deadline = time.monotonic() + 1.0
        on_b = next_event(streams[0][0], deadline)
        assert on_b > before, (before, on_b)
        next_event(streams[1][0], deadline)
        queue = json.loads(b.call("GET", "/desk/api/queue", headers=session)[2])
        assert [r["rustdeskID"] for r in queue["requests"] if r["code"] == code] == ["555666777"], queue

        # Three failures on A from one address; then B refuses that name
        # from elsewhere, even with its password, and that address for any
        # name; a fresh name from a fresh address is not held back.
        assert [login(a, "beheer", "fout-fout-fout", "198.51.100.7")[0] for _ in range(3)] == [401] * 3
        cases = [("beheer", PASSWORD, "198.51.100.8", 429), ("niemand", PASSWORD, "198.51.100.7", 429),
                 ("niemand", PASSWORD, "198.51.100.9", 401)]
        got = [(name, address, login(b, name, password, address)[0]) for name, password, address, _ in cases]
        assert got == [(name, address, want) for name, _, address, want in cases], got
    finally:
        for stream, _ in streams:
            stream.close()
        stop_cluster(desks, proxy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    os.makedirs(args.results, exist_ok=True)
    suite = junit.Suite("desk-scale")
    with tempfile.TemporaryDirectory(prefix="zq-desk-scale-") as work:
        with TempPostgres() as pg:
            build = os.path.abspath(args.build)
            suite.case("two instances behind nginx, one killed", killed_instance_loses_nothing, build, work, pg)
            suite.case("the database restarted: the next polls answered", database_restart_costs_no_poll, build,
                       work, pg)
            suite.case("technicians across instances: sessions, live queue through nginx, login limits",
                       technicians_across_instances, build, work, pg)
    suite.write(os.path.join(args.results, "desk-scale.xml"))
    print(f"desk scale: {len(suite.cases)} cases, {suite.failed()} failed")
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main())

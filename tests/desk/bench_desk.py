#!/usr/bin/env python3
"""zq-desk's figures, each beside a reference from the same run, measured
with Debian's wrk on loopback: status polls per second and their 99th
percentile at 1,000 kept-alive connections, for one instance on SQLite and
two on PostgreSQL behind nginx, beside nginx answering a static JSON of the
same size; and registrations per second (each durable at its answer) beside
the disk's own rate of single synced writes (pg_test_fsync).

Every poll comes from an address of its own among 65,536 (X-Forwarded-For
from the trusted proxy), as customers would: one address would meet its
limit. Prints table rows for scripts/bench.sh. --profile FILE also samples
the SQLite instance under the poll load with perf.

Usage: bench_desk.py --build DIR [--seconds N] [--profile FILE]
"""
import argparse
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desk_process import Desk  # noqa: E402
from nginx_temp import TempNginx  # noqa: E402
from pg_temp import TempPostgres, pg_bin  # noqa: E402
from scale import start_cluster, stop_cluster  # noqa: E402

ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
CONNECTIONS = 1000
STATUS_LUA = """
local codes = {%s}
local n = 0
request = function()
  n = n + 1
  local code = codes[math.random(#codes)]
  local from = "10.77." .. math.random(0, 255) .. "." .. math.random(0, 255)
  return wrk.format("POST", "/api/v1/remote-pairing/status",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = from},
    '{"pairing_code":"' .. code .. '"}')
end
"""
# Each wrk thread walks its own share of the codes in turn, so that two
# registrations for one code are never under way at once.
REGISTER_LUA = """
local codes = {%s}
local first, n, threads = 0, 0, 0
setup = function(thread)
  thread:set("index", threads)
  threads = threads + 1
end
init = function(args) first = index * 1000 end
request = function()
  n = n + 1
  local code = codes[first + (n %% 1000) + 1]
  local from = "10.78." .. math.random(0, 255) .. "." .. math.random(0, 255)
  local id = tostring(100000000 + math.random(1, 899999999))
  return wrk.format("POST", "/api/v1/remote-pairing",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = from},
    '{"pairing_code":"' .. code .. '","platform":"windows","rustdesk_id":"' .. id .. '"}')
end
"""
ROOMY = {"api_calls_per_minute": 100000, "unknown_codes_per_hour": 10000, "support_requests_per_hour": 10000,
         "max_connections": 5000, "threads": 2}


def fresh_codes(count, rng):
    codes = set()
    while len(codes) < count:
        codes.add("".join(rng.choice(ALPHABET) for _ in range(8)))
    return sorted(codes)


def add_requests_sqlite(desk, codes):
    now = int(time.time())
    with sqlite3.connect(desk.database, timeout=30) as db:
        db.executemany("INSERT INTO requests (code, customer, state, created_at, changed_at, expires_at) "
                       "VALUES (?, 'bench', 'ready', ?, ?, ?)", [(c, now, now, now + 7200) for c in codes])


def add_requests_pg(pg, codes):
    now = int(time.time())
    rows = "".join(f"{c}\tbench\tready\t{now}\t{now}\t{now + 7200}\n" for c in codes)
    pg.psql("COPY requests (code, customer, state, created_at, changed_at, expires_at) FROM STDIN;\n" + rows + "\\.\n")


def wrk(port, lua_text, work, seconds, connections):
    lua = os.path.join(work, "bench.lua")
    with open(lua, "w") as f:
        f.write(lua_text)
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s", "--latency",
                          "-s", lua, f"http://127.0.0.1:{port}/"], capture_output=True, text=True,
                         timeout=seconds + 60)
    return parse_wrk(out.stdout + out.stderr)


def parse_wrk(text):
    def number(pattern, default=0.0):
        m = re.search(pattern, text)
        return float(m.group(1)) if m else default

    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    errors = int(number(r"Non-2xx or 3xx responses: (\d+)"))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(x) for x in m.groups())
    return {"rate": number(r"Requests/sec:\s+([\d.]+)"),
            "p99": float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan"),
            "errors": errors, "total": int(number(r"(\d+) requests in"))}


def lua_codes(codes):
    return ",".join(f'"{c}"' for c in codes)


def fsync_rate():
    """Single 8 kB writes, each synced (fdatasync), one after another."""
    with tempfile.TemporaryDirectory(prefix="zq-fsync-", dir=os.environ.get("ZQ_BENCH_DISK")) as d:
        out = subprocess.run([pg_bin("pg_test_fsync"), "-s", "2", "-f", os.path.join(d, "f")], capture_output=True,
                             text=True, timeout=120).stdout
    m = re.search(r"fdatasync\s+([\d.]+) ops/sec", out)
    return float(m.group(1)) if m else float("nan")


def row(what, ours, reference, ratio):
    print(f"| {what} | {ours} | {reference} | {ratio} |", flush=True)


def poll_row(what, got, ref):
    ratio = got["rate"] / ref["rate"] if ref["rate"] else float("nan")
    errors = f", {got['errors']} errors of {got['total']}" if got["errors"] else ", no errors"
    row(f"status polls at {CONNECTIONS} kept-alive connections (wrk, 10 s): {what}{errors}",
        f"{got['rate']:,.0f}/s, p99 {got['p99']:.1f} ms", f"{ref['rate']:,.0f}/s, p99 {ref['p99']:.1f} ms "
        f"(nginx, static JSON of the same size)", f"{ratio:.2f}")


def reg_row(what, got, disk):
    errors = f", {got['errors']} errors of {got['total']}" if got["errors"] else ", no errors"
    row(f"registrations, each durable at its answer, 64 connections: {what}{errors}", f"{got['rate']:,.0f}/s",
        f"{disk:,.0f}/s (the disk: single synced 8 kB writes, pg_test_fsync)", f"{got['rate'] / disk:.2f}")


def profile(pid, seconds, out):
    """Samples the process with perf while the load runs; the top symbols."""
    data = out + ".data"
    rec = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-p", str(pid), "-o", data, "--", "sleep",
                            str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return rec, data


def bench_sqlite(binary, work, args, codes, reference):
    desk = Desk(binary, os.path.join(work, "sqlite"), proxy="127.0.0.1", extra=ROOMY)
    desk.new_request("bench")
    add_requests_sqlite(desk, codes)
    desk.start()
    try:
        ref = reference()
        perf = None
        if args.profile:
            perf = profile(desk.server_pid(), args.seconds, args.profile)
        polls = wrk(desk.port, STATUS_LUA % lua_codes(codes), work, args.seconds, CONNECTIONS)
        if perf:
            perf[0].wait()
            with open(args.profile, "w") as f:
                subprocess.run(["perf", "report", "-i", perf[1], "--no-children", "--stdio", "--percent-limit", "1"],
                               stdout=f, stderr=subprocess.DEVNULL)
        poll_row("one zq-desk on SQLite", polls, ref)
        return wrk(desk.port, REGISTER_LUA % lua_codes(codes), work, args.seconds, 64)
    finally:
        desk.stop()


def bench_postgres(binary, work, args, codes, reference):
    with TempPostgres() as pg:
        desks, proxy = start_cluster(binary, work, pg, dict(ROOMY, instances=2), forward_as_given=True,
                                     before_start=lambda pg: add_requests_pg(pg, codes))
        try:
            ref = reference()
            polls = wrk(proxy.port, STATUS_LUA % lua_codes(codes), work, args.seconds, CONNECTIONS)
            poll_row("two zq-desk on PostgreSQL behind nginx", polls, ref)
            return wrk(proxy.port, REGISTER_LUA % lua_codes(codes), work, args.seconds, 64)
        finally:
            stop_cluster(desks, proxy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--profile")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "desk", "zq-desk")
    codes = fresh_codes(2000, random.Random(27))
    with tempfile.TemporaryDirectory(prefix="zq-desk-bench-") as work:
        # The reference, measured right before each figure so that both meet
        # the same load of the machine: nginx with the very answer zq-desk
        # gives a poll.
        static = TempNginx(os.path.join(work, "static"), workers=1).static(json.dumps({"status": "ready"}))

        def reference():
            return wrk(static.port, STATUS_LUA % lua_codes(codes), work, args.seconds, CONNECTIONS)
        try:
            sqlite_regs = bench_sqlite(binary, work, args, codes, reference)
            pg_regs = bench_postgres(binary, work, args, codes, reference)
        finally:
            static.stop()
        disk = fsync_rate()
        reg_row("one zq-desk on SQLite", sqlite_regs, disk)
        reg_row("two zq-desk on PostgreSQL behind nginx", pg_regs, disk)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""How long the Linux program takes from its start to "ready" when there is
nothing to fetch: a fresh RustDesk in place, the settings unchanged, RustDesk
running with its ID written. The preparation then pauses exactly once, the
fixed 2 seconds before the first read; everything beyond that is overhead.

Each run is the whole process, from its start to its end (it ends right after
handing the ready page to the browser), without a display. The runs happen in a
PID namespace of their own, so that no other test can end their RustDesk, with
300 idle processes beside them: the program scans /proc for RustDesk, and a
desktop has about that many. The clipboard and browser helpers are `true`, so
that shell scripts standing in for them do not count.

A stand-in RustDesk server (tools/rustdesk-standin) listens where the test
build's server check looks, so each run also checks a reachable server; the
check's own time, from its log line, is printed beside the start to ready.

The reference, run after each run of the program and measured the same way, is
tools/bench/startup_baseline: it loads and initialises the same libraries as the
program does without a display (the web engine comes in a module that only a
display loads), makes the same services and ends. The difference between the
two is the preparation's own share.

Usage: bench_start_to_ready.py [--build DIR] [--runs N]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_linux  # noqa: E402

FIXED_PAUSE_MS = 2000.0


def measure(suite, runs, baseline):
    """Median milliseconds of the program, of the reference and of the server check, or None when
    the attempt went wrong (the RustDesk that should have kept running ended)."""
    run = e2e_linux.Run(suite, "bench", rustdesk_id="123456789", mode="enc")
    try:
        run.settings_in_place()
        for tool in ("xclip", "wl-copy", "xdg-open"):
            os.remove(os.path.join(run.bin, tool))
            os.symlink("/bin/true", os.path.join(run.bin, tool))
        result = run.execute(runs=runs, prestart=True, crowd=300, reference=[baseline])
        e2e_linux.equal(len(run.starts()), 1, "starts of RustDesk (another one ended it?)")
        lines = run.log_lines()
        e2e_linux.equal(sum(1 for l in lines if l.startswith("poging")), runs,
                        "read attempts (one per run)")
        e2e_linux.equal(sum(1 for l in lines if l.startswith("ID gevonden")), runs,
                        "IDs found (one per run)")
        checks = [int(m.group(1)) for l in run.check_lines()
                  if (m := re.fullmatch(r"servercontrole klaar na (\d+) ms", l))]
        e2e_linux.equal(len(checks), runs, "server checks (one per run)")
        e2e_linux.check(all("sleutel klopt" in l for l in run.check_lines() if ": poort 21116 " in l),
                        "the stand-in server did not pass the check")
        times = {}
        for r in result["runs"]:
            times.setdefault(r["argv"][0], []).append(r["seconds"] * 1000)
        program = statistics.median(times[run.program])
        reference = statistics.median(times[baseline])
    except Exception as e:  # noqa: BLE001 - reported, and the attempt repeated
        print(f"start to ready: an attempt failed ({e}); its folder is kept: {run.dir}",
              file=sys.stderr)
        return None
    run.cleanup()
    return program, reference, statistics.median(checks)


def start_standin(settings):
    """The stand-in RustDesk server on the ports the build's check looks at."""
    rendezvous, relay = settings.check_ports
    ready = os.path.join(tempfile.mkdtemp(prefix="zq-bench-standin-"), "ports")
    proc = subprocess.Popen([sys.executable, os.path.join(e2e_linux.ROOT, "tools", "rustdesk-standin",
                                                          "standin.py"),
                             "--mode", "key", "--port", str(rendezvous), "--relay-port", str(relay),
                             "--ready-file", ready])
    for _ in range(100):
        if os.path.exists(ready):
            e2e_linux.shutil.rmtree(os.path.dirname(ready), ignore_errors=True)
            return proc
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError(f"no stand-in RustDesk server on port {rendezvous}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(e2e_linux.ROOT, "build", "test-linux"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    suite = e2e_linux.Suite(args.build)
    baseline = os.path.join(args.build, "tools", "bench", "zq_startup_baseline")
    standin = start_standin(suite.settings)
    try:
        # Another program on this machine that ends every RustDesk (the program
        # under test elsewhere) spoils a measurement; it shows as a second start
        # or a missing ID, and the measurement is repeated.
        for attempt in range(3):
            measured = measure(suite, args.runs, baseline)
            if measured:
                break
        else:
            print("start to ready: no attempt could be measured", file=sys.stderr)
            return 1
    finally:
        standin.kill()
        standin.wait()
        e2e_linux.shutil.rmtree(suite.work, ignore_errors=True)
    program, reference, check = measured

    # Rows of the table that scripts/bench.sh prints.
    overhead = program - FIXED_PAUSE_MS
    own = overhead - reference
    verdict = "met" if overhead <= 50 else "missed"
    print(f"| start to ready with nothing to fetch, beyond the fixed 2 s pause, median of "
          f"{args.runs} (target <= 50 ms: {verdict}) | {overhead:.1f} ms | {reference:.1f} ms "
          f"(start-up alone: the same libraries loaded, then the end) | "
          f"{overhead / reference:.2f} |")
    print(f"| of which the preparation itself (the above less start-up) | {own:.1f} ms | "
          f"50 ms (the target for the whole) | {own / 50:.2f} |")
    print(f"| server check with a reachable server (a stand-in RustDesk server on loopback), "
          f"beside the download, median of the same {args.runs} runs | {check:.1f} ms | "
          f"{overhead:.1f} ms (start to ready beyond the pause, the same runs) | "
          f"{check / overhead:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""How long the Linux program takes from its start to "ready" when there is
nothing to fetch: a fresh RustDesk in place, the settings unchanged, RustDesk
running with its ID written. The preparation then pauses exactly once, the
fixed 2 seconds before the first read; everything beyond that is overhead.

Each run is the whole process, from its start to its end (it ends right after
handing the ready page to the browser), without a display. The runs happen in a
PID namespace of their own, so that no other test can end their RustDesk, with
300 idle processes beside them: the program scans /proc for RustDesk, and a
desktop has about that many. The clipboard and browser helpers are `cat` and
`true`, so that shell scripts standing in for them do not count. The
reference, measured the same way in the same run, is a program that does
nothing (/bin/true).

Usage: bench_start_to_ready.py [--build DIR] [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_linux  # noqa: E402

FIXED_PAUSE_MS = 2000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(e2e_linux.ROOT, "build", "test-linux"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    suite = e2e_linux.Suite(args.build)
    run = e2e_linux.Run(suite, "bench", rustdesk_id="123456789", mode="enc")
    try:
        run.settings_in_place()
        helpers = (("xclip", "/bin/cat"), ("wl-copy", "/bin/cat"), ("xdg-open", "/bin/true"))
        for tool, real in helpers:
            os.remove(os.path.join(run.bin, tool))
            os.symlink(real, os.path.join(run.bin, tool))
        result = run.execute(runs=args.runs, prestart=True, crowd=300)
        lines = run.log_lines()
        e2e_linux.equal(sum(1 for l in lines if l.startswith("poging")), args.runs,
                        "read attempts (one per run)")
        e2e_linux.equal(sum(1 for l in lines if l.startswith("ID gevonden")), args.runs,
                        "IDs found (one per run)")
        e2e_linux.equal(len(run.starts()), 1, "starts of RustDesk (only the one already running)")
        program = statistics.median(r["seconds"] * 1000 for r in result["runs"])

        nothing = []
        for _ in range(args.runs):
            started = time.monotonic()
            subprocess.run(["/bin/true"], check=True)
            nothing.append((time.monotonic() - started) * 1000)
        reference = statistics.median(nothing)
    except Exception:
        print(f"start to ready: failed; its folder is kept: {run.dir}", file=sys.stderr)
        raise
    else:
        run.cleanup()
    finally:
        e2e_linux.shutil.rmtree(suite.work, ignore_errors=True)

    overhead = program - FIXED_PAUSE_MS
    verdict = "met" if overhead <= 50 else "missed"
    print(f"start to ready, fresh copy and ID in place (median of {args.runs}): "
          f"{program:.1f} ms; beyond the fixed 2 s pause: {overhead:.1f} ms "
          f"(target <= 50 ms: {verdict}); reference, /bin/true started the same way: "
          f"{reference:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

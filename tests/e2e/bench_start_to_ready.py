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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_linux  # noqa: E402

FIXED_PAUSE_MS = 2000.0


def measure(suite, runs):
    """Median milliseconds of the program and of the reference, or None when
    the RustDesk that should have kept running was ended."""
    run = e2e_linux.Run(suite, "bench", rustdesk_id="123456789", mode="enc")
    try:
        run.settings_in_place()
        helpers = (("xclip", "/bin/cat"), ("wl-copy", "/bin/cat"), ("xdg-open", "/bin/true"))
        for tool, real in helpers:
            os.remove(os.path.join(run.bin, tool))
            os.symlink(real, os.path.join(run.bin, tool))
        result = run.execute(runs=runs, prestart=True, crowd=300, reference=["/bin/true"])
        if len(run.starts()) != 1:
            return None
        lines = run.log_lines()
        e2e_linux.equal(sum(1 for l in lines if l.startswith("poging")), runs,
                        "read attempts (one per run)")
        e2e_linux.equal(sum(1 for l in lines if l.startswith("ID gevonden")), runs,
                        "IDs found (one per run)")
        times = {}
        for r in result["runs"]:
            times.setdefault(r["argv"][0], []).append(r["seconds"] * 1000)
        program = statistics.median(times[run.program])
        reference = statistics.median(times["/bin/true"])
    except Exception:
        print(f"start to ready: failed; its folder is kept: {run.dir}", file=sys.stderr)
        raise
    run.cleanup()
    return program, reference


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(e2e_linux.ROOT, "build", "test-linux"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    suite = e2e_linux.Suite(args.build)
    try:
        # Another test on this machine that ends every RustDesk spoils a
        # measurement; it shows as a second start, and the measurement is repeated.
        for attempt in range(3):
            measured = measure(suite, args.runs)
            if measured:
                break
        else:
            print("start to ready: RustDesk was ended from outside in every attempt",
                  file=sys.stderr)
            return 1
    finally:
        e2e_linux.shutil.rmtree(suite.work, ignore_errors=True)
    program, reference = measured

    overhead = program - FIXED_PAUSE_MS
    verdict = "met" if overhead <= 50 else "missed"
    print(f"start to ready, fresh copy and ID in place (median of {args.runs}): "
          f"{program:.1f} ms; beyond the fixed 2 s pause: {overhead:.1f} ms "
          f"(target <= 50 ms: {verdict}); reference, /bin/true started the same way: "
          f"{reference:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

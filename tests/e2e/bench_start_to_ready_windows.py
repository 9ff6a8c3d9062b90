#!/usr/bin/env python3
"""How long ZQ-Support-Windows.exe under Wine takes from its start to the status
the page reads as "ready", with nothing to fetch: a fresh RustDesk in place that
writes its ID at once. The preparation pauses exactly once, the fixed 2 seconds
before the first ID read; everything beyond that is overhead.

The window comes from the stand-in WebView2 runtime, exactly as in
windows_window.py (whose runs, folders and transcript this reuses): the page
polls zqStatus as the real one does, and every transcript line carries Unix
time to the ms, so the figure is the stamp of the first ready status less the time
taken just before the launch.

The reference, run after each run of the program and launched the same way
(the same launcher, variables and prefix, in a namespace of its own), is the
test child doing nothing ("args"): Wine's own cost of starting and ending a
program. Each run has a PID namespace of its own (scripts/nsrun.py), so its own
wineserver; a console program run in it first starts that server and Wine's
services, so that neither figure holds their start.

Prints one row of the table that scripts/bench.sh prints; the figures of each
run go to standard error.

Usage: bench_start_to_ready_windows.py --exe EXE --child zq_test_child.exe --standin FOLDER
                                 --wine-run wine-run.sh [--runs N] [--keep]
       bench_start_to_ready_windows.py --inside PLAN.json   (the first process of one namespace)
"""
import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
_found = importlib.util.spec_from_file_location("windows_window", os.path.join(HERE, "windows_window.py"))
window = importlib.util.module_from_spec(_found)
_found.loader.exec_module(window)
smoke = window.smoke

FIXED_PAUSE_MS = 2000.0
RUN_LIMIT = 120  # seconds for one launch
STEPS = "until step=ready\npost zqClose []\n"


def inside(plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    env = plan["env"]
    # Also starts this namespace's wineserver and services before the clock runs.
    window.set_display_scale(plan["wine_run"], env, 96)
    started = time.time()
    code = window.run_to_end(plan["argv"], env, plan["output"], RUN_LIMIT)
    ended = time.time()
    with open(plan["result"], "w") as f:
        json.dump({"exit": code, "started": started, "ended": ended}, f)


def launch(args, run, target):
    """Starts target through the child's launcher with the run's variables, in
    a namespace of its own; the result of inside()."""
    plan, plan_path = run.write_plan(target)
    linger = [a for name in sorted(window.STAYING) for a in ("--linger", name)]
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "nsrun.py"), *linger, sys.executable,
                    os.path.abspath(__file__), "--inside", plan_path],
                   cwd=run.root, stdin=subprocess.DEVNULL, timeout=RUN_LIMIT + 60)
    output = ""
    if os.path.exists(plan["output"]):
        with open(plan["output"], errors="replace") as f:
            output = f.read()
    if not os.path.exists(plan["result"]):
        raise AssertionError(f"no result; output:\n{output}")
    with open(plan["result"]) as f:
        result = json.load(f)
    if result["exit"] != 0:
        raise AssertionError(f"exit status {result['exit']}; output:\n{output}")
    return result


def program_run(args, display):
    """Milliseconds from the launch to the loader's first call and to the first ready status."""
    run = window.WindowRun(args, display, "ZQ-Support-Windows.exe", STEPS)
    try:
        started = launch(args, run, [window.windows_path(run.exe)])["started"]
        t = run.transcript()
        unanswered = [line for line in t.lines if line.startswith("E_NOTIMPL")]
        assert not unanswered, f"the host asked for what the stand-in lacks: {unanswered}"
        loader = t.entries[t.index(r"CreateWebViewEnvironmentWithOptionsInternal .*")][0]
        ready = next((stamp for stamp, text in t.entries if text.startswith("page: status ") and
                      json.loads(text[len("page: status "):])["step"] == "ready"), None)
        assert ready is not None, "the page never read ready:\n" + t.dump()
        # The stamps are Unix seconds with three decimals.
        return ((loader - started) * 1000, (ready - started) * 1000)
    except Exception:
        args.keep = True
        raise
    finally:
        run.cleanup()


def reference_run(args, display):
    """Milliseconds from the launch of the do-nothing child to its end."""
    run = window.WindowRun(args, display, "ZQ-Support-Windows.exe", STEPS)
    try:
        result = launch(args, run, [window.windows_path(args.child), "args"])
        return (result["ended"] - result["started"]) * 1000
    except Exception:
        args.keep = True
        raise
    finally:
        run.cleanup()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser()
    for name in ("--exe", "--child", "--standin", "--wine-run"):
        parser.add_argument(name, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="keep each run's folder")
    args = parser.parse_args()
    for name in ("exe", "child", "standin", "wine_run"):  # the runs start in folders of their own
        setattr(args, name, os.path.abspath(getattr(args, name)))
    deps = os.environ.get("ZQ_DEPS", "/var/cache/zq-support")
    # A prefix of its own: a test run beside it would share a wineserver.
    args.prefix = os.environ.get("ZQ_WINEPREFIX", os.path.join(deps, "wineprefix")) + "-bench"

    tempfile.tempdir = tempfile.mkdtemp(prefix="zq-winbench-")
    window.init_prefix(args)
    display = smoke.Display()
    # The RustDesk each run starts is the signed child, which must pass the check.
    trusted = smoke.TrustedRoot(args, dict(os.environ, ZQ_WINEPREFIX=args.prefix))
    loaders, readies, references = [], [], []
    try:
        for _ in range(args.runs):
            loader, ready = program_run(args, display)
            loaders.append(loader)
            readies.append(ready)
            references.append(reference_run(args, display))
    finally:
        trusted.close()
        display.close()
        if args.keep:
            print(f"windows start to ready: runs kept in {tempfile.tempdir}", file=sys.stderr)
        else:
            shutil.rmtree(tempfile.tempdir, ignore_errors=True)

    def ms(values):
        return " ".join(f"{v:.0f}" for v in values)
    print(f"windows start to ready, ms per run: to the loader's first call {ms(loaders)}; "
          f"to ready {ms(readies)}; the do-nothing program {ms(references)}", file=sys.stderr)
    overhead = statistics.median(readies) - FIXED_PAUSE_MS
    reference = statistics.median(references)
    print(f"| ZQ-Support-Windows.exe under Wine, stand-in WebView2 runtime: start to the status "
          f"the page reads as ready, beyond the fixed 2 s pause, median of {args.runs} "
          f"(the page polls every 700 ms) | {overhead:.1f} ms | {reference:.1f} ms "
          f"(a do-nothing .exe launched the same way: Wine's start and end) | "
          f"{overhead / reference:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

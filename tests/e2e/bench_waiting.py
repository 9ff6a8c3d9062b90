#!/usr/bin/env python3
"""What the Linux program costs while its window waits: CPU over 10 seconds and
peak memory, for the program itself and for the web engine's processes apart.

A customer may leave the window open for up to two hours on a laptop battery,
so the views that wait (the paired view until the help desk is done, the
failure view until an ID is typed) should cost next to nothing. Each view is
reached for real: the program in a window on Xvfb, in a PID namespace of its
own, against the simulator (which keeps answering "ready" to the status polls)
and the fake RustDesk. The ring turns smoothly for the first 10 seconds of a
view and ticks after that, so the measuring starts once that phase is over:
10 seconds after the log line that the view follows, and then only once the
web engine has spent less than a twentieth of a core over one second (on a
loaded machine the page may show the view seconds after that line; the
smooth turn costs several times as much). The CPU time of every process of
the run is read at the start and the end of the 10 seconds; the display
server's own share is not counted.

The reference is the same view in a run whose desktop asks for no
animations (GTK's gtk-enable-animations off, which the web engine passes on
as prefers-reduced-motion): there the ring rests, so the difference is what
the ring costs.

Usage: bench_waiting.py [--build DIR] [--seconds N]
"""
import argparse
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_linux  # noqa: E402

NSRUN = os.path.join(e2e_linux.ROOT, "scripts", "nsrun.py")
TICKS = os.sysconf("SC_CLK_TCK")
TARGET = 2.0  # per cent of one core, all processes together
SMOOTH = 10  # seconds the ring turns smoothly in a new view
SETTLED = 5.0  # per cent of a core: the web engine is past the smooth turn
WEB_ENGINE = ("WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces")


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children(p)
    return out


def sample(root):
    """{pid: (name, cpu ticks, peak resident KiB)} of root's descendants."""
    seen = {}
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        hwm = 0
        for line in status.splitlines():
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
        seen[pid] = (name, ticks, hwm)
    return seen


def web_share(root, program_name, seconds=1.0):
    """The web engine's CPU over the next `seconds`, in per cent of a core."""
    def ticks():
        return {pid: t for pid, (n, t, _) in sample(root).items() if kind(n, program_name) == "web"}
    before = ticks()
    time.sleep(seconds)
    after = ticks()
    used = sum(t - before.get(pid, t) for pid, t in after.items())
    return 100.0 * used / TICKS / seconds


def kind(name, program_name):
    if name.startswith(WEB_ENGINE):
        return "web"
    if program_name.startswith(name):  # comm is cut at 15 characters
        return "program"
    return "other"  # the namespace's init, the fake RustDesk, helpers


def measure(suite, view, seconds, ring_at_rest=False):
    """{kind: (cpu % of a core, peak MiB)} for one waiting view."""
    sim = suite.sim
    sim.reset()
    code = ""
    if view == "paired":
        code = "ABCDEFGH"  # the status polls keep answering "ready"
        wait_for = "koppelen gelukt"
    else:
        sim._call("POST", "/_control/download", {"status": 404})
        wait_for = "RustDesk klaarzetten mislukt"
    run = e2e_linux.Run(suite, f"waiting-{view}", rustdesk_id="123456789", code=code)
    if ring_at_rest:
        os.makedirs(os.path.join(run.config, "gtk-3.0"), exist_ok=True)
        with open(os.path.join(run.config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\n")
    env = dict(run.env, DISPLAY=suite.display(), FAKE_RUSTDESK_DELAY_MS="300")
    proc = subprocess.Popen([sys.executable, NSRUN, "--linger", "rustdesk", run.program], cwd=run.downloads, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 90
        while True:
            text = open(run.log_path, encoding="utf-8").read() if os.path.exists(run.log_path) else ""
            if wait_for in text:
                break
            e2e_linux.check(proc.poll() is None, f"{view}: the program ended early")
            e2e_linux.check(time.monotonic() < deadline, f"{view}: never logged {wait_for!r}")
            time.sleep(0.1)
        name = os.path.basename(run.program)
        time.sleep(SMOOTH)
        settle_by = time.monotonic() + 60
        while web_share(proc.pid, name) >= SETTLED and time.monotonic() < settle_by:
            pass
        time.sleep(1)
        before = sample(proc.pid)
        start = time.monotonic()
        time.sleep(seconds)
        after = sample(proc.pid)
        took = time.monotonic() - start
        e2e_linux.check(proc.poll() is None, f"{view}: the program ended while measured")
        result = {}
        for pid, (pname, ticks, hwm) in after.items():
            k = kind(pname, name)
            used = ticks - before.get(pid, (pname, ticks, 0))[1]
            cpu, mem = result.get(k, (0.0, 0.0))
            result[k] = (cpu + 100.0 * used / TICKS / took, mem + hwm / 1024)
        return result
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        run.cleanup()


def ratio(value, reference):
    return f"{value / reference:.2f}" if reference > 0 else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(e2e_linux.ROOT, "build", "test-linux"))
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    suite = e2e_linux.Suite(args.build)
    try:
        suite.start_simulator()
        rows = []
        for view, label in (("paired", "paired view, waiting for the help desk"),
                            ("failed", "failure view, waiting for a typed ID")):
            got = measure(suite, view, args.seconds)
            rest = measure(suite, view, args.seconds, ring_at_rest=True)
            total, rest_total = (sum(cpu for cpu, _ in g.values()) for g in (got, rest))
            program, rest_program = (g.get("program", (0.0, 0.0)) for g in (got, rest))
            web, rest_web = (g.get("web", (0.0, 0.0)) for g in (got, rest))
            verdict = "met" if round(total, 2) < TARGET else "missed"  # as the row shows it
            rows.append(
                f"| {label}, after the ring's smooth {SMOOTH} s: CPU of all its processes over "
                f"{args.seconds:g} s (target < {TARGET:g} %: {verdict}) | {total:.2f} % of a core "
                f"| {rest_total:.2f} % (the same view, ring at rest) | {ratio(total, rest_total)} |")
            rows.append(
                f"| ... the program's own share | {program[0]:.2f} % | {rest_program[0]:.2f} % "
                f"(ring at rest) | {ratio(program[0], rest_program[0])} |")
            rows.append(
                f"| ... the web engine's processes | {web[0]:.2f} % | {rest_web[0]:.2f} % "
                f"(ring at rest) | {ratio(web[0], rest_web[0])} |")
            rows.append(
                f"| {label}: peak memory, the program / the web engine's processes | "
                f"{program[1]:.1f} MiB / {web[1]:.1f} MiB | | |")
        for row in rows:
            print(row)
    finally:
        suite.stop_simulator()
        suite.stop_display()
        e2e_linux.shutil.rmtree(suite.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

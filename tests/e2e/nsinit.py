#!/usr/bin/env python3
"""First process of one end-to-end run, in a PID namespace of its own.

The program finds RustDesk by process name and ends it with SIGKILL; in a
private PID namespace (with its own /proc) it sees and ends only the fake
RustDesk of this run. When this process exits, the kernel ends everything else
in the namespace, so nothing outlives the run.

Usage: nsinit.py PLAN.json. The plan names:
  env       environment of every process started here
  prestart  optional {"exe", "cwd", "wait_for"}: a RustDesk already running
            before the program starts (wait_for: a file to wait for first)
  crowd     optional number of idle processes to start first, so that the
            process list is as long as on a desktop
  runs      list of {"argv", "cwd", "stdout"}: program runs, one after the
            other; with "stop_when" {"file", "text", "timeout"} a run is ended
            (SIGTERM) once that text appears in that file
  result    where to write what was seen (JSON)
  own_dir   the run's folder: without a namespace of its own, every RustDesk
            started from there is ended here at the end
"""
import json
import os
import signal
import subprocess
import sys
import time


MARK = b""  # an environment entry that only this run's processes carry


def program_name(pid, comm):
    """The command name; for a program started through a descriptor, which the
    kernel names after the descriptor's number, the name of the file it runs."""
    if not comm.isdigit():
        return comm
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return comm
    return os.path.basename(exe.removesuffix(" (deleted)"))


def processes():
    """(pid, name, state) of every live process of this run but this one."""
    seen = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read().decode("utf-8", "replace")
            with open(f"/proc/{name}/environ", "rb") as f:
                if MARK not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        comm = program_name(name, stat[stat.index("(") + 1:stat.rindex(")")])
        state = stat[stat.rindex(")") + 2]
        if state not in "ZX":  # ended, waiting to be reaped by this process
            seen.append((int(name), comm, state))
    return seen


def wait_until(check, limit):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def main():
    global MARK
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    env = plan["env"]
    MARK = f"ZQ_E2E_REC={env['ZQ_E2E_REC']}".encode()
    result = {"runs": [], "prestart": None, "stragglers": [], "rustdesk": []}

    crowd = [subprocess.Popen(["sleep", "3600"], env=env) for _ in range(plan.get("crowd", 0))]

    pre = None
    if plan.get("prestart"):
        p = plan["prestart"]
        # "user": a RustDesk of another user, as an installed one runs as root.
        as_user = {"user": p["user"], "group": p["user"], "extra_groups": []} if "user" in p else {}
        pre = subprocess.Popen([p["exe"]], cwd=p["cwd"], env=p.get("env", env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, **as_user)
        if p.get("wait_for") and not wait_until(lambda: os.path.exists(p["wait_for"]), 20):
            result["prestart_error"] = "the running RustDesk never wrote " + p["wait_for"]

    for run in plan["runs"]:
        started = time.monotonic()
        with open(run["stdout"], "wb") as out:
            proc = subprocess.Popen(run["argv"], cwd=run["cwd"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT)
            seen = None
            if run.get("stop_when"):
                # A program with a window runs until it is closed: end it once
                # the log shows what the run waits for.
                stop = run["stop_when"]
                def logged():
                    try:
                        with open(stop["file"], encoding="utf-8", errors="replace") as f:
                            return stop["text"] in f.read()
                    except OSError:
                        return False
                seen = wait_until(lambda: logged() or proc.poll() is not None, stop["timeout"])
                seen = seen and logged()
                if proc.poll() is None:
                    proc.terminate()
            try:
                code = proc.wait(timeout=run.get("timeout", 180))
            except subprocess.TimeoutExpired:
                proc.kill()
                code = "timeout"
        result["runs"].append({"argv": run["argv"], "exit": code, "seen": seen,
                               "seconds": time.monotonic() - started})

    # The browser helper is started, not waited for: let it finish its record.
    def only_rustdesk_left():
        return all(comm in ("rustdesk", "sleep") for _, comm, _ in processes())
    if not wait_until(only_rustdesk_left, 20):
        result["stragglers"] = [comm for _, comm, _ in processes()]

    if pre is not None:
        code = pre.poll()
        result["prestart"] = {"pid": pre.pid, "exit": code}
    for pid, comm, _ in processes():
        if comm == "rustdesk":
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                exe = cwd = ""
            result["rustdesk"].append({"pid": pid, "exe": exe, "cwd": cwd})

    if os.getpid() == 1:
        # Everything in the namespace, this run's or not: shows what a run lost.
        everything = []
        for name in os.listdir("/proc"):
            if name.isdigit() and int(name) != 1:
                try:
                    with open(f"/proc/{name}/comm") as f:
                        everything.append(f.read().strip())
                except OSError:
                    pass
        result["namespace"] = sorted(everything)

    with open(plan["result"], "w") as f:
        json.dump(result, f, indent=1)

    for idle in crowd:
        idle.kill()

    if os.getpid() != 1 and plan.get("own_dir"):
        # No namespace to end them: end this run's RustDesk processes by hand.
        for entry in result["rustdesk"]:
            if entry["exe"].startswith(plan["own_dir"] + "/"):
                os.kill(entry["pid"], signal.SIGKILL)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs one command in a PID namespace of its own, with its own /proc.

The program finds RustDesk by process name and ends it; in its own namespace it
sees only what this run started, so runs beside each other on one machine never
end each other's RustDesk. Everything the command leaves behind ends with it.

Usage: nsrun.py [--linger NAME]... COMMAND [ARG...]
This process stays outside the namespace: signals sent to it (TERM, INT, HUP)
reach the command, and it exits as the command did (with its code, or by its
signal). Helpers the command started and did not wait for (a browser opener)
get up to 10 seconds to finish after it, as they would on a desktop; processes
named with --linger (a RustDesk that runs on) are not waited for. Needs the
right to make namespaces (root). Exits 125 when it cannot.
"""
import ctypes
import os
import signal
import sys
import time

CLONE_NEWNS = 0x00020000
CLONE_NEWPID = 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 2, 4, 8, 0x4000, 1 << 18
PR_SET_PDEATHSIG = 1
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
HELPER_GRACE = 10.0

libc = ctypes.CDLL(None, use_errno=True)


def call(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def status_code(status):
    """Exit code for a wait status; a signal N as 128 + N, like a shell."""
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def others(linger):
    """Names of the live processes of the namespace but this one (its first) and
    those named in linger; ended ones wait to be reaped by this one."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if comm.isdigit():
            # Started through a descriptor, the kernel names it after its number.
            try:
                comm = os.path.basename(os.readlink(f"/proc/{name}/exe").removesuffix(" (deleted)"))
            except OSError:
                pass
        state = stat[stat.rindex(")") + 2]
        if state not in "ZX" and comm not in linger:
            found.append(comm)
    return found


def let_helpers_finish(linger):
    end = time.monotonic() + HELPER_GRACE
    while others(linger) and time.monotonic() < end:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        time.sleep(0.05)


def init(argv, alive, linger):
    """PID 1 of the namespace: runs the command, passes signals on, reaps orphans."""
    # Ends with whoever started it, so a killed run leaves nothing behind; the
    # pipe shows end of file once the starter is gone (it may be already).
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.set_blocking(alive, False)
    try:
        if os.read(alive, 1) == b"":
            os._exit(1)
    except BlockingIOError:
        pass
    os.close(alive)
    call(libc.unshare(CLONE_NEWNS), "unshare(mount)")
    call(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")
    call(libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None),
         "mount /proc")
    child = os.fork()
    if child == 0:
        for sig in FORWARDED:
            signal.signal(sig, signal.SIG_DFL)
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            print(f"nsrun: {argv[0]}: {e.strerror}", file=sys.stderr)
            os._exit(127)
    for sig in FORWARDED:
        signal.signal(sig, lambda s, _f: os.kill(child, s))
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            os._exit(1)
        except InterruptedError:
            continue
        if pid == child:
            let_helpers_finish(linger)
            # Leaving ends every other process in the namespace.
            os._exit(status_code(status))


def main():
    argv = sys.argv[1:]
    linger = set()
    while len(argv) >= 2 and argv[0] == "--linger":
        linger.add(argv[1])
        argv = argv[2:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        call(libc.unshare(CLONE_NEWPID), "unshare(pid)")
    except OSError as e:
        print(f"nsrun: no PID namespace of its own: {e}", file=sys.stderr)
        return 125
    alive, keep = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(keep)
        try:
            init(argv, alive, linger)
        except OSError as e:
            print(f"nsrun: {e}", file=sys.stderr)
        os._exit(125)
    os.close(alive)
    os.set_inheritable(keep, False)
    for sig in FORWARDED:
        signal.signal(sig, lambda s, _f: os.kill(first, s))
    while True:
        try:
            _, status = os.waitpid(first, 0)
            break
        except InterruptedError:
            continue
    code = status_code(status)
    if code > 128 and code - 128 in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
        # Ended by a signal: end the same way, so the caller sees the signal.
        sig = code - 128
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
    return code


if __name__ == "__main__":
    sys.exit(main())

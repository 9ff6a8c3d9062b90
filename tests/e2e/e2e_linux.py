#!/usr/bin/env python3
"""End-to-end runs of the real Linux program, without a display.

Each run gets its own folders (XDG data and config, a home), a fake RustDesk,
fake `xdg-open`, `xclip` and `wl-copy` first on PATH that record what they
get, and its own PID namespace (see nsinit.py). The support site is the
simulator in tools/simulator. Without a display no window can be made, so the
program takes its window-less path: it waits for the preparation, then opens
the support page (and would show its warning box, which needs a display).

Assertions look at files, recorded calls, the simulator's request log and the
program's log lines, never at how long something took. The cases that need no
scripted fault run a second time against zq-desk, the real site on SQLite,
with requests the site made and moved on through its own commands. After every run the
log is scanned for the ID, the machine id and the configuration values.

Usage: e2e_linux.py [--build DIR] [--results DIR] [-k NAME]
Writes e2e-linux.xml (JUnit) into the results folder.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "desk"))
import junit  # noqa: E402
import simulator_client  # noqa: E402
from desk_process import Desk  # noqa: E402

MIN_DOWNLOAD = 1_000_000
DOWNLOAD_SIZE = 1_100_000  # the fake RustDesk, padded past the minimum


class Settings:
    """The built-in settings of the build under test, from its CMake cache."""

    def __init__(self, build):
        values = {}
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^(ZQ_[A-Z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    values[m.group(1)] = m.group(2)
        self.base = values["ZQ_SUPPORT_BASE"]
        self.server_host = values["ZQ_SERVER_HOST"]
        self.server_key = values["ZQ_SERVER_KEY"]
        self.ca = values.get("ZQ_CA_BUNDLE", "")
        # Where the server check looks in a test build: "rendezvous,relay" on loopback.
        self.check_ports = [int(p) for p in values.get("ZQ_SERVER_CHECK_PORTS", "").split(",") if p]
        m = re.match(r"^https://([^:/]+):?(\d*)$", self.base)
        self.host, self.port = m.group(1), int(m.group(2) or 443)

    def support_url(self, rustdesk_id=""):
        query = "bron=assistent" + (f"&rustdesk_id={rustdesk_id}" if rustdesk_id else "")
        return f"{self.base}/support?{query}#meekijken"


class Failed(AssertionError):
    pass


class Skipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def equal(actual, expected, what):
    if actual != expected:
        raise Failed(f"{what}: expected {expected!r}, got {actual!r}")


def machine_id():
    try:
        with open("/etc/machine-id") as f:
            return f.read().strip()
    except OSError:
        return ""


FAKE_BROWSER = """#!/bin/sh
f="$ZQ_E2E_REC/browser.$$"
printf '%s\\n' "$@" > "$f.tmp" && mv "$f.tmp" "$f"
"""

FAKE_CLIPBOARD = """#!/bin/sh
f="$ZQ_E2E_REC/clipboard.$$"
cat > "$f.input"
{ basename "$0"; for a in "$@"; do echo "$a"; done; } > "$f.tmp" && mv "$f.tmp" "$f"
"""


class Run:
    """One customer's machine: folders, fakes, and the program under a chosen name."""

    def __init__(self, suite, name, rustdesk_id="", mode="enc", code=""):
        self.suite = suite
        self.s = suite.settings
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"zq-e2e-{name}-")
        self.home = self._mk("home")
        self.data = self._mk("data")
        self.config = self._mk("config")
        self.bin = self._mk("bin")
        self.rec = self._mk("rec")
        self.downloads = self._mk("Downloads")
        self.app_dir = os.path.join(self.data, "RIReravir")
        self.rustdesk = os.path.join(self.app_dir, "rustdesk")
        self.config_dir = os.path.join(self.config, "rustdesk")
        self.log_path = os.path.join(self.app_dir, "rireravir.log")
        self.fake_log = os.path.join(self.rec, "rustdesk-starts")
        self.rustdesk_id = rustdesk_id
        self.code = code
        for tool, text in (("xdg-open", FAKE_BROWSER), ("xclip", FAKE_CLIPBOARD),
                           ("wl-copy", FAKE_CLIPBOARD)):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        # The customer's copy: a file name with or without a pairing code.
        # A copy of the program under the name a customer would start.
        self.program = os.path.join(self.downloads, f"ZQ-Support-{code}" if code else "zq-support")
        shutil.copy2(suite.program, self.program)
        self.env = {
            "PATH": f"{self.bin}:/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "TMPDIR": self._mk("tmp"),
            "LANG": "C.UTF-8",
            "ZQ_E2E_REC": self.rec,
            "FAKE_RUSTDESK_ID": rustdesk_id,
            "FAKE_RUSTDESK_MODE": mode,
            "FAKE_RUSTDESK_DELAY_MS": "200",
            "FAKE_RUSTDESK_LOG": self.fake_log,
        }
        self.results = []

    def _mk(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        return path

    # --- arranging ---

    def fresh_copy(self, days_old=0):
        os.makedirs(self.app_dir, exist_ok=True)
        shutil.copy2(self.suite.fake_rustdesk, self.rustdesk)
        when = time.time() - days_old * 86400
        os.utime(self.rustdesk, (when, when))

    def settings_in_place(self):
        """One earlier run has written the server settings; its traces are cleared."""
        self.fresh_copy()
        self.execute(note="earlier run")
        check(os.path.exists(os.path.join(self.config_dir, "RustDesk2.toml")),
              "the earlier run wrote no RustDesk2.toml")
        for name in os.listdir(self.rec):
            os.remove(os.path.join(self.rec, name))
        os.remove(os.path.join(self.config_dir, "RustDesk.toml"))
        os.remove(self.log_path)
        self.results.clear()

    # --- running ---

    def execute(self, runs=1, prestart=False, note="", crowd=0, reference=None, stop_when=None,
                exit_status=0, limit=None, service=None):
        """Runs the program `runs` times in one namespace; with `reference` (an
        argument vector) that program runs after each of them, for comparison.
        With `stop_when` (see nsinit.py) the program is ended once its log
        shows the text, and `exit_status` is what that leaves."""
        plan_path = os.path.join(self.dir, f"plan{len(self.results)}.json")
        result_path = os.path.join(self.dir, f"result{len(self.results)}.json")
        argvs = [[self.program]] + ([reference] if reference else [])
        plan = {
            "env": self.env,
            "runs": [{"argv": argv, "cwd": self.downloads,
                      "stdout": os.path.join(self.dir, f"output{len(self.results)}-{i}-{j}.txt")}
                     for i in range(runs) for j, argv in enumerate(argvs)],
            "result": result_path,
            "own_dir": self.dir,
        }
        if limit:
            for r in plan["runs"]:
                r["timeout"] = limit
        if stop_when:
            for r in plan["runs"]:
                r["stop_when"] = dict(stop_when, file=self.log_path)
        if prestart:
            plan["prestart"] = {"exe": self.rustdesk, "cwd": self.app_dir,
                                "wait_for": os.path.join(self.config_dir, "RustDesk.toml")}
        if service:
            plan["prestart"] = service
        if crowd:
            plan["crowd"] = crowd
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        cmd = [sys.executable, os.path.join(HERE, "nsinit.py"), plan_path]
        if self.suite.namespaces:
            cmd = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"] + cmd
        subprocess.run(cmd, check=True, timeout=400)
        with open(result_path) as f:
            result = json.load(f)
        check("prestart_error" not in result, result.get("prestart_error", ""))
        check(not result["stragglers"], f"still running after the program ended: "
                                        f"{result['stragglers']}")
        for i, run in enumerate(result["runs"]):
            equal(run["exit"], exit_status, f"{note or 'run'} {i + 1}: exit status")
        self.results.append(result)
        self.scan_log()
        return result

    # --- what was seen ---

    def all_log_lines(self):
        """The log's messages without their time stamps."""
        with open(self.log_path, encoding="utf-8") as f:
            return [line.rstrip("\n")[20:] for line in f]

    def is_check_line(self, line):
        return line.startswith(f"server {self.s.server_host}: ") or line.startswith("servercontrole")

    def log_lines(self):
        """The log's messages, less the server check's, which its own task
        writes in between the others at no fixed place."""
        return [line for line in self.all_log_lines() if not self.is_check_line(line)]

    def check_lines(self):
        return [line for line in self.all_log_lines() if self.is_check_line(line)]

    def clipboard(self):
        """(tool with its arguments, input) per clipboard call, in order of the calls."""
        calls = []
        names = sorted(os.listdir(self.rec),
                       key=lambda n: os.stat(os.path.join(self.rec, n)).st_mtime_ns)
        for name in names:
            if re.fullmatch(r"clipboard\.\d+", name):
                with open(os.path.join(self.rec, name)) as f:
                    args = f.read().split("\n")[:-1]
                with open(os.path.join(self.rec, name + ".input"), "rb") as f:
                    calls.append((args, f.read().decode()))
        return calls

    def browser(self):
        urls = []
        for name in os.listdir(self.rec):
            if re.fullmatch(r"browser\.\d+", name):
                with open(os.path.join(self.rec, name)) as f:
                    urls.append(f.read().split("\n")[:-1])
        return urls

    def starts(self):
        """One dict per start of the fake RustDesk: pid, args, cwd, exe."""
        if not os.path.exists(self.fake_log):
            return []
        starts = []
        with open(self.fake_log) as f:
            for line in f:
                starts.append(dict(re.findall(r"(\w+)=(\S*)", line)))
        return starts

    def scan_log(self):
        """Neither the ID, nor the machine id, nor a configuration value is ever logged."""
        text = open(self.log_path, encoding="utf-8").read() if os.path.exists(self.log_path) else ""
        # The server check names the built-in server host, and nothing else of the settings.
        text = text.replace(f" server {self.s.server_host}: ", " server <host>: ")
        secrets = {"machine id": machine_id(), "server key": self.s.server_key,
                   "server host": self.s.server_host}
        if self.rustdesk_id:
            secrets["ID"] = self.rustdesk_id
        if self.code:
            secrets["pairing code"] = self.code
        for toml in ("RustDesk.toml", "RustDesk2.toml"):
            path = os.path.join(self.config_dir, toml)
            if os.path.isfile(path):  # a pipe would wait for a writer
                for key, value in re.findall(r"""^\s*([\w-]+)\s*=\s*['"]([^'"]*)['"]""",
                                             open(path).read(), re.M):
                    if len(value) >= 4:
                        secrets[f"{toml} {key}"] = value
        for what, value in secrets.items():
            check(not value or value not in text, f"the log holds the {what}")

    def stand_in_service(self, settings, rustdesk_id):
        """A RustDesk installed as a service: a process named rustdesk of another user
        (nobody) whose own configuration holds `settings` (RustDesk2.toml) and the ID."""
        if os.geteuid() != 0:
            raise Skipped("a process of another user needs root")
        root = self.service_dir = tempfile.mkdtemp(prefix="zq-e2e-service-")
        home = os.path.join(root, "home")
        config = os.path.join(home, ".config", "rustdesk")
        os.makedirs(config)
        for folder in (root, home, os.path.dirname(config), config):
            os.chmod(folder, 0o755)
        exe = os.path.join(root, "rustdesk")
        shutil.copy2(self.suite.fake_rustdesk, exe)
        with open(os.path.join(config, "RustDesk2.toml"), "w") as f:
            f.write(settings)
        with open(os.path.join(config, "RustDesk.toml"), "w") as f:
            f.write(f"id = '{rustdesk_id}'\nkey_confirmed = true\n")
        return {"exe": exe, "cwd": root, "user": 65534,
                "env": {"PATH": "/usr/bin:/bin", "HOME": home, "FAKE_RUSTDESK_MODE": "none",
                        "ZQ_E2E_REC": self.rec}}

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        if getattr(self, "service_dir", None):
            shutil.rmtree(self.service_dir, ignore_errors=True)


class Suite:
    def __init__(self, build):
        self.build = build
        self.settings = Settings(build)
        self.program = os.path.join(build, "zq-support")
        self.fake_rustdesk = os.path.join(build, "tools", "fake-rustdesk", "rustdesk")
        self.namespaces = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "true"],
            capture_output=True).returncode == 0
        self.work = tempfile.mkdtemp(prefix="zq-e2e-suite-")
        # The Linux download: our fake RustDesk, padded past the minimum size.
        self.download = os.path.join(self.work, "rustdesk-linux")
        shutil.copy2(self.fake_rustdesk, self.download)
        with open(self.download, "ab") as f:
            f.write(b"\0" * (DOWNLOAD_SIZE - os.path.getsize(self.download)))
        self.sim = None
        self.desk = None
        self.xvfb = None

    def display(self):
        """A virtual display of our own, started on first use."""
        if not self.xvfb:
            read, write = os.pipe()
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten",
                 "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                self.display_name = ":" + f.readline().strip()
            check(self.display_name != ":", "Xvfb did not start")
        return self.display_name

    def stop_display(self):
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)
            self.xvfb = None

    def port_free(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.settings.port)) != 0

    def start_simulator(self):
        self.sim = simulator_client.Simulator(self.settings, self.download, self.work)
        self.sim.start()

    def stop_simulator(self):
        if self.sim:
            self.sim.stop()
            self.sim = None

    def start_desk(self):
        testca = os.path.dirname(self.settings.ca) if self.settings.ca else os.path.join(
            os.path.dirname(self.build), "testca")
        self.desk = Desk(os.path.join(self.build, "desk", "zq-desk"), os.path.join(self.work, "desk"),
                         testca=testca, port=self.settings.port, files={"rustdesk_linux": self.download})
        self.desk.start()

    def stop_desk(self):
        if self.desk:
            self.desk.stop()
            self.desk = None


# ---------------------------------------------------------------------------
# Scenarios. Each takes a fresh Run and raises Failed on a fault.

S = None  # the suite, set in main


def common_start(run, code_in_name):
    lines = run.log_lines()
    equal(lines[0], "ZQ Support 1.0.4 gestart op linux", "first log line")
    equal(lines[1], f"koppelcode in de naam: {'true' if code_in_name else 'false'}",
          "second log line")
    equal(lines[2], f"RustDesk: {run.rustdesk}, config: {run.config_dir}", "third log line")


def assert_id_handed_on(run, tool="xclip"):
    calls = run.clipboard()
    expected_args = ["wl-copy"] if tool == "wl-copy" else ["xclip", "-selection", "clipboard"]
    equal(calls, [(expected_args, run.rustdesk_id)], "clipboard calls (tool, input)")
    lines = run.log_lines()
    check(f"ID gevonden ({len(run.rustdesk_id)} cijfers)" in lines, "no 'ID gevonden' line")


def scenario_first_run_downloads(run):
    """No copy yet: fetched, configured, started, ID found, support page with the ID."""
    run.execute()
    equal(os.path.getsize(run.rustdesk), DOWNLOAD_SIZE, "size of the downloaded RustDesk")
    check(os.access(run.rustdesk, os.X_OK), "the downloaded RustDesk is not executable")
    check(not os.path.exists(run.rustdesk + ".part"), "a partial download was left behind")
    equal(S.sim.downloads(), ["/support/download/linux"], "downloads served")
    with open(run.rustdesk, "rb") as got, open(S.download, "rb") as served:
        check(got.read() == served.read(), "the stored RustDesk differs from the one served")
    settings = open(os.path.join(run.config_dir, "RustDesk2.toml")).read()
    for key in ("custom-rendezvous-server", "relay-server", "key"):
        check(re.search(rf"^{key}\s*=", settings, re.M), f"RustDesk2.toml lacks {key}")
    check(S.settings.server_host in settings and S.settings.server_key in settings,
          "RustDesk2.toml lacks the server settings")
    starts = run.starts()
    equal(len(starts), 1, "starts of RustDesk")
    equal(starts[0]["args"], "0", "arguments RustDesk got")
    equal(starts[0]["cwd"], run.app_dir, "RustDesk's working folder")
    equal(starts[0]["exe"], run.rustdesk, "the program started")
    common_start(run, False)
    lines = run.log_lines()
    equal(lines[3], "poging 1 om het ID te lezen", "first read")
    check(re.fullmatch(r"config: enc_id lengte \d+, machine-ID true, ontsleuteld true, geldig true",
                       lines[4]), f"the encrypted ID was not opened: {lines[4]!r}")
    equal(lines[5], "ID gevonden (9 cijfers)", "ID line")
    assert_id_handed_on(run)
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")
    equal(S.sim.registrations(), [], "registrations")


def paired_run(run, answer, status_answers=None):
    S.sim.script_registration(answer, status_answers or [])
    run.fresh_copy()
    run.execute()
    common_start(run, True)
    assert_id_handed_on(run, run.env.get("WAYLAND_DISPLAY") and "wl-copy" or "xclip")
    regs = S.sim.registrations()
    check(regs, "the simulator got no registration")
    equal(regs[0], {"pairing_code": run.code, "platform": "linux", "rustdesk_id": run.rustdesk_id},
          "registration body")
    return run.log_lines()


def scenario_code_paired(run):
    """A code in the name: registered and paired; no support page, as nothing failed."""
    lines = paired_run(run, 200, ["connected", "completed"])
    check(any(l.startswith("koppelen gelukt (status ") for l in lines), "no 'koppelen gelukt' line")
    equal(len(S.sim.registrations()), 1, "registrations")
    # Without a display the information box cannot show, so the process ends
    # at once and the follower with it.
    equal(run.browser(), [], "browser calls")


def scenario_code_paired_followed_in_window(run):
    """With a display the window keeps the program alive after the pairing, and the
    request is followed through "connected" to "completed"."""
    run.env["DISPLAY"] = S.display()
    S.sim.script_registration(200, ["connected", "completed"])
    run.fresh_copy()
    # The customer would close the window now; the run ends the program instead.
    result = run.execute(stop_when={"text": "status: completed, stoppen met volgen",
                                    "timeout": 90}, exit_status=-signal.SIGTERM)
    check(result["runs"][0]["seen"], "the follower never logged the end of the request")
    common_start(run, True)
    assert_id_handed_on(run)
    equal(S.sim.registrations(), [{"pairing_code": run.code, "platform": "linux",
                                   "rustdesk_id": run.rustdesk_id}], "registrations")
    lines = run.log_lines()
    order = ["koppelen gelukt (status ready)", "status: connected", "status: completed",
             "status: completed, stoppen met volgen"]
    equal([l for l in lines if l in order], order, "pairing and status lines, in order")
    equal(S.sim.status_polls(), [{"pairing_code": run.code}] * 2, "status polls")
    equal(run.browser(), [], "browser calls (the window shows the outcome itself)")


def scenario_code_rejected(run):
    """422: the platform does not know the ID: failure, the page without the ID."""
    lines = paired_run(run, 422)
    check(any(l.startswith("koppelen: platform weigert het ID (") for l in lines),
          "no refusal line")
    equal(run.browser(), [[S.settings.support_url()]], "browser calls")


def scenario_code_unknown(run):
    """404: the code is unknown: the ID goes through the support page (wl-copy on Wayland)."""
    run.env["WAYLAND_DISPLAY"] = "zq-e2e-no-such-display"
    lines = paired_run(run, 404)
    check(any(l.startswith("koppelen: 404 ") and l.endswith(", terugval naar /support")
              for l in lines), "no fallback line")
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")


def scenario_code_closed(run):
    """409: the request was closed already: paired as completed, no following."""
    lines = paired_run(run, 409, ["connected"])
    check(any(l.startswith("koppelen: verzoek afgesloten (") for l in lines), "no closed line")
    equal(S.sim.status_polls(), [], "status polls after a closed request")
    equal(run.browser(), [], "browser calls")


def scenario_stale_copy_running(run):
    """A 15-day-old copy runs: it is ended, fetched anew, and the new copy started."""
    run.settings_in_place()
    run.fresh_copy(days_old=15)
    stale_size = os.path.getsize(run.rustdesk)
    result = run.execute(prestart=True)
    # With the settings unchanged only the refresh ends a running RustDesk.
    equal(result["prestart"]["exit"], -9, "the stale RustDesk's end (SIGKILL)")
    check(stale_size != DOWNLOAD_SIZE, "test set-up: stale copy has the download's size")
    equal(os.path.getsize(run.rustdesk), DOWNLOAD_SIZE, "size after the refresh")
    equal(S.sim.downloads(), ["/support/download/linux"], "downloads served")
    starts = run.starts()
    equal(len(starts), 2, "starts of RustDesk (the stale one, then the fresh one)")
    equal(starts[1]["exe"], run.rustdesk, "the second start's program")
    equal(len(result["rustdesk"]), 1, "RustDesk processes at the end")
    equal(result["rustdesk"][0]["exe"], run.rustdesk, "the running RustDesk's file")
    common_start(run, False)
    assert_id_handed_on(run)
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")


def scenario_settings_changed_while_running(run):
    """New settings while RustDesk runs: it is ended and started again."""
    run.fresh_copy()
    result = run.execute(prestart=True)
    equal(result["prestart"]["exit"], -9, "the first RustDesk's end (SIGKILL)")
    starts = run.starts()
    equal(len(starts), 2, "starts of RustDesk")
    check(starts[0]["pid"] != starts[1]["pid"], "the same process twice")
    equal(starts[1]["cwd"], run.app_dir, "working folder of the new start")
    equal(len(result["rustdesk"]), 1, "RustDesk processes at the end")
    check(S.settings.server_host in open(os.path.join(run.config_dir, "RustDesk2.toml")).read(),
          "the settings were not written")
    common_start(run, False)
    assert_id_handed_on(run)
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")


def scenario_settings_unchanged_left_alone(run):
    """Settings already in place and RustDesk running: nothing is ended or started."""
    run.settings_in_place()
    before = open(os.path.join(run.config_dir, "RustDesk2.toml"), "rb").read()
    result = run.execute(prestart=True)
    equal(result["prestart"]["exit"], None, "the running RustDesk (still running)")
    equal(len(run.starts()), 1, "starts of RustDesk (only the one already running)")
    equal(open(os.path.join(run.config_dir, "RustDesk2.toml"), "rb").read(), before,
          "RustDesk2.toml after an unchanged run")
    common_start(run, False)
    lines = run.log_lines()
    equal([l for l in lines if l.startswith("poging")], ["poging 1 om het ID te lezen"],
          "read attempts")
    assert_id_handed_on(run)
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")


def scenario_never_an_id(run):
    """RustDesk never writes an ID: about 23 reads, then the failure and the page without ID."""
    run.fresh_copy()
    run.execute()
    lines = run.log_lines()
    attempts = [l for l in lines if l.startswith("poging")]
    equal(attempts, [f"poging {n} om het ID te lezen" for n in range(1, 24)], "read attempts")
    equal(lines[-1], "geen ID gevonden", "last log line")
    equal(run.clipboard(), [], "clipboard calls")
    equal(run.browser(), [[S.settings.support_url()]], "browser calls")


def scenario_id_file_is_a_pipe(run):
    """RustDesk.toml is a named pipe: never opened, so the wait ends at its deadline."""
    run.fresh_copy()
    os.makedirs(run.config_dir, exist_ok=True)
    pipe = os.path.join(run.config_dir, "RustDesk.toml")
    os.mkfifo(pipe)
    # Opening the pipe would wait for a writer for ever; the run is ended then.
    result = run.execute(limit=90)
    lines = run.log_lines()
    equal(lines[-1], "geen ID gevonden", "last log line")
    check(f"config {pipe}: geen gewoon bestand" in lines, "the pipe was not reported as unreadable")
    seconds = result["runs"][0]["seconds"]
    # The first read 2 s after the start, the deadline 45 s after that.
    check(seconds < 2 + 45 + 8, f"the run took {seconds:.1f} s")
    equal(run.browser(), [[S.settings.support_url()]], "browser calls")


def scenario_download_through_plain_http(run):
    """A refresh whose redirects pass through plain http: nothing is stored or started,
    the old copy stays and is used."""
    run.fresh_copy(days_old=15)
    with open(run.rustdesk, "rb") as f:
        before = f.read()
    modified = os.stat(run.rustdesk).st_mtime_ns
    S.sim.download_defaults(redirects=2, to_http=1, back_to_https=1)
    run.execute()
    equal(len(S.sim.downloads()), 4, "download requests (https twice, plain http, https)")
    with open(run.rustdesk, "rb") as f:
        check(f.read() == before, "the old copy was replaced")
    equal(os.stat(run.rustdesk).st_mtime_ns, modified, "the old copy's modification time")
    check(not os.path.exists(run.rustdesk + ".part"), "a partial download was left")
    starts = run.starts()
    equal(len(starts), 1, "starts of RustDesk")
    equal(starts[0]["exe"], run.rustdesk, "the program started")
    common_start(run, False)
    assert_id_handed_on(run)


def scenario_platform_unreachable_pairing(run):
    """Nobody answers the registration: six attempts, then the support page with the ID."""
    run.fresh_copy()
    run.execute()
    lines = run.log_lines()
    common_start(run, True)
    failures = [l for l in lines if l.startswith("koppelen poging ")]
    equal([l.split(":")[0] for l in failures], [f"koppelen poging {n}" for n in range(1, 7)],
          "failed registration attempts")
    check(all(": netwerkfout " in l for l in failures), "attempts not logged as network errors")
    assert_id_handed_on(run)
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")


def scenario_platform_unreachable_download(run):
    """No copy and no support site: the failure, and the page without the ID."""
    run.execute()
    lines = run.log_lines()
    equal(lines[-1], "RustDesk klaarzetten mislukt: RustDesk downloaden mislukt; controleer je "
                     "internetverbinding", "last log line")
    check(not os.path.exists(run.rustdesk), "a RustDesk appeared without a download")
    equal(run.starts(), [], "starts of RustDesk")
    equal(run.clipboard(), [], "clipboard calls")
    equal(run.browser(), [[S.settings.support_url()]], "browser calls")

def scenario_id_changes_while_followed(run):
    """RustDesk picks a new ID after the hand-over (its server reported a clash): the
    new one reaches the clipboard and, under the same code, the help desk's record.
    When the request is completed, the RustDesk this run started is ended, the
    copy it unpacked and started elsewhere included."""
    new_id = "1987654320"
    run.env["DISPLAY"] = S.display()
    run.env["FAKE_RUSTDESK_NEW_ID"] = new_id
    run.env["FAKE_RUSTDESK_CHANGE_MS"] = "5000"
    run.env["FAKE_RUSTDESK_UNPACK"] = os.path.join(run.dir, "mount")
    S.sim.script_registration(200, ["ready", "ready", "connected", "completed"])
    run.fresh_copy()
    result = run.execute(stop_when={"text": "status: completed, stoppen met volgen",
                                    "timeout": 90}, exit_status=-signal.SIGTERM)
    check(result["runs"][0]["seen"], "the follower never logged the end of the request")
    first = {"pairing_code": run.code, "platform": "linux", "rustdesk_id": run.rustdesk_id}
    equal(S.sim.registrations(), [first, dict(first, rustdesk_id=new_id)], "registrations")
    equal(S.sim.pairings(), {run.code: new_id}, "the help desk's record")
    equal([given for _, given in run.clipboard()], [run.rustdesk_id, new_id], "clipboard inputs")
    lines = run.log_lines()
    order = ["ID gevonden (9 cijfers)", "koppelen gelukt (status ready)",
             "ID gewijzigd (10 cijfers)", "koppelen gelukt (status ready)", "RustDesk gesloten",
             "status: completed"]
    equal([l for l in lines if l in order], order, "hand-over, change and close-up, in order")
    check(not any(new_id in l for l in lines), "the log holds the new ID")
    equal(len(run.starts()), 2, "starts of RustDesk (the packer and its unpacked copy)")
    equal(result["rustdesk"], [], "RustDesk processes left after the close-up")


def scenario_closed_up_when_revoked(run):
    """The help desk revokes the request: the RustDesk this run started is ended."""
    run.env["DISPLAY"] = S.display()
    S.sim.script_registration(200, ["revoked"])
    run.fresh_copy()
    result = run.execute(stop_when={"text": "status: revoked, stoppen met volgen",
                                    "timeout": 60}, exit_status=-signal.SIGTERM)
    check(result["runs"][0]["seen"], "the follower never logged the end of the request")
    lines = run.log_lines()
    order = ["RustDesk gesloten", "status: revoked"]
    equal([l for l in lines if l in order], order, "close-up before the final state")
    equal(result["rustdesk"], [], "RustDesk processes left after the close-up")


def help_desk_settings(settings):
    """RustDesk2.toml as RustDesk writes it, pointing at the help desk's server."""
    return (f"rendezvous_server = '{settings.server_host}:21116'\nnat_type = 1\nserial = 0\n\n"
            f"[options]\nkey = '{settings.server_key}'\n"
            f"custom-rendezvous-server = '{settings.server_host}'\n")


def assert_installed_left_alone(run, result):
    lines = run.log_lines()
    check("RustDesk is geïnstalleerd als dienst" in lines, "no line about the installed RustDesk")
    equal(S.sim.downloads(), [], "downloads")
    check(not os.path.exists(run.rustdesk), "a RustDesk was put in the working folder")
    check(not os.path.exists(os.path.join(run.config_dir, "RustDesk2.toml")),
          "the settings were written")
    equal(result["prestart"]["exit"], None, "the installed RustDesk (still running)")
    equal([r["exe"] for r in result["rustdesk"]], [os.path.join(run.service_dir, "rustdesk")],
          "RustDesk processes at the end: the installed one only")
    check("RustDesk gesloten" not in lines, "something was closed")
    return lines


def scenario_installed_elsewhere(run):
    """An installed RustDesk on another server: nothing of it is ended or changed,
    nothing is downloaded or started, no ID goes to the help desk."""
    service = run.stand_in_service("rendezvous_server = 'rs-ny.rustdesk.com:21116'\n\n[options]\n",
                                   "1122334455")
    result = run.execute(service=service)
    lines = assert_installed_left_alone(run, result)
    check("geen ID doorgegeven: de dienst gebruikt een andere server" in lines, "no reason logged")
    equal(S.sim.registrations(), [], "registrations")
    equal(run.clipboard(), [], "clipboard calls")
    equal(run.browser(), [], "browser calls")


def scenario_installed_on_help_desk_server(run):
    """An installed RustDesk that serves the help desk: its ID is handed over, nothing
    is downloaded, and the close-up at the end leaves it running."""
    service_id = "1122334466"
    run.rustdesk_id = service_id
    run.env["DISPLAY"] = S.display()
    S.sim.script_registration(200, ["completed"])
    service = run.stand_in_service(help_desk_settings(S.settings), service_id)
    result = run.execute(service=service, stop_when={
        "text": "status: completed, stoppen met volgen", "timeout": 60},
        exit_status=-signal.SIGTERM)
    check(result["runs"][0]["seen"], "the follower never logged the end of the request")
    assert_installed_left_alone(run, result)
    equal(S.sim.registrations(), [{"pairing_code": run.code, "platform": "linux",
                                   "rustdesk_id": service_id}], "registrations")
    equal([given for _, given in run.clipboard()], [service_id], "clipboard inputs")



# ---------------------------------------------------------------------------
# The same cases against zq-desk. A Run's code "desk:STATE" is a request the
# site makes first (and moves to STATE); any other code is one it never made.

def desk_row(code):
    with S.desk.db() as db:
        return db.execute("SELECT state, rustdesk_id, platform FROM requests WHERE code = ? "
                          "ORDER BY id DESC LIMIT 1", (code,)).fetchone()


def desk_routes():
    with open(S.desk.access_log) as f:
        return [(entry["route"], entry["status"]) for entry in map(json.loads, f)]


def scenario_desk_first_run_downloads(run):
    """No code: RustDesk fetched from the site, the support page opened with the ID."""
    run.execute()
    with open(run.rustdesk, "rb") as got, open(S.download, "rb") as served:
        check(got.read() == served.read(), "the stored RustDesk differs from the one the site served")
    check(("/support/download/linux", 200) in desk_routes(), "the site served no download")
    assert_id_handed_on(run)
    equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")


def scenario_desk_code_paired_followed_in_window(run):
    """The site's own request: the ID registered under its code, then followed
    through "connected" to "completed" as the help desk moves it."""
    run.env["DISPLAY"] = S.display()
    run.fresh_copy()
    done = threading.Event()

    def help_desk():
        # Connect once the ID is there; finish once the window has shown it.
        while not done.is_set() and desk_row(run.code)[1] != run.rustdesk_id:
            time.sleep(0.2)
        if done.is_set():
            return
        S.desk.move(run.code, "connected")
        while not done.is_set() and not (os.path.exists(run.log_path) and "status: connected" in
                                         open(run.log_path, encoding="utf-8").read()):
            time.sleep(0.2)
        if not done.is_set():
            S.desk.move(run.code, "completed")

    helper = threading.Thread(target=help_desk)
    helper.start()
    try:
        result = run.execute(stop_when={"text": "status: completed, stoppen met volgen", "timeout": 90},
                             exit_status=-signal.SIGTERM)
    finally:
        done.set()
        helper.join()
    check(result["runs"][0]["seen"], "the follower never logged the end of the request")
    common_start(run, True)
    assert_id_handed_on(run)
    order = ["koppelen gelukt (status ready)", "status: connected", "status: completed",
             "status: completed, stoppen met volgen"]
    equal([l for l in run.log_lines() if l in order], order, "pairing and status lines, in order")
    equal(desk_row(run.code), ("completed", run.rustdesk_id, "linux"), "the request on the site")
    equal(run.browser(), [], "browser calls (the window shows the outcome itself)")


def desk_fallback(status, stored):
    """A code the site never made (404) or a revoked request (410): the ID goes
    through the support page, and the site's record is left as it was."""
    def scenario(run):
        lines = desk_paired_run(run)
        check(any(l.startswith(f"koppelen: {status} ") for l in lines), "no fallback line")
        equal(run.browser(), [[S.settings.support_url(run.rustdesk_id)]], "browser calls")
        equal(desk_row(run.code), stored, "the request on the site")
    return scenario


def scenario_desk_code_closed(run):
    """A completed request: 409, paired as completed, no following."""
    lines = desk_paired_run(run)
    check(any(l.startswith("koppelen: verzoek afgesloten (completed)") for l in lines), "no closed line")
    equal(run.browser(), [], "browser calls")


def desk_paired_run(run):
    run.fresh_copy()
    run.execute()
    common_start(run, True)
    assert_id_handed_on(run)
    return run.log_lines()


DESK_SCENARIOS = [
    ("desk_first_run_downloads", scenario_desk_first_run_downloads, True,
     dict(rustdesk_id="987654320", mode="enc")),
    ("desk_code_paired_followed_in_window", scenario_desk_code_paired_followed_in_window, True,
     dict(rustdesk_id="246801358", mode="enc", code="desk:ready")),
    ("desk_code_unknown_404", desk_fallback(404, None), True,
     dict(rustdesk_id="7654322", mode="enc", code="GNKNWN45")),
    ("desk_code_revoked_410", desk_fallback(410, ("revoked", "", "")), True,
     dict(rustdesk_id="7654323", mode="enc", code="desk:revoked")),
    ("desk_code_closed_409", scenario_desk_code_closed, True,
     dict(rustdesk_id="888777665", mode="enc", code="desk:completed")),
]

def server_check_lines(run, rendezvous):
    host = S.settings.server_host
    equal(run.check_lines()[:3], [f"server {host}: poort 21116 bereikbaar, {rendezvous}",
                                  f"server {host}: poort 21117 bereikbaar",
                                  f"server {host}: udp-poort 21116 bereikbaar"],
          "the server check's lines")
    check(re.fullmatch(r"servercontrole klaar na \d+ ms", run.check_lines()[3]),
          "no closing line of the server check")


def scenario_server_checked_beside_the_download(run):
    """The stand-in RustDesk server passes the check; the help desk hears of it under the code."""
    paired_run(run, 200, ["completed"])
    server_check_lines(run, "sleutel klopt")
    checks = S.sim.checks()
    equal(len(checks), 1, "checks calls")
    equal({k: checks[0][k] for k in ("pairing_code", "result", "name", "tcp_21116", "tcp_21117", "udp_21116")},
          {"pairing_code": run.code, "result": "ok", "name": "ok", "tcp_21116": "ok",
           "tcp_21117": "ok", "udp_21116": "ok"}, "the checks call")


def scenario_server_with_another_key(run):
    """A server with another key: logged and reported; the hand-over happens all the same."""
    S.sim.rustdesk_mode("wrong-key")
    S.sim.script_checks(404)
    paired_run(run, 200, ["completed"])
    server_check_lines(run, "sleutel klopt niet")
    equal([c["result"] for c in S.sim.checks()], ["wrong_key"], "checks calls")
    check(any(l.startswith("koppelen gelukt") for l in run.log_lines()), "not paired")


def scenario_server_silent_without_code(run):
    """A server that says nothing: logged; without a code nothing is reported."""
    S.sim.rustdesk_mode("silent")
    run.execute()
    host = S.settings.server_host
    lines = run.check_lines()
    check(f"server {host}: poort 21116 niet bereikbaar (geen antwoord)" in lines,
          f"no 'geen antwoord' line: {lines}")
    equal(S.sim.checks(), [], "checks calls")
    assert_id_handed_on(run)


# name, function, needs the simulator, kwargs for Run
SCENARIOS = [
    ("never_an_id", scenario_never_an_id, False, dict(rustdesk_id="246813579", mode="none")),
    ("id_file_is_a_pipe", scenario_id_file_is_a_pipe, False,
     dict(rustdesk_id="246813570", mode="none")),
    ("download_through_plain_http", scenario_download_through_plain_http, True,
     dict(rustdesk_id="975318642", mode="enc")),
    ("platform_unreachable_pairing", scenario_platform_unreachable_pairing, False,
     dict(rustdesk_id="135792468", mode="enc", code="NQRSTUVW")),
    ("platform_unreachable_download", scenario_platform_unreachable_download, False,
     dict(rustdesk_id="314159265")),
    ("settings_changed_while_running", scenario_settings_changed_while_running, False,
     dict(rustdesk_id="271828182", mode="plain")),
    ("settings_unchanged_left_alone", scenario_settings_unchanged_left_alone, False,
     dict(rustdesk_id="161803398", mode="enc-b")),
    ("first_run_downloads", scenario_first_run_downloads, True,
     dict(rustdesk_id="987654321", mode="enc")),
    ("code_paired", scenario_code_paired, True,
     dict(rustdesk_id="1234567890", mode="enc-b", code="PAYRXD23")),
    ("code_paired_followed_in_window", scenario_code_paired_followed_in_window, True,
     dict(rustdesk_id="246801357", mode="enc", code="FQKWED56")),
    ("code_rejected_422", scenario_code_rejected, True,
     dict(rustdesk_id="555444333", mode="plain", code="REJECT22")),
    ("code_unknown_404", scenario_code_unknown, True,
     dict(rustdesk_id="7654321", mode="enc", code="GNKNWN44")),
    ("code_closed_409", scenario_code_closed, True,
     dict(rustdesk_id="888777666", mode="enc", code="CQSED999")),
    ("stale_copy_running", scenario_stale_copy_running, True,
     dict(rustdesk_id="192837465", mode="enc")),
    ("id_changes_while_followed", scenario_id_changes_while_followed, True,
     dict(rustdesk_id="135798642", mode="enc", code="CHNGD234")),
    ("closed_up_when_revoked", scenario_closed_up_when_revoked, True,
     dict(rustdesk_id="864213579", mode="enc", code="RVKED234")),
    ("installed_elsewhere", scenario_installed_elsewhere, True,
     dict(rustdesk_id="", code="NSTQD234")),
    ("installed_on_help_desk_server", scenario_installed_on_help_desk_server, True,
     dict(rustdesk_id="", code="NSTQE234")),
    ("server_checked_beside_the_download", scenario_server_checked_beside_the_download, True,
     dict(rustdesk_id="314159271", mode="enc", code="SRVCHK23")),
    ("server_with_another_key", scenario_server_with_another_key, True,
     dict(rustdesk_id="271828189", mode="enc", code="KEYWRG45")),
    ("server_silent_without_code", scenario_server_silent_without_code, True,
     dict(rustdesk_id="141421356", mode="enc")),
]


def run_scenario(name, func, kwargs):
    started = time.monotonic()
    if S.sim:
        S.sim.reset()
    if kwargs.get("code", "").startswith("desk:"):
        state = kwargs["code"][len("desk:"):]
        code = S.desk.new_request(f"e2e {name}")
        if state != "ready":
            S.desk.move(code, {"revoked": "revoke"}.get(state, state))
        kwargs = dict(kwargs, code=code)
    run = Run(S, name, **kwargs)
    outcome = None
    try:
        func(run)
    except Skipped as e:
        outcome = ("skipped", str(e), "")
    except Exception as e:  # noqa: BLE001 - every fault becomes a failed case
        outcome = ("failure" if isinstance(e, AssertionError) else "error",
                   str(e) or type(e).__name__,
                   traceback.format_exc() + "\n--- log ---\n" + read_or_empty(run.log_path))
    finally:
        if outcome is None and not os.environ.get("ZQ_E2E_KEEP"):
            run.cleanup()
    return name, time.monotonic() - started, outcome, run.dir


def read_or_empty(path):
    try:
        return open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return ""


def write_junit(path, cases):
    report = junit.Suite("e2e-linux")
    for name, seconds, outcome, _ in cases:
        report.add(name, seconds, outcome)
    report.write(path)


def main():
    global S
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test-linux"))
    parser.add_argument("--results", default=os.environ.get("ZQ_RESULTS",
                                                            os.path.join(ROOT, "build", "results")))
    parser.add_argument("-k", dest="only", default="")
    args = parser.parse_args()
    os.makedirs(args.results, exist_ok=True)
    S = Suite(args.build)
    chosen = [s for s in SCENARIOS if args.only in s[0]]
    chosen_desk = [s for s in DESK_SCENARIOS if args.only in s[0]]
    cases = []

    def report(case):
        name, seconds, outcome, folder = case
        state = outcome[0].upper() if outcome else "ok"
        detail = f": {outcome[1]}  [{folder}]" if outcome else ""
        print(f"  {name}: {state} ({seconds:.1f} s){detail}", flush=True)
        cases.append(case)

    if not S.namespaces:
        print("  note: no PID namespaces here; runs share the machine's process list", flush=True)
    # Runs that never reach the support site go first, side by side (two of
    # them wait out the program's real time limits); "unreachable" needs the
    # simulator's port to be closed meanwhile.
    offline = [s for s in chosen if not s[2]]
    online = [s for s in chosen if s[2]]
    if offline:
        if not S.port_free():
            for name, _, _, _ in offline:
                if "unreachable" in name:
                    report((name, 0.0, ("skipped", f"port {S.settings.port} is in use", ""), ""))
            offline = [s for s in offline if "unreachable" not in s[0]]
        workers = len(offline) if S.namespaces else 1
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(workers, 1)) as pool:
            for case in pool.map(lambda s: run_scenario(s[0], s[1], s[3]), offline):
                report(case)
    if online:
        try:
            try:
                S.start_simulator()
            except Exception as e:  # noqa: BLE001 - every scenario that needs it fails
                for name, _, _, _ in online:
                    report((name, 0.0, ("error", f"no simulator: {e}", str(e)), ""))
                online = []
            for name, func, _, kwargs in online:
                report(run_scenario(name, func, kwargs))
        finally:
            S.stop_simulator()
    if chosen_desk:
        try:
            try:
                S.start_desk()
            except Exception as e:  # noqa: BLE001 - every scenario that needs it fails
                for name, _, _, _ in chosen_desk:
                    report((name, 0.0, ("error", f"no zq-desk: {e}", str(e)), ""))
                chosen_desk = []
            for name, func, _, kwargs in chosen_desk:
                report(run_scenario(name, func, kwargs))
        finally:
            S.stop_desk()
    S.stop_display()
    shutil.rmtree(S.work, ignore_errors=True)
    write_junit(os.path.join(args.results, "e2e-linux.xml"), cases)
    bad = [c for c in cases if c[2] and c[2][0] != "skipped"]
    print(f"  e2e-linux: {len(cases) - len(bad)} of {len(cases)} passed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

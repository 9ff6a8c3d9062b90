#!/usr/bin/env python3
"""The real ZQ-Support-Windows.exe in its window under Wine, on an Xvfb display.

The web view comes from the stand-in WebView2 runtime (tests/windows/standin),
which the program's own loader finds through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER.
The stand-in writes every call of the host to a transcript and plays the page
from a list of steps; each run is checked from that transcript, the program's
log, the simulator's record, the URL that reached the browser stand-in (a
recording xdg-open) and the window on the X display. Writes JUnit XML.

Every run has a PID namespace of its own, with its own wineserver, in a Wine
prefix that only this script uses (the display scale is set per run there).

Usage: windows_window.py --exe EXE --child zq_test_child.exe --standin FOLDER
                         --wine-run wine-run.sh --support-base URL --report REPORT.xml
                         [--simulator simulator.py --test-ca DIR] [--artifacts DIR]
       windows_window.py --inside PLAN.json   (the first process of one namespace)
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import nsrun  # noqa: E402
from junit import Suite  # noqa: E402

_found = importlib.util.spec_from_file_location("windows_smoke", os.path.join(HERE, "windows_smoke.py"))
smoke = importlib.util.module_from_spec(_found)
_found.loader.exec_module(smoke)
windows_path = smoke.windows_path
expect_in_order = smoke.expect_in_order

FAKE_ID = "123456789"
CODE = "ABCDEFGH"
RUN_LIMIT = 150  # seconds for one whole run, the 45-second ID wait included
BINDINGS = ["zqStatus", "zqOpen", "zqManualID", "zqLogPath", "zqClose"]
# Wine's own processes, which live as long as the namespace, and the fake
# RustDesk; anything else still running after the program is the browser's
# hand-over (rundll32, winebrowser, xdg-open) or something left behind.
STAYING = {"wineserver64", "wineserver", "services.exe", "winedevice.exe", "plugplay.exe",
           "svchost.exe", "rpcss.exe", "explorer.exe", "conhost.exe", "rustdesk.exe"}


# ------------------------------------------------------------------ inside the namespace

def set_display_scale(wine_run, env, dpi):
    """Read by every Wine process that starts afterwards; being a console
    program, it also starts the namespace's wineserver and Wine's services."""
    subprocess.run(["bash", wine_run, "reg", "add", r"HKCU\Control Panel\Desktop",
                    "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"],
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


def run_to_end(argv, env, output, limit):
    """Runs argv with its output in the file output; its exit code, or
    "timeout" once it was killed after limit seconds."""
    with open(output, "wb") as out:
        program = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
        try:
            return program.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            program.kill()
            return "timeout"


def inside(plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    env = plan["env"]
    set_display_scale(plan["wine_run"], env, plan["dpi"])
    # An installed runtime is found through EdgeUpdate's key of the stable channel.
    key = r"HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
    if plan["installed_runtime"]:
        registry = ["add", key, "/v", "EBWebView", "/d", plan["installed_runtime"], "/f", "/reg:32"]
    else:
        registry = ["delete", key, "/f", "/reg:32"]
    subprocess.run(["bash", plan["wine_run"], "reg"] + registry, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = time.monotonic()
    code = run_to_end(plan["argv"], env, plan["output"], RUN_LIMIT)
    seconds = time.monotonic() - started

    def hand_over_running():
        return sorted(nsrun.others(STAYING))

    # The browser's hand-over was started before the program ended; let it finish.
    deadline = time.monotonic() + 30
    while hand_over_running() and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(plan["result"], "w") as f:
        json.dump({"exit": code, "seconds": seconds, "stragglers": hand_over_running()}, f)


# ------------------------------------------------------------------ one run

class Transcript:
    def __init__(self, path):
        self.entries = []
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    if not line.endswith("\n"):  # still being written
                        break
                    stamp, _, text = line.rstrip("\n").partition(" ")
                    self.entries.append((float(stamp), text))
        self.lines = [text for _, text in self.entries]

    def index(self, pattern, start=0):
        for i in range(start, len(self.lines)):
            if re.fullmatch(pattern, self.lines[i]):
                return i
        raise AssertionError(f"transcript line {pattern!r} missing (after line {start}):\n" +
                             self.dump())

    def has(self, pattern):
        return any(re.fullmatch(pattern, line) for line in self.lines)

    def statuses(self):
        return [json.loads(line[len("page: status "):]) for line in self.lines
                if line.startswith("page: status ")]

    def dump(self):
        return "\n".join(self.lines)


class WindowRun(smoke.Run):
    """One run of the program in its window, in a namespace of its own."""

    def __init__(self, args, display, exe_name, steps, dpi=96, rustdesk="now", installed=False):
        super().__init__(args, display, exe_name)
        self.dpi = dpi
        self.transcript_path = os.path.join(self.root, "transcript.txt")
        self.inspected = os.path.join(self.root, "inspected")
        id_now = os.path.join(self.root, "id-now")
        steps = steps.replace("{inspected}", windows_path(self.inspected))
        steps = steps.replace("{id_now}", windows_path(id_now))
        self.steps_path = os.path.join(self.root, "steps.txt")
        with open(self.steps_path, "w") as f:
            f.write(steps)
        self.program_env = {
            "LOCALAPPDATA": windows_path(self.local), "APPDATA": windows_path(self.roaming),
            "TEMP": windows_path(self.temp), "TMP": windows_path(self.temp),
            "ZQ_STANDIN_TRANSCRIPT": windows_path(self.transcript_path),
            "ZQ_STANDIN_STEPS": windows_path(self.steps_path),
        }
        self.installed_runtime = None
        if installed:
            # The folder's name is the runtime's version, which the loader reads.
            self.installed_runtime = os.path.join(self.root, "EdgeWebView", "130.0.2849.56")
            os.makedirs(os.path.dirname(self.installed_runtime))
            os.symlink(args.standin, self.installed_runtime)
        else:
            self.program_env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = windows_path(args.standin)
        if rustdesk == "after":  # the ID appears once the page touches id-now
            self.program_env["ZQ_CHILD_ID_AFTER"] = windows_path(id_now)
        elif rustdesk == "never":
            self.program_env["ZQ_CHILD_WAIT_FILE"] = windows_path(os.path.join(self.root, "rustdesk.pid"))
        self.env["ZQ_WINEPREFIX"] = args.prefix
        self.place_rustdesk()
        self.window = None
        self.result = {}

    def transcript(self):
        return Transcript(self.transcript_path)

    def cleanup(self):
        if self.args.keep:
            print(f"  (kept {self.root})")
        else:
            super().cleanup()

    def write_plan(self, target, **extra):
        """Writes plan.json for inside(): target (a Windows command line) run through
        the child's launcher with the run's variables; returns the plan and its path."""
        plan = {
            "env": self.env, "wine_run": self.args.wine_run,
            "argv": ["bash", self.args.wine_run, self.args.child, "run"] +
                    [f"{k}={v}" for k, v in self.program_env.items()] + ["--"] + target,
            "output": os.path.join(self.root, "output.txt"),
            "result": os.path.join(self.root, "result.json"),
            **extra,
        }
        plan_path = os.path.join(self.root, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        return plan, plan_path

    def start(self, inspect=None):
        """Runs the program to its end. inspect(window id) runs once the page
        awaits the test (step await-file {inspected}); any other window of
        that title is a message box."""
        plan, plan_path = self.write_plan(
            [windows_path(self.exe)], dpi=self.dpi,
            installed_runtime=self.installed_runtime and windows_path(self.installed_runtime))
        process = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable,
             os.path.abspath(__file__), "--inside", plan_path],
            cwd=self.root, stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + RUN_LIMIT + 60
        while process.poll() is None and time.monotonic() < deadline:
            for w in self.shown():
                size = self.size(w)
                if size is None:  # gone meanwhile
                    continue
                if size != ("600", "720"):
                    # Only a message box has this title and another size.
                    self.boxes.add(w)
                    subprocess.run(["xdotool", "windowfocus", w, "key", "Return"],
                                   env=self.env, capture_output=True, timeout=10)
                elif self.window is None and self.transcript().has(r"page: awaits .*"):
                    self.window = w
                    if inspect:
                        inspect(w)
                    open(self.inspected, "w").close()
            time.sleep(0.2)
        if process.poll() is None:
            process.kill()
        process.wait()
        with open(plan["output"], errors="replace") as f:
            self.output = f.read()
        if os.path.exists(plan["result"]):
            with open(plan["result"]) as f:
                self.result = json.load(f)
        self.returncode = self.result.get("exit", "no result")
        return self

    def shown(self):
        """The mapped windows titled "ZQ Support"."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^ZQ Support$"],
                               env=self.env, capture_output=True, text=True)
        return [w for w in found.stdout.split() if w]

    def size(self, window):
        info = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True,
                              text=True).stdout
        width, height = re.search(r"Width: (\d+)", info), re.search(r"Height: (\d+)", info)
        return (width.group(1), height.group(1)) if width and height else None

    def urls_now(self):
        """What reached the browser stand-in: the run has ended with its namespace."""
        if not os.path.exists(self.browser_record):
            return []
        with open(self.browser_record) as f:
            return f.read().splitlines()


# ------------------------------------------------------------------ checks

def expect_clean_end(run):
    assert run.returncode == 0, f"exit status {run.returncode}; output:\n{run.output}\n" \
                                f"transcript:\n{run.transcript().dump()}"
    assert not run.result.get("stragglers"), f"still running: {run.result['stragglers']}"
    assert not run.boxes, "a message box was shown"


def expect_host_order(t):
    """What the host must do before the page, and how it sizes and focuses the view."""
    navigate = t.index(r"WebView\.NavigateToString \d+ chars, starts .*")
    for setting in ("AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "AreHostObjectsAllowed"):
        assert t.index(rf"Settings\.put_{setting} FALSE") < navigate, f"{setting} after the page"
    scripts = [line.split(" ", 2)[2] for line in t.lines[:navigate]
               if line.startswith("WebView.AddScriptToExecuteOnDocumentCreated ")]
    assert len(scripts) == 6 and scripts[0].startswith('"(function ()') and \
        scripts[1:] == [f"binds {name}" for name in BINDINGS], \
        f"scripts before the page: {scripts}\n{t.dump()}"
    t.index(r"Controller\.put_ShouldDetectMonitorScaleChanges FALSE")
    assert t.index(r"Controller\.put_RasterizationScale 1") < navigate
    t.index(r"Controller\.put_Bounds 0,0 600x720 \(parent client 0,0 600x720\)")
    t.index(r"Controller\.MoveFocus 0", t.index(r"Controller\.put_Bounds .*"))
    t.index(r"Controller\.MoveFocus 0", navigate)  # again once the page has loaded
    t.index(r"page: loaded, 6 scripts ran before its own")
    t.index(r"Controller\.Close \(page viewport 600x720 css px at scale 1, monitor \d+ dpi\)")
    unanswered = [line for line in t.lines if line.startswith("E_NOTIMPL")]
    assert not unanswered, f"the host asked for what the stand-in lacks: {unanswered}"


def answers(t, name):
    return [line[len(f"page: {name} "):] for line in t.lines if line.startswith(f"page: {name} ")]


def steps_seen(t):
    seen = []
    for status in t.statuses():
        if not seen or seen[-1] != status["step"]:
            seen.append(status["step"])
    return seen


def support_url(args, rid=None):
    return args.support_base + "/support?bron=assistent" + \
        (f"&rustdesk_id={rid}" if rid else "") + "#meekijken"


def check_window(run, args, window, name):
    """Title, client size and fixed size of the main window on the X display; one screenshot."""
    size = run.size(window)
    hints = subprocess.run(["xprop", "-id", window, "WM_NAME", "WM_NORMAL_HINTS"], env=run.env,
                           capture_output=True, text=True).stdout
    run.window_facts = {"size": size, "hints": hints}
    if args.artifacts:
        os.makedirs(args.artifacts, exist_ok=True)
        subprocess.run(["import", "-window", window, os.path.join(args.artifacts, name)],
                       env=run.env, capture_output=True)


def expect_window(run):
    facts = getattr(run, "window_facts", None)
    assert facts, "the main window was not found on the display"
    assert facts["size"] == ("600", "720"), f"window {facts['size']}"
    hints = facts["hints"]
    assert 'WM_NAME(STRING) = "ZQ Support"' in hints or 'WM_NAME(UTF8_STRING) = "ZQ Support"' in hints, hints
    assert "minimum size: 600 by 720" in hints and "maximum size: 600 by 720" in hints, \
        f"the window can be resized: {hints}"


# ------------------------------------------------------------------ cases

def case_sealed_id_no_code(args, display, dpi):
    steps = """
until step=waiting_id
touch {id_now}
until step=ready
await-file {inspected}
call zqOpen [$continue]
wait 400
post zqClose []
"""
    run = WindowRun(args, display, "ZQ-Support-Windows.exe", steps, dpi=dpi, rustdesk="after")
    try:
        run.start(lambda w: check_window(run, args, w, f"windows-window-{dpi}dpi.png"))
        t = run.transcript()
        expect_clean_end(run)
        expect_window(run)
        expect_host_order(t)
        # Found as a fixed-version runtime (type 1), through the variable.
        t.index(r"CreateWebViewEnvironmentWithOptionsInternal checkRunningInstance 1, runtime type 1, .*")
        t.index(rf"Environment\.CreateCoreWebView2Controller parent \"ZQ Support\" client 0,0 600x720, {dpi} dpi")
        # The runtime starts at the monitor's scale; the host pins it to 1.
        t.index(rf"Controller ready, rasterization scale {dpi / 96:g}")
        seen = steps_seen(t)
        assert seen[-1] == "ready" and "waiting_id" in seen[:-1], f"steps seen: {seen}"
        ready = t.statuses()[-1]
        assert ready["id"] == FAKE_ID and ready["continue"] == support_url(args, FAKE_ID), ready
        assert answers(t, "zqOpen") == ["resolved null"], answers(t, "zqOpen")
        assert run.urls_now() == [support_url(args, FAKE_ID)], run.urls_now()
        expect_in_order(run.log_messages(), [r"ZQ Support 1\.0\.4 gestart op windows",
                                             r"koppelcode in de naam: false",
                                             r"ID gevonden \(9 cijfers\)"])
    finally:
        run.cleanup()


def case_code_paired_followed(args, display):
    simulator = smoke.Simulator(args)
    try:
        status = lambda s: {"status": 200, "body": json.dumps({"status": s})}  # noqa: E731
        # The request stays "ready" for one poll interval (5 s), long enough for the page to see it.
        script = {"pairing": [status("ready")],
                  "status": [status("ready"), status("connected"), status("completed")]}
        request = urllib.request.Request(
            f"https://localhost:{simulator.port}/_control/script", data=json.dumps(script).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(request, context=simulator.context, timeout=20).read()
        steps = """
until remote=completed
post zqClose []
"""
        run = WindowRun(args, display, f"ZQ-Support-{CODE}.exe", steps).start()
        received = simulator.requests()
    finally:
        simulator.close()
    try:
        t = run.transcript()
        expect_clean_end(run)
        expect_host_order(t)
        remotes = []
        for s in t.statuses():
            if s["step"] == "paired" and (not remotes or remotes[-1] != s["remote"]):
                remotes.append(s["remote"])
        assert remotes == ["ready", "connected", "completed"], f"remote states seen: {remotes}"
        registrations = [r for r in received if r["path"] == "/api/v1/remote-pairing"]
        assert len(registrations) == 1 and json.loads(registrations[0]["body"]) == {
            "pairing_code": CODE, "platform": "windows", "rustdesk_id": FAKE_ID}, received
        polls = [r for r in received if r["path"] == "/api/v1/remote-pairing/status"]
        assert len(polls) == 3, f"{len(polls)} status polls"
        assert run.urls_now() == [], f"browser opened {run.urls_now()}"
        expect_in_order(run.log_messages(), [r"koppelcode in de naam: true",
                                             r"koppelen gelukt \(status ready\)"])
    finally:
        run.cleanup()


def case_no_id_typed(args, display):
    steps = """
until step=error
call zqManualID ["12345"]
call zqManualID ["123 456 789"]
until step=ready
call zqOpen [$continue]
post zqClose []
"""
    run = WindowRun(args, display, "ZQ-Support-Windows.exe", steps, rustdesk="never").start()
    try:
        t = run.transcript()
        expect_clean_end(run)
        expect_host_order(t)
        failed = [s for s in t.statuses() if s["step"] == "error"]
        assert failed and failed[0]["error"] == \
            "RustDesk staat open, maar het ID kon niet automatisch worden uitgelezen", failed
        assert answers(t, "zqManualID") == ["resolved false", "resolved true"], answers(t, "zqManualID")
        assert t.statuses()[-1]["id"] == FAKE_ID
        assert run.urls_now() == [support_url(args, FAKE_ID)], run.urls_now()
        messages = run.log_messages()
        expect_in_order(messages, [r"geen ID gevonden", r"ID handmatig ingevuld \(9 cijfers\)"])
        assert not any(FAKE_ID in m for m in messages), "the ID reached the log"
    finally:
        run.cleanup()


def case_hostile_page(args, display):
    steps = """
until step=waiting_id
navigate https://evil.example/
newwindow https://evil.example/popup
message https://evil.example/ {"seq":900,"name":"zqClose","args":[]}
message page {"seq":901,"name":"zqStatus","args":[]
message page no JSON at all
message-json page {"seq":902,"name":"zqClose","args":[]}
touch {id_now}
until step=ready
call zqLogPath []
post zqClose []
"""
    run = WindowRun(args, display, "ZQ-Support-Windows.exe", steps, rustdesk="after").start()
    try:
        t = run.transcript()
        expect_clean_end(run)
        expect_host_order(t)
        t.index(r"page: navigation to https://evil\.example/ cancelled")
        t.index(r"page: new window for https://evil\.example/popup handled, no window given")
        # A page message cut short still names its call: the program rejects it, so
        # a promise of the page's would not wait for ever. Nothing else is settled.
        settled_unknown = [l for l in t.lines if "settles a call it never made" in l or
                           "settles nothing" in l]
        assert len(settled_unknown) == 1 and \
            "settles a call it never made: 901 rejected " in settled_unknown[0], settled_unknown
        # Still alive and answering in order after all of it.
        logpath = answers(t, "zqLogPath")
        assert len(logpath) == 1 and logpath[0].startswith("resolved ") and \
            logpath[0].endswith('\\\\RIReravir\\\\rireravir.log"'), logpath
        assert run.urls_now() == [], f"browser opened {run.urls_now()}"
    finally:
        run.cleanup()


def rustdesk_standin(args):
    """A RustDesk server that passes the build's server check, on the ports the
    test build looks at (the support site's port less 10000 and 20000), so that
    a window-less run ends without the check's warning box."""
    found = importlib.util.spec_from_file_location(
        "standin", os.path.join(ROOT, "tools", "rustdesk-standin", "standin.py"))
    standin = importlib.util.module_from_spec(found)
    found.loader.exec_module(standin)
    port = smoke.support_port(args)
    return standin.StandIn("key", port - 10000, port - 20000, smoke.PORT_WAIT)


def case_environment_refused(args, display, when):
    server = rustdesk_standin(args)
    try:
        run = WindowRun(args, display, "ZQ-Support-Windows.exe", f"refuse-environment {when}\n").start()
        try:
            t = run.transcript()
            expect_clean_end(run)
            t.index(r"CreateWebViewEnvironmentWithOptionsInternal .*")
            t.index({"now": r"refused at once", "later": r"refused through the completion handler"}[when])
            assert not t.has(r"Environment\..*|Controller.*"), t.dump()
            assert run.window is None, "a window showed"
            # The window-less path: the support page with the ID once the work is done.
            assert run.urls_now() == [support_url(args, FAKE_ID)], run.urls_now()
            expect_in_order(run.log_messages(), [r"ID gevonden \(9 cijfers\)"])
        finally:
            run.cleanup()
    finally:
        server.close()


def case_close_button_while_polling(args, display):
    steps = """
until step=waiting_id
closebutton
"""
    run = WindowRun(args, display, "ZQ-Support-Windows.exe", steps, rustdesk="never").start()
    try:
        t = run.transcript()
        expect_clean_end(run)
        expect_host_order(t)
        assert t.index(r"Controller\.Close .*") > t.index(r"page: the close button is clicked")
        assert run.urls_now() == [], f"browser opened {run.urls_now()}"
        messages = run.log_messages()
        assert not any(m.startswith("geen ID gevonden") for m in messages), "it waited for the ID"
    finally:
        run.cleanup()


def case_installed_runtime(args, display):
    run = WindowRun(args, display, "ZQ-Support-Windows.exe", "until step=ready\npost zqClose []\n",
                    installed=True).start()
    try:
        t = run.transcript()
        expect_clean_end(run)
        # Type 0: an installed runtime (1 is a fixed-version folder).
        t.index(r"CreateWebViewEnvironmentWithOptionsInternal checkRunningInstance 1, runtime type 0, .*")
        expect_host_order(t)
    finally:
        run.cleanup()


def init_prefix(args):
    env = dict(os.environ, ZQ_WINEPREFIX=args.prefix)
    subprocess.run(["bash", args.wine_run, "--init"], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser()
    for name in ("--exe", "--child", "--standin", "--wine-run", "--support-base", "--report"):
        parser.add_argument(name, required=True)
    parser.add_argument("--simulator")
    parser.add_argument("--test-ca")
    parser.add_argument("--artifacts")
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    parser.add_argument("--keep", action="store_true", help="keep each run's folder")
    args = parser.parse_args()
    deps = os.environ.get("ZQ_DEPS", "/var/cache/zq-support")
    args.prefix = os.environ.get("ZQ_WINEPREFIX", os.path.join(deps, "wineprefix")) + "-window"
    have_simulator = bool(args.simulator and os.path.isfile(args.simulator) and args.test_ca and
                          os.path.isfile(os.path.join(args.test_ca, "ca.pem")))

    # The runs' folders in one folder of this script's own.
    tempfile.tempdir = tempfile.mkdtemp(prefix="zq-window-")
    suite = Suite("windows-window")
    if args.only:
        run_case = suite.case
        suite.case = lambda name, *rest: run_case(name, *rest) if args.only in name else None
    init_prefix(args)
    display = smoke.Display()
    # The RustDesk each run starts is the signed child, which must pass the check.
    trusted = smoke.TrustedRoot(args, dict(os.environ, ZQ_WINEPREFIX=args.prefix))
    try:
        for dpi in (96, 144):
            suite.case(f"sealed ID, no code, {dpi} dpi: busy, ready, the support page with the ID",
                       case_sealed_id_no_code, args, display, dpi)
        name = "code in the name: registered, followed to completed, closed by the page"
        if have_simulator:
            suite.case(name, case_code_paired_followed, args, display)
        else:
            suite.skip(name, "no simulator or test CA")
        suite.case("no ID: the failed view, a typed ID moves it on", case_no_id_typed, args, display)
        suite.case("hostile page: navigation, new window, foreign and malformed messages refused",
                   case_hostile_page, args, display)
        for when in ("now", "later"):
            suite.case(f"environment refused {when}: no window, the page with the ID in the browser",
                       case_environment_refused, args, display, when)
        suite.case("close button while the page polls: exit 0, no message box",
                   case_close_button_while_polling, args, display)
        suite.case("an installed runtime, found through the registry", case_installed_runtime,
                   args, display)
    finally:
        trusted.close()
        display.close()
        if not args.keep:
            shutil.rmtree(tempfile.tempdir, ignore_errors=True)
    suite.write(args.report)
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Smoke runs of the real ZQ-Support-Windows.exe under Wine, on an Xvfb display.

Wine has no WebView2, so the program takes its window-less path: it prepares
RustDesk, then opens the support page (after a message box when it found no
ID). A recording xdg-open stands first on PATH (Wine hands URLs through
winebrowser to xdg-open); the program's folders point into a fresh folder per
run. Writes JUnit XML.

Usage: windows_smoke.py --exe EXE --child zq_test_child.exe --wine-run wine-run.sh
                        --support-base URL --report REPORT.xml
                        [--simulator simulator.py --test-ca DIR]

The program's support site is the test build's https://localhost:PORT. Runs
that need it unreachable hold that port with a listener that drops every
connection; the others start the simulator (tools/simulator) on it.

Beside the child the test build leaves signed copies of it, their test root
(signed-ca.der), the zq-trust-root.exe helper and a look-alike DLL
(zq_planted.dll). The program checks every RustDesk right before it starts
it, so the copy placed as RustDesk is the signed child, and the test root is
trusted in the prefix for the whole suite.
"""
import argparse
import os
import re
import json
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from junit import Suite  # noqa: E402

FAKE_ID = "123456789"
CODE = "ABCDEFGH"
PORT_WAIT = 120  # seconds to wait for the port while another test holds it
RUN_LIMIT = 180  # seconds for one whole run of the program
BROWSER_LIMIT = 30  # seconds for the detached browser start to arrive


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def fixture(args, name):
    """A file the test build leaves beside the child."""
    path = os.path.join(os.path.dirname(os.path.abspath(args.child)), name)
    assert os.path.isfile(path), f"{path} missing"
    return path


class TrustedRoot:
    """The signed child's test root, trusted in the prefix until closed."""

    def __init__(self, args, env=None):
        self.command = ["bash", args.wine_run, fixture(args, "zq-trust-root.exe")]
        self.root = windows_path(fixture(args, "signed-ca.der"))
        self.env = env
        done = subprocess.run(self.command + ["add", self.root], env=env, capture_output=True,
                              timeout=RUN_LIMIT)
        if done.returncode != 0:
            raise RuntimeError(f"the test root could not be trusted ({done.returncode})")

    def close(self):
        subprocess.run(self.command + ["remove", self.root], env=self.env, capture_output=True,
                       timeout=RUN_LIMIT)


def support_port(args):
    return urllib.parse.urlsplit(args.support_base).port or 443


class Unreachable:
    """Holds the support site's port and drops every connection at once."""

    def __init__(self, port):
        self.sockets = []
        deadline = time.monotonic() + PORT_WAIT
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            while True:
                try:
                    s.bind((address, port))
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(1)
            s.listen(16)
            self.sockets.append(s)
            threading.Thread(target=self.drop, args=(s,), daemon=True).start()

    @staticmethod
    def drop(listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            connection.close()

    def close(self):
        for s in self.sockets:
            # Wakes the accepting thread; a plain close would leave the port bound.
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Simulator:
    """The support-site simulator on the support site's port."""

    def __init__(self, args, extra=()):
        self.args = args
        self.port = support_port(args)
        ready = tempfile.mktemp(prefix="zq-smoke-sim-")
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, args.simulator, "--port", str(self.port),
             "--bind-wait", str(PORT_WAIT), "--cert-dir", args.test_ca, "--ready-file", ready,
             *extra],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + PORT_WAIT + 30
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                self.log.seek(0)
                raise RuntimeError("the simulator did not start: " +
                                   self.log.read().decode(errors="replace")[-500:])
            time.sleep(0.1)
        os.unlink(ready)
        self.context = ssl.create_default_context(cafile=os.path.join(args.test_ca, "ca.pem"))

    def requests(self):
        url = f"https://localhost:{self.port}/_control/requests"
        with urllib.request.urlopen(url, context=self.context, timeout=20) as answer:
            return json.load(answer)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Display:
    """An Xvfb display of its own, found through -displayfd."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=10)


class Run:
    """One run of the program in a fresh folder with its own Windows folders."""

    def __init__(self, args, display, exe_name):
        self.args = args
        self.display = display
        self.root = tempfile.mkdtemp(prefix="zq-smoke-")
        self.local = os.path.join(self.root, "local")
        self.roaming = os.path.join(self.root, "roaming")
        self.temp = os.path.join(self.root, "temp")
        for d in (self.local, self.roaming, self.temp):
            os.makedirs(d)
        self.app_dir = os.path.join(self.local, "RIReravir")
        self.config_dir = os.path.join(self.roaming, "RustDesk", "config")
        self.exe = os.path.join(self.root, exe_name)
        shutil.copy(args.exe, self.exe)
        self.browser_record = os.path.join(self.root, "browser.txt")
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >>"$ZQ_BROWSER_RECORD"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.env = dict(os.environ, DISPLAY=display.name, ZQ_BROWSER_RECORD=self.browser_record,
                        PATH=bin_dir + os.pathsep + os.environ["PATH"])
        self.env.pop("WAYLAND_DISPLAY", None)
        self.boxes = set()
        self.returncode = None
        self.output = ""

    def place_rustdesk(self, signed=True):
        """A fresh fake rustdesk.exe in the working folder: no download is due.
        Only the signed one passes the check before the start."""
        os.makedirs(self.app_dir, exist_ok=True)
        target = os.path.join(self.app_dir, "rustdesk.exe")
        shutil.copy(fixture(self.args, "signed.exe") if signed else self.args.child, target)
        os.utime(target, None)

    def message_boxes(self):
        found = subprocess.run(["xdotool", "search", "--name", "^ZQ Support$"], env=self.env,
                               capture_output=True, text=True)
        return [w for w in found.stdout.split() if w]

    def start(self):
        """Runs the program to its end, answering every message box with Return."""
        command = ["bash", self.args.wine_run, self.args.child, "run",
                   f"LOCALAPPDATA={windows_path(self.local)}",
                   f"APPDATA={windows_path(self.roaming)}",
                   f"TEMP={windows_path(self.temp)}", f"TMP={windows_path(self.temp)}",
                   "--", windows_path(self.exe)]
        # A group of its own, so that a run that hangs can be ended whole.
        process = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, cwd=self.root,
                                   start_new_session=True)
        deadline = time.monotonic() + RUN_LIMIT
        while process.poll() is None and time.monotonic() < deadline:
            for window in self.message_boxes():
                self.boxes.add(window)
                # No window manager: focus it directly, then type Return.
                subprocess.run(["xdotool", "windowfocus", window, "key", "Return"],
                               env=self.env, capture_output=True, timeout=10)
            time.sleep(0.5)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            self.output = f"(still running after {RUN_LIMIT} s, ended)\n"
        try:
            self.output += process.communicate(timeout=10)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
        self.returncode = process.wait()
        return self

    def browser_urls(self):
        deadline = time.monotonic() + BROWSER_LIMIT
        while time.monotonic() < deadline:
            if os.path.exists(self.browser_record):
                with open(self.browser_record) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return text.splitlines()
            time.sleep(0.2)
        return []

    def log_messages(self):
        path = os.path.join(self.app_dir, "rireravir.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            text = f.read()
        messages = []
        for line in text.splitlines():
            m = re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$", line)
            assert m, f"log line without time stamp: {line!r}"
            messages.append(m.group(1))
        return messages

    def read(self, *parts):
        path = os.path.join(*parts)
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wine(self, program, *arguments):
        """Runs a helper program in the prefix; its output and exit status."""
        done = subprocess.run(["bash", self.args.wine_run, program, *arguments], env=self.env,
                              cwd=self.root, capture_output=True, timeout=RUN_LIMIT)
        return done.stdout.decode(errors="replace"), done.returncode

    def watch_clipboard(self, record):
        """Starts the child's clipboard watcher; returns once it listens."""
        os.makedirs(os.path.dirname(record), exist_ok=True)
        watcher = subprocess.Popen(
            ["bash", self.args.wine_run, self.args.child, "clipboard-watch", windows_path(record),
             str(RUN_LIMIT)], env=self.env, cwd=os.path.dirname(record),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(record):
            if watcher.poll() is not None or time.monotonic() > deadline:
                watcher.kill()
                raise RuntimeError("the clipboard watcher did not start")
            time.sleep(0.1)
        return watcher

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def expect_exit_zero(run):
    assert run.returncode == 0, f"exit status {run.returncode}; output:\n{run.output}"


def expect_box_then_manual_page(run, args):
    # The window-less ending without an ID: one message box, then the page to type it in.
    assert len(run.boxes) == 1, f"{len(run.boxes)} message boxes instead of one"
    urls = run.browser_urls()
    assert urls == [args.support_base + "/support?bron=assistent#meekijken"], \
        f"browser opened {urls}"


def expect_download_requested(received):
    assert any(r["method"] == "GET" and r["path"].startswith("/support/download/windows")
               for r in received), f"no download requested: {received}"


def expect_in_order(messages, wanted):
    position = 0
    for want in wanted:
        while position < len(messages) and not re.fullmatch(want, messages[position]):
            position += 1
        assert position < len(messages), f"log line {want!r} missing (in order); log:\n" + \
            "\n".join(messages)
        position += 1


def scenario_no_copy_site_unreachable(args, display):
    site = Unreachable(support_port(args))
    try:
        run = Run(args, display, "ZQ-Support-Windows.exe").start()
    finally:
        site.close()
    try:
        expect_exit_zero(run)
        expect_box_then_manual_page(run, args)
        messages = run.log_messages()
        expect_in_order(messages, [
            r"ZQ Support 1\.0\.4 gestart op windows",
            r"koppelcode in de naam: false",
            r"RustDesk klaarzetten mislukt: RustDesk downloaden mislukt; "
            r"controleer je internetverbinding",
        ])
        assert not any(m.startswith("ID gevonden") for m in messages), "an ID was found"
        assert not os.path.exists(os.path.join(run.app_dir, "rustdesk.exe")), "a copy appeared"
    finally:
        run.cleanup()


def scenario_fresh_copy_sealed_id(args, display):
    run = Run(args, display, "ZQ-Support-Windows.exe")
    run.place_rustdesk()
    run.start()
    try:
        expect_exit_zero(run)
        # No stand-in RustDesk server listens here: the check fails, and its
        # warning is the one box, after the support page.
        assert len(run.boxes) == 1, f"{len(run.boxes)} message boxes instead of the server's warning"
        urls = run.browser_urls()
        assert urls == [args.support_base + "/support?bron=assistent&rustdesk_id=" + FAKE_ID +
                        "#meekijken"], f"browser opened {urls}"
        messages = run.log_messages()
        assert any(re.fullmatch(r"server \S+: poort 21116 niet bereikbaar \(verbinding geweigerd\)", m)
                   for m in messages), "no line of the failed server check"
        expect_in_order(messages, [
            r"ZQ Support 1\.0\.4 gestart op windows",
            r"koppelcode in de naam: false",
            r"RustDesk: .*\\RIReravir\\rustdesk\.exe, config: .*\\RustDesk\\config",
            r"poging 1 om het ID te lezen",
            r"config: enc_id lengte \d+, machine-ID true, ontsleuteld true, geldig true",
            r"ID gevonden \(9 cijfers\)",
        ])
        assert not any(FAKE_ID in m for m in messages), "the ID reached the log"
        assert not any("downloaden" in m for m in messages), "it downloaded"
        server = run.read(run.config_dir, "RustDesk2.toml")
        assert "custom-rendezvous-server" in server, f"server settings not written:\n{server}"
    finally:
        run.cleanup()


def scenario_code_in_name_paired(args, display):
    simulator = Simulator(args)
    run = Run(args, display, f"ZQ-Support-{CODE}.exe")
    try:
        run.place_rustdesk()
        run.start()
        received = simulator.requests()
        expect_exit_zero(run)
        messages = run.log_messages()
        expect_in_order(messages, [
            r"ZQ Support 1\.0\.4 gestart op windows",
            r"koppelcode in de naam: true",
            r"ID gevonden \(9 cijfers\)",
            r"koppelen gelukt \(status ready\)",
        ])
        assert not any(CODE in m or FAKE_ID in m for m in messages), "the code or ID reached the log"
        registrations = [r for r in received
                         if r["method"] == "POST" and r["path"] == "/api/v1/remote-pairing"]
        assert len(registrations) == 1, f"{len(registrations)} registrations: {received}"
        # The simulator's stand-in RustDesk server passed the check, and the site heard of it.
        for line in (r"server \S+: poort 21116 bereikbaar, sleutel klopt", r"server \S+: poort 21117 bereikbaar",
                     r"server \S+: udp-poort 21116 bereikbaar"):
            assert any(re.fullmatch(line, m) for m in messages), f"no line {line!r}"
        checks = [json.loads(r["body"]) for r in received
                  if r["method"] == "POST" and r["path"] == "/api/v1/remote-pairing/checks"]
        assert [c["result"] for c in checks] == ["ok"], f"checks calls: {checks}"
        body = registrations[0]["body"]
        assert body == json.dumps({"pairing_code": CODE, "platform": "windows",
                                   "rustdesk_id": FAKE_ID}, separators=(",", ":")), body
        headers = {name.lower(): value for name, value in registrations[0]["headers"]}
        assert headers.get("user-agent") == "RIReravir/1.0.4 (windows)", headers
        # The hand-over worked: one message box says so, and no support page opens.
        assert len(run.boxes) == 1, f"{len(run.boxes)} message boxes instead of one"
        assert run.browser_urls() == [], f"browser opened {run.browser_urls()}"
    finally:
        run.cleanup()
        simulator.close()


def scenario_unsigned_download_refused(args, display):
    simulator = Simulator(args)
    run = Run(args, display, "ZQ-Support-Windows.exe")
    try:
        run.start()
        received = simulator.requests()
        expect_exit_zero(run)
        expect_download_requested(received)
        expect_in_order(run.log_messages(), [
            r"ZQ Support 1\.0\.4 gestart op windows",
            # Not a program file at all: TRUST_E_SUBJECT_FORM_UNKNOWN.
            r"handtekening afgewezen: code 0x800B0003, .*",
            r"RustDesk klaarzetten mislukt: RustDesk downloaden mislukt; "
            r"het bestand is niet geldig ondertekend",
        ])
        left = sorted(os.listdir(run.app_dir)) if os.path.isdir(run.app_dir) else []
        assert not [f for f in left if f.startswith("rustdesk")], f"left behind: {left}"
        expect_box_then_manual_page(run, args)
    finally:
        run.cleanup()
        simulator.close()


def scenario_fresh_unsigned_copy_fetched_again(args, display):
    """A fresh copy that is not signed is refused right before its start,
    deleted and fetched again; the signed download is what starts."""
    simulator = Simulator(args, ["--download-file", fixture(args, "signed.exe")])
    run = Run(args, display, "ZQ-Support-Windows.exe")
    try:
        run.place_rustdesk(signed=False)
        run.start()
        received = simulator.requests()
        expect_exit_zero(run)
        expect_download_requested(received)
        messages = run.log_messages()
        expect_in_order(messages, [
            r"ZQ Support 1\.0\.4 gestart op windows",
            r"handtekening afgewezen: code 0x800B0100, .*",
            r"RustDesk in de werkmap afgewezen \(RustDesk downloaden mislukt; het bestand is niet "
            r"geldig ondertekend\); opnieuw downloaden",
            r"ID gevonden \(9 cijfers\)",
        ])
        with open(os.path.join(run.app_dir, "rustdesk.exe"), "rb") as got, \
                open(fixture(args, "signed.exe"), "rb") as served:
            assert got.read() == served.read(), "the copy in the working folder is not the download"
    finally:
        run.cleanup()
        simulator.close()


# Every program the assistant starts, and every DLL it loads that Windows
# does not protect as a known DLL (version.dll: the WebView2 loader's).
PLANTED_PROGRAMS = ["tasklist.exe", "taskkill.exe", "cmd.exe", "rundll32.exe", "clip.exe"]
PLANTED_DLLS = ["winhttp.dll", "wintrust.dll", "crypt32.dll"]


def scenario_planted_look_alikes(args, display):
    planted_dll = fixture(args, "zq_planted.dll")
    # The download is the signed child, which plays RustDesk.
    simulator = Simulator(args, ["--download-file", fixture(args, "signed.exe")])
    run = Run(args, display, "ZQ-Support-Windows.exe")
    try:
        for name in PLANTED_PROGRAMS:
            shutil.copy(args.child, os.path.join(run.root, name))
        for name in PLANTED_DLLS:
            shutil.copy(planted_dll, os.path.join(run.root, name))
        ran = os.path.join(run.root, "look-alike-ran.txt")
        run.env["ZQ_FAKE_RECORD"] = windows_path(ran)
        # Wine is told to load these DLLs the way Windows does: a file found
        # by the search wins over its own.
        run.env["WINEDLLOVERRIDES"] = ";".join(f"{d[:-4]}=n,b" for d in PLANTED_DLLS)
        # Wine drops a clipboard's content soon after the program that set it
        # ends: a watcher started first records every change.
        watched = os.path.join(run.root, "watch", "clipboard.txt")
        watcher = run.watch_clipboard(watched)
        try:
            run.start()
        finally:
            watcher.kill()
            watcher.wait()
        marks = sorted(f for f in os.listdir(run.root) if f.endswith(".loaded"))
        look_alikes_ran = run.read(ran) if os.path.exists(ran) else ""
        received = simulator.requests()
        clipboard = run.read(watched).splitlines()

        expect_exit_zero(run)
        assert not marks, f"look-alike DLLs were loaded: {marks}"
        assert not look_alikes_ran, "look-alike programs ran:\n" + look_alikes_ran
        expect_download_requested(received)
        messages = run.log_messages()
        expect_in_order(messages, [
            r"ZQ Support 1\.0\.4 gestart op windows",
            r"ID gevonden \(9 cijfers\)",
        ])
        assert not any("afgewezen" in m for m in messages), "the signed download was refused"
        assert clipboard == [FAKE_ID], f"clipboard changes: {clipboard!r}"
        assert not run.boxes, "a message box was shown"
        urls = run.browser_urls()
        assert urls == [args.support_base + "/support?bron=assistent&rustdesk_id=" + FAKE_ID +
                        "#meekijken"], f"browser opened {urls}"
    finally:
        run.cleanup()
        simulator.close()


class InstalledService:
    """A stand-in for an installed RustDesk: the test child registered with the
    prefix's service manager as "RustDesk" and started, and, when `settings` is
    given, RustDesk's files in the LocalService profile, where the real service
    keeps them. Stopped and removed again on close."""

    def __init__(self, run, settings=None, rustdesk_id=""):
        self.run = run
        prefix = os.environ.get("ZQ_WINEPREFIX") or os.path.join(
            os.environ.get("ZQ_DEPS", "/var/cache/zq-support"), "wineprefix")
        self.config = os.path.join(prefix, "drive_c", "windows", "ServiceProfiles", "LocalService",
                                   "AppData", "Roaming", "RustDesk", "config")
        shutil.rmtree(self.config, ignore_errors=True)
        if settings is not None:
            os.makedirs(self.config)
            with open(os.path.join(self.config, "RustDesk2.toml"), "w") as f:
                f.write(settings)
            with open(os.path.join(self.config, "RustDesk.toml"), "w") as f:
                f.write(f"id = '{rustdesk_id}'\n")
        binary = f'"{windows_path(run.args.child)}" service RustDesk'
        for command in (["create", "RustDesk", "binpath=", binary], ["start", "RustDesk"]):
            output, status = run.wine("sc.exe", *command)
            if status != 0:
                self.close()
                raise RuntimeError(f"sc {command[0]}: {status} {output}")

    def running(self):
        output, _ = self.run.wine("sc.exe", "query", "RustDesk")
        return "RUNNING" in output

    def close(self):
        self.run.wine("sc.exe", "stop", "RustDesk")
        self.run.wine("sc.exe", "delete", "RustDesk")
        shutil.rmtree(self.config, ignore_errors=True)


def installed_run(args, display, settings=None, rustdesk_id=""):
    simulator = Simulator(args)
    run = Run(args, display, f"ZQ-Support-{CODE}.exe")
    try:
        service = InstalledService(run, settings, rustdesk_id)
    except Exception:
        run.cleanup()
        simulator.close()
        raise
    try:
        run.start()
        received = simulator.requests()
        expect_exit_zero(run)
        messages = run.log_messages()
        expect_in_order(messages, [r"ZQ Support 1\.0\.4 gestart op windows",
                                   r"RustDesk is geïnstalleerd als dienst"])
        assert service.running(), "the installed RustDesk no longer runs"
        assert not any(r["path"].startswith("/support/download/") for r in received), \
            f"it downloaded: {received}"
        assert not os.path.exists(os.path.join(run.app_dir, "rustdesk.exe")), "a RustDesk was stored"
        assert not os.path.exists(os.path.join(run.config_dir, "RustDesk2.toml")), \
            "the settings were written"
        assert len(run.boxes) == 1, f"{len(run.boxes)} message boxes instead of one"
        assert run.browser_urls() == [], f"browser opened {run.browser_urls()}"
        registrations = [json.loads(r["body"]) for r in received
                         if r["method"] == "POST" and r["path"] == "/api/v1/remote-pairing"]
        return messages, registrations
    finally:
        service.close()
        run.cleanup()
        simulator.close()


def scenario_installed_service_elsewhere(args, display):
    # Wine's LocalService profile holds no RustDesk files: nothing shows that the
    # service serves the help desk, so no ID goes anywhere.
    messages, registrations = installed_run(args, display)
    assert "geen ID doorgegeven: de instellingen van de dienst zijn niet leesbaar" in messages, \
        "\n".join(messages)
    assert registrations == [], f"registrations: {registrations}"


def built_setting(args, name):
    """One of the build's settings, from the CMake cache beside the program."""
    with open(os.path.join(os.path.dirname(args.exe), "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"^{name}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise RuntimeError(f"{name} is not in the build's CMake cache")


def scenario_installed_service_serving(args, display):
    # RustDesk2.toml as RustDesk writes it, pointing at the help desk's server.
    host, key = built_setting(args, "ZQ_SERVER_HOST"), built_setting(args, "ZQ_SERVER_KEY")
    service_id = "1122334455"
    server = (f"rendezvous_server = '{host}:21116'\n\n[options]\n"
              f"key = '{key}'\ncustom-rendezvous-server = '{host}'\n")
    messages, registrations = installed_run(args, display, server, service_id)
    assert registrations == [{"pairing_code": CODE, "platform": "windows",
                              "rustdesk_id": service_id}], f"registrations: {registrations}"
    assert not any(service_id in m for m in messages), "the ID reached the log"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--child", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--support-base", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--simulator")
    parser.add_argument("--test-ca")
    args = parser.parse_args()
    have_simulator = bool(args.simulator and os.path.isfile(args.simulator) and args.test_ca and
                          os.path.isfile(os.path.join(args.test_ca, "ca.pem")))

    suite = Suite("windows-smoke")
    display = Display()
    trusted = TrustedRoot(args)
    try:
        suite.case("no copy, site unreachable: message box, then the page without ID",
                   scenario_no_copy_site_unreachable, args, display)
        suite.case("fresh copy with a sealed ID: the page with the ID, then the warning of the failed server check",
                   scenario_fresh_copy_sealed_id, args, display)
        for name, scenario in [
            ("code in the name, simulator over TLS: registered and paired",
             scenario_code_in_name_paired),
            ("no copy, unsigned download: refused and removed", scenario_unsigned_download_refused),
            ("fresh unsigned copy: refused before its start, fetched again, the download starts",
             scenario_fresh_unsigned_copy_fetched_again),
            ("look-alikes of every program and DLL beside the program: none runs, "
             "the signed download, clipboard and browser work", scenario_planted_look_alikes),
            ("an installed RustDesk service on another server: nothing downloaded, ended or "
             "registered; the customer told", scenario_installed_service_elsewhere),
            ("an installed RustDesk service on the help desk's server: its ID registered, "
             "nothing downloaded", scenario_installed_service_serving),
        ]:
            if have_simulator:
                suite.case(name, scenario, args, display)
            else:
                suite.skip(name, "no simulator or test CA")
    finally:
        trusted.close()
        display.close()
    suite.write(args.report)
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main())

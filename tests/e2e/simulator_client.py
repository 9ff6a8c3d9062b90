"""The support-site simulator (tools/simulator) as the end-to-end runs use it."""
import http.client
import json
import os
import ssl
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIMULATOR = os.path.join(ROOT, "tools", "simulator", "simulator.py")


class Simulator:
    """One simulator on the port the program's built-in support address names,
    serving `download_file` as the Linux download."""

    def __init__(self, settings, download_file, work):
        self.settings = settings
        self.download_file = download_file
        self.work = work
        self.proc = None
        ca = settings.ca or os.path.join(ROOT, "build", "testca", "ca.pem")
        self.tls = ssl.create_default_context(cafile=ca)

    def start(self):
        ready = os.path.join(self.work, "simulator.ready")
        self.log = open(os.path.join(self.work, "simulator.log"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, SIMULATOR, "--port", str(self.settings.port),
             "--download-file", self.download_file, "--ready-file", ready, "--bind-wait", "60"],
            stdout=self.log, stderr=subprocess.STDOUT)
        end = time.monotonic() + 90
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the simulator did not start: "
                                   + open(self.log.name, errors="replace").read())
            time.sleep(0.05)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None
            self.log.close()

    def _call(self, method, path, body=None):
        conn = http.client.HTTPSConnection(self.settings.host, self.settings.port,
                                           context=self.tls, timeout=10)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            text = answer.read()
            if answer.status != 200:
                raise RuntimeError(f"simulator {path}: HTTP {answer.status}")
            return json.loads(text)
        finally:
            conn.close()

    def reset(self):
        self._call("POST", "/_control/reset", {})

    def script_registration(self, status, states=()):
        """The next registration gets `status`; later status polls get `states` in turn."""
        bodies = {200: {"status": "ready"}, 404: {"code": "unknown_code"},
                  409: {"status": "completed"}, 422: {"code": "unknown_id"}}
        self._call("POST", "/_control/script", {
            "pairing": [{"status": status, "body": json.dumps(bodies.get(status, {}))}],
            "status": [{"status": 200, "body": json.dumps({"status": s})} for s in states],
        })

    def rustdesk_mode(self, mode):
        """What the stand-in RustDesk server beside the simulator does (tools/rustdesk-standin)."""
        self._call("POST", "/_control/rustdesk", {"mode": mode})

    def script_checks(self, status):
        self._call("POST", "/_control/script", {"checks": [{"status": status, "body": "{}"}]})

    def checks(self):
        return [json.loads(r["body"]) for r in self.requests()
                if r["method"] == "POST" and r["path"] == "/api/v1/remote-pairing/checks"]

    def download_defaults(self, **params):
        """Every download gets these query parameters unless it names its own."""
        self._call("POST", "/_control/download", params)

    def requests(self):
        return self._call("GET", "/_control/requests")

    def registrations(self):
        return [json.loads(r["body"]) for r in self.requests()
                if r["method"] == "POST" and r["path"] == "/api/v1/remote-pairing"]

    def pairings(self):
        """The help desk's record: {pairing code: the ID its last accepted registration gave}."""
        return self._call("GET", "/_control/pairings")

    def status_polls(self):
        return [json.loads(r["body"]) for r in self.requests()
                if r["method"] == "POST" and r["path"] == "/api/v1/remote-pairing/status"]

    def downloads(self):
        return [r["path"] for r in self.requests()
                if r["method"] == "GET" and r["path"].startswith("/support/download/")]

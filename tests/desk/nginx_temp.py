"""Debian's nginx with a configuration of a test's own, in a temporary
folder: a reverse proxy in front of zq-desk instances, or a static JSON
answer for the benchmark's reference. Runs in the foreground of its own
process (daemon off), so ending that process ends it."""
import os
import shutil
import signal
import subprocess

from desk_process import free_port, wait_listening

PAIRING = "/api/v1/remote-pairing"
EVENTS = "/desk/api/events"

COMMON = """
{user}
worker_processes {workers};
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  keepalive_requests 1000000;
{body}
}}
"""

# Both instances, kept-alive connections to them; the pairing API's two
# calls are idempotent (a registration repeated with the same ID changes
# nothing more, a poll only reads), so a request that met a dead instance
# goes to the next one; any other request is not repeated.
PROXY = """
  upstream desk {{
{servers}
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header Host $host;
    proxy_set_header X-Forwarded-For {forwarded};
    proxy_connect_timeout 2s;
    proxy_read_timeout 30s;
    location = {pairing} {{
      proxy_pass http://desk;
      proxy_next_upstream error timeout http_502 http_503 non_idempotent;
    }}
    location = {pairing}/status {{
      proxy_pass http://desk;
      proxy_next_upstream error timeout http_502 http_503 non_idempotent;
    }}
    # The live queue: one answer that lasts as long as the page, a ping
    # every 15 s; each event passed on as it comes.
    location = {events} {{
      proxy_pass http://desk;
      proxy_buffering off;
      proxy_read_timeout 60s;
      proxy_next_upstream error timeout;
    }}
    location / {{
      proxy_pass http://desk;
      proxy_next_upstream error timeout;
    }}
  }}
"""

STATIC = """
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{
      default_type application/json;
      return 200 '{answer}';
    }}
  }}
"""


def nginx_binary():
    found = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not found:
        raise RuntimeError("nginx is not installed (scripts/setup.sh installs it)")
    return found


class TempNginx:
    def __init__(self, folder, port=None, workers=1):
        self.folder = folder
        self.port = port or free_port()
        self.workers = workers
        self.proc = None
        os.makedirs(folder, exist_ok=True)

    def proxy_to(self, ports, forward_as_given=False):
        """forward_as_given: pass the client's own X-Forwarded-For on (the
        benchmark's many customer addresses); else the client's address."""
        servers = "\n".join(f"    server 127.0.0.1:{p} max_fails=1 fail_timeout=2s;" for p in ports)
        forwarded = "$http_x_forwarded_for" if forward_as_given else "$remote_addr"
        return self.start(PROXY.format(servers=servers, port=self.port, pairing=PAIRING, events=EVENTS,
                                      forwarded=forwarded))

    def static(self, answer):
        return self.start(STATIC.format(port=self.port, answer=answer.replace("'", "\\'")))

    def start(self, body):
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            # As root the workers would run as nobody, who may not reach the folder.
            user = "user root;" if os.geteuid() == 0 else ""
            f.write(COMMON.format(user=user, workers=self.workers, folder=self.folder, body=body))
        self.proc = subprocess.Popen([nginx_binary(), "-c", conf, "-p", self.folder, "-e",
                                      os.path.join(self.folder, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_listening(self.proc, self.port, 10,
                       lambda: "nginx ended at start: " + self.proc.stderr.read().decode(errors="replace"))
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

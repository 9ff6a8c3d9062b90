"""A PostgreSQL of a test's own: Debian's server binaries, a cluster made by
initdb in a fresh folder, reachable only through a Unix socket in that
folder (no TCP), stopped and removed at the end. initdb refuses root, so as
root the cluster belongs to the `postgres` account the package made.

As a program: pg_temp.py start FOLDER prints the libpq URI and leaves the
server running; pg_temp.py stop FOLDER ends it (for shell scripts)."""
import glob
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile


def pg_bin(name):
    found = shutil.which(name)
    if found and name != "psql":
        return found
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name), key=lambda p: int(p.split("/")[4]))
    if versions:
        return versions[-1]
    if found:
        return found
    raise RuntimeError(f"PostgreSQL's {name} is not installed (scripts/setup.sh installs it)")


class TempPostgres:
    def __init__(self, folder=None, settings=None):
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="zq-pg-")
        self.data = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "sock")
        self.logfile = os.path.join(self.folder, "postgres.log")
        self.user = "zqdesk"
        self.database = "zqdesk"
        self.settings = {"listen_addresses": "''", "unix_socket_directories": f"'{self.socket}'",
                         "max_connections": "300", "shared_buffers": "64MB", **(settings or {})}
        self.account = None
        if os.geteuid() == 0:
            self.account = pwd.getpwnam("postgres")

    def as_owner(self, command, **kwargs):
        if self.account:
            command = ["runuser", "-u", self.account.pw_name, "--", *command]
        return subprocess.run(command, capture_output=True, text=True, **kwargs)

    def start(self):
        os.makedirs(self.socket, exist_ok=True)
        if self.account:
            for path in (self.folder, self.socket):
                os.chown(path, self.account.pw_uid, self.account.pw_gid)
        if not os.path.exists(self.data):
            self.check(self.as_owner([pg_bin("initdb"), "-D", self.data, "-U", self.user, "-A", "trust",
                                      "-E", "UTF8", "--locale=C", "--no-sync"]), "initdb")
            with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                for key, value in self.settings.items():
                    f.write(f"{key} = {value}\n")
        self.check(self.as_owner([pg_bin("pg_ctl"), "-D", self.data, "-l", self.logfile, "-w", "-t", "60", "start"]),
                   "pg_ctl start")
        self.create_database(self.database)
        return self

    def create_database(self, name):
        assert re.fullmatch(r"[a-z_][a-z0-9_]*", name), name
        made = self.psql("SELECT 1 FROM pg_database WHERE datname = :'name'", database="postgres", name=name)
        if made.strip() != "1":
            self.psql(f"CREATE DATABASE {name}", database="postgres")

    def check(self, done, what):
        if done.returncode != 0:
            raise RuntimeError(f"{what}: {done.stdout}{done.stderr}")

    def restart(self):
        """As a failover or an update would: every open connection is cut."""
        self.check(self.as_owner([pg_bin("pg_ctl"), "-D", self.data, "-l", self.logfile, "-m", "fast", "-w",
                                  "restart"]), "pg_ctl restart")

    def stop(self):
        self.as_owner([pg_bin("pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop"])
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def uri(self, database=None):
        return f"postgresql:///{database or self.database}?host={self.socket}&user={self.user}"

    def psql(self, sql, database=None, **variables):
        """Runs SQL; values come in as psql variables (:'name'), quoted by psql.
        Rows come back as lines, columns separated by |."""
        command = [pg_bin("psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", self.socket, "-U", self.user,
                   "-d", database or self.database]
        for name, value in variables.items():
            command += ["-v", f"{name}={value}"]
        done = subprocess.run(command, input=sql, capture_output=True, text=True, timeout=60)
        self.check(done, "psql")
        return done.stdout

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    action, where = sys.argv[1], sys.argv[2]
    pg = TempPostgres(where)
    if action == "start":
        print(pg.start().uri())
    else:
        pg.stop()

#!/usr/bin/env python3
"""The help desk's release (scripts/release.sh): the same source gives the same
bytes before signing, a release signed with a throw-away test certificate
verifies and stops verifying when one byte changes, and bad signing settings
stop it with a message and leave no signed file behind.

Usage: release_test.py REPO WORK REPORT.xml WINDOWS_BUILD
WINDOWS_BUILD is the Windows test build, for the program's own signature check.
"""
import hashlib
import os
import pathlib
import pty
import secrets
import select
import shutil
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
from junit import Suite  # noqa: E402

EXE = "ZQ-Support-Windows.exe"
UNSIGNED = "ZQ-Support-Windows.unsigned.exe"
# Unique to this run, so that the watch of every process's environment cannot
# mistake another run's password for this one's.
PASSWORD = f"correct horse 7! {secrets.token_hex(4)}"
SETTINGS = {
    "ZQ_SUPPORT_BASE": "https://support.release-test.invalid",
    "ZQ_SERVER_HOST": "rustdesk.release-test.invalid",
    "ZQ_SERVER_KEY": "cmVsZWFzZS10ZXN0LXNlcnZlci1rZXktMzItYnl0ZXM=",
    "ZQ_RUSTDESK_PUBLISHER": "Release Test Publisher",
    "ZQ_RUSTDESK_ISSUER": "Release root",
}
SIGNING_VARIABLES = ("ZQ_SIGN_PKCS12", "ZQ_SIGN_PASSWORD", "ZQ_SIGN_PASSWORD_FILE", "ZQ_SIGN_CA",
                     "ZQ_SIGN_TSA_CA", "ZQ_SIGN_CERTS", "ZQ_SIGN_PKCS11_MODULE", "ZQ_SIGN_PKCS11_KEY",
                     "ZQ_SIGN_PKCS11_ENGINE", "ZQ_SIGN_TIMESTAMP_URL", "ZQ_RELEASE_DIR",
                     "SOURCE_DATE_EPOCH", "ZQ_RUSTDESK_SHA256", "ZQ_RUSTDESK_UNPINNED")


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


class Fixture:
    def __init__(self, repo, work):
        self.repo = pathlib.Path(repo)
        self.work = pathlib.Path(work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.shims = self.work / "shims"
        self.argv_log = self.work / "argv.log"
        self.make_shims()
        self.make_certificates()

    # -- tools that record how they were called, to show where the password went
    def make_shims(self):
        self.shims.mkdir()
        for tool in ("osslsigncode", "openssl"):
            real = shutil.which(tool)
            assert real, f"{tool} is missing"
            shim = self.shims / tool
            shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "{tool} $*" >>"{self.argv_log}"\n'
                            f'[ -z "${{ZQ_SIGN_PASSWORD+set}}" ] || echo "{tool} inherited ZQ_SIGN_PASSWORD" '
                            f'>>"{self.argv_log}"\n'
                            f'exec "{real}" "$@"\n')
            shim.chmod(0o755)

    # -- a test root, a code-signing certificate from it, and a root nobody used
    def make_certificates(self):
        c = self.work / "certs"
        c.mkdir()
        self.certs = c

        def openssl(*args):
            run("openssl", *args, cwd=c)

        for name in ("root", "other-root"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                    "-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN=Release {name}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        (c / "signer.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                      "extendedKeyUsage=codeSigning\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", "signer.key",
                "-out", "signer.csr", "-subj", "/O=Release Tests/CN=Release Test Publisher")
        openssl("x509", "-req", "-sha256", "-days", "30", "-in", "signer.csr", "-CA", "root.pem",
                "-CAkey", "root.key", "-CAcreateserial", "-extfile", "signer.ext", "-out", "signer.pem")
        openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "root.pem",
                "-out", "signer.p12", "-passout", f"pass:{PASSWORD}")
        # A file that opens with the password but holds no key to sign with.
        openssl("pkcs12", "-export", "-nokeys", "-in", "signer.pem", "-out", "no-key.p12",
                "-passout", f"pass:{PASSWORD}")
        (c / "password.txt").write_text(PASSWORD + "\n")
        (c / "wrong-password.txt").write_text("not the password\n")

    # -- copies of the source tree as a help desk would have it
    def copy_source(self, dest):
        dest = pathlib.Path(dest)
        dest.mkdir(parents=True)
        files = subprocess.run(["git", "-C", str(self.repo), "ls-files", "-z", "--cached", "--others",
                                "--exclude-standard"], check=True, capture_output=True).stdout
        for name in filter(None, files.decode().split("\0")):
            source = self.repo / name
            if source.is_file():
                (dest / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, dest / name)
        # The page's fonts from npm, as `npm ci` would install them.
        (dest / "node_modules").symlink_to(self.repo / "node_modules")
        return dest

    def release(self, source, *args, extra=None, drop=()):
        env = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES and k not in drop}
        env.update(SETTINGS)
        env["PATH"] = f"{self.shims}:{env['PATH']}"
        env.update(extra or {})
        for key in drop:
            env.pop(key, None)
        self.argv_log.unlink(missing_ok=True)
        # A session of its own: no terminal to ask a password on.
        with subprocess.Popen(["bash", str(pathlib.Path(source) / "scripts/release.sh"), *args],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as process:
            watch = EnvironWatch(process.pid)
            watch.start()
            try:
                stdout, stderr = process.communicate(timeout=3600)
            finally:
                watch.finish()
        result = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
        self.check_secret(result)
        assert not watch.holders, f"processes with the password in their environment: {watch.holders}"
        return result

    def check_secret(self, result):
        """The password appears on no command line, in no output and in no file left behind."""
        argv = self.argv_log.read_text() if self.argv_log.exists() else ""
        assert PASSWORD not in argv, "the password was on a command line"
        assert "inherited ZQ_SIGN_PASSWORD" not in argv, "a tool inherited the password's variable"
        assert PASSWORD not in result.stdout + result.stderr, "the password was printed"


def parent_of(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[1])


class EnvironWatch(threading.Thread):
    """Reads every process's environment (/proc/PID/environ) over and over
    while a release runs, and notes each one that holds the password. The
    release script itself may hold it only until it starts its first program."""

    def __init__(self, top):
        super().__init__(daemon=True)
        self.top = top
        self.holders = set()
        self.rounds = 0
        self.done = threading.Event()

    def run(self):
        secret = PASSWORD.encode()
        while not self.done.is_set():
            self.rounds += 1
            holding, parents = [], set()
            for entry in os.scandir("/proc"):
                if not entry.name.isdigit():
                    continue
                pid = int(entry.name)
                try:
                    environ = pathlib.Path(f"/proc/{pid}/environ").read_bytes()
                    parents.add(parent_of(pid))
                    command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                except OSError:
                    continue
                if secret in environ:
                    holding.append((pid, command.decode(errors="replace").strip()))
            for pid, command in holding:
                if pid != self.top or self.top in parents:
                    self.holders.add(f"{pid} {command}")
            time.sleep(0.002)

    def finish(self):
        self.done.set()
        self.join()


def verify(path, root):
    return subprocess.run(["osslsigncode", "verify", "-in", str(path), "-CAfile", str(root)],
                          capture_output=True, text=True)


def assert_no_signed_file(folder):
    left = sorted(p.name for p in pathlib.Path(folder).iterdir()) if pathlib.Path(folder).exists() else []
    assert EXE not in left, f"a signed file was left: {left}"
    assert not [n for n in left if ".partial" in n or ".stripped" in n], f"half-made files left: {left}"


def assert_password_not_in(folder):
    for path in pathlib.Path(folder).rglob("*"):
        if path.is_file():
            assert PASSWORD.encode() not in path.read_bytes(), f"the password is in {path}"


def test_reproducible(f, state):
    """Two copies of the same tree, in folders of different names and lengths,
    built one after the other: the unsigned files are the same bytes."""
    a = f.copy_source(f.work / "one" / "src")
    b = f.copy_source(f.work / "second-copy-with-a-longer-name" / "zq-support")
    # The second copy's files carry other times (2001), and its output lies outside its tree.
    for path in b.rglob("*"):
        if path.is_file() and not path.is_symlink():
            os.utime(path, (1_000_000_000, 1_000_000_000))
    out_b = f.work / "elsewhere" / "out"
    first = f.release(a)
    assert first.returncode == 0, f"first build failed:\n{first.stdout}{first.stderr}"
    second = f.release(b, extra={"ZQ_RELEASE_DIR": str(out_b)})
    assert second.returncode == 0, f"second build failed:\n{second.stdout}{second.stderr}"
    exe_a = a / "build/release" / EXE
    exe_b = out_b / EXE
    state["unsigned"] = exe_a
    data_a, data_b = exe_a.read_bytes(), exe_b.read_bytes()
    deps = os.environ.get("ZQ_DEPS", "/var/cache/zq-support")
    for folder in (str(a), str(b), str(out_b), str(f.repo), deps):
        assert folder.encode() not in data_a, f"the build folder {folder} is in the file"
    if data_a != data_b:
        first_difference = next(i for i, (x, y) in enumerate(zip(data_a, data_b)) if x != y) \
            if len(data_a) == len(data_b) else min(len(data_a), len(data_b))
        raise AssertionError(f"the two builds differ: {len(data_a)} and {len(data_b)} bytes, "
                             f"first difference at offset {first_difference:#x}")
    # The hash the release printed is the file's.
    assert sha256(exe_a) in first.stdout, "the SHA-256 of the file was not printed"
    assert (a / "build/release/SHA256SUMS").read_text() == f"{sha256(exe_a)}  {EXE}\n"


def test_signed(f, state):
    """Signed with the test certificate: the file verifies against the test root,
    also under a pairing-code or browser name, and no longer after one byte of it
    changed; the unsigned file beside it is the build, byte for byte."""
    unsigned = state.get("unsigned")
    assert unsigned, "no unsigned build to sign (the reproducibility build failed)"
    out = f.work / "signed-file"
    result = f.release(f.repo, "--sign-only", str(unsigned), extra={
        "ZQ_RELEASE_DIR": str(out), "ZQ_SIGN_PKCS12": str(f.certs / "signer.p12"),
        "ZQ_SIGN_PASSWORD_FILE": str(f.certs / "password.txt"), "ZQ_SIGN_CA": str(f.certs / "root.pem")})
    assert result.returncode == 0, f"signing failed:\n{result.stdout}{result.stderr}"
    signed = out / EXE
    assert (out / UNSIGNED).read_bytes() == unsigned.read_bytes(), "the unsigned copy is not the build"
    assert (out / "SHA256SUMS").read_text() == \
        f"{sha256(out / UNSIGNED)}  {UNSIGNED}\n{sha256(signed)}  {EXE}\n"
    for digest in (sha256(signed), sha256(unsigned)):
        assert digest in result.stdout, f"SHA-256 {digest} was not printed"
    assert_password_not_in(out)

    check = verify(signed, f.certs / "root.pem")
    assert check.returncode == 0, f"osslsigncode does not verify the release:\n{check.stdout}{check.stderr}"
    assert "Release Test Publisher" in check.stdout, "not signed by the test publisher"
    for name in ("ZQ-Support-K7WX3PQA.exe", "ZQ Support K7WX3PQA (1).exe"):
        copy = out / name
        shutil.copyfile(signed, copy)
        assert verify(copy, f.certs / "root.pem").returncode == 0, f"the copy named {name} does not verify"
    data = bytearray(signed.read_bytes())
    data[0x1000] ^= 0x01
    changed = out / "changed.exe"
    changed.write_bytes(data)
    assert verify(changed, f.certs / "root.pem").returncode != 0, "a file with one byte changed verifies"
    state["signed"] = signed


def test_password_from_environment(f, state):
    """The password may come from the environment when the script is started
    directly; the script drops it before it starts anything, so no other
    process's environment ever holds it (Fixture.release watches them all)."""
    unsigned = state.get("unsigned")
    assert unsigned, "no unsigned build to sign (the reproducibility build failed)"
    out = f.work / "signed-env"
    result = f.release(f.repo, "--sign-only", str(unsigned), extra={
        "ZQ_RELEASE_DIR": str(out), "ZQ_SIGN_PKCS12": str(f.certs / "signer.p12"),
        "ZQ_SIGN_PASSWORD": PASSWORD, "ZQ_SIGN_CA": str(f.certs / "root.pem")})
    assert result.returncode == 0, f"signing failed:\n{result.stdout}{result.stderr}"
    assert verify(out / EXE, f.certs / "root.pem").returncode == 0
    assert_password_not_in(out)


def test_password_from_terminal(f, state):
    """Without a password file the password is asked on the terminal, not echoed."""
    unsigned = state.get("unsigned")
    assert unsigned, "no unsigned build to sign (the reproducibility build failed)"
    out = f.work / "signed-tty"
    env = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES}
    env.update(SETTINGS, PATH=f"{f.shims}:{env['PATH']}", ZQ_RELEASE_DIR=str(out),
               ZQ_SIGN_PKCS12=str(f.certs / "signer.p12"), ZQ_SIGN_CA=str(f.certs / "root.pem"))
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", str(f.repo / "scripts/release.sh"), "--sign-only", str(unsigned)],
                  env)
    shown, typed = b"", False
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(terminal, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        # Typed once the script has turned the terminal's echo off.
        if not typed and b"(not shown): " in shown:
            while termios.tcgetattr(terminal)[3] & termios.ECHO and time.monotonic() < deadline:
                time.sleep(0.01)
            os.write(terminal, PASSWORD.encode() + b"\n")
            typed = True
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    text = shown.decode(errors="replace")
    assert typed, f"no password was asked:\n{text}"
    assert os.waitstatus_to_exitcode(status) == 0, f"signing failed:\n{text}"
    assert PASSWORD not in text, "the typed password was shown"
    assert verify(out / EXE, f.certs / "root.pem").returncode == 0


def test_make_refuses_the_password(f, state):
    """make would hand a password in its environment or on its command line to
    every program it starts: it stops before it starts any."""
    for how in ("environment", "command line"):
        env = dict(os.environ)
        args = ["make", "-n", "-C", str(f.repo), "release"]
        if how == "environment":
            env["ZQ_SIGN_PASSWORD"] = PASSWORD
        else:
            args.append(f"ZQ_SIGN_PASSWORD={PASSWORD}")
        result = subprocess.run(args, env=env, capture_output=True, text=True)
        assert result.returncode != 0, f"{how}: make went on:\n{result.stdout}"
        assert "ZQ_SIGN_PASSWORD is set" in result.stderr, f"{how}: {result.stderr.strip()!r}"
        assert "setup.sh" not in result.stdout, f"{how}: make would have run {result.stdout!r}"


def test_publisher_setting(f, state):
    """The publisher pin is pasted into a C string: a value that could end it
    stops the configuration; a signer's name as certificates give it passes."""
    cases = [("Purslane Ltd", True), ("M\u00fcller & Zn. B.V.", True), ("", True),
             ('Evil"; int x = 1; //', False), ("back\\slash", False), ("two\nlines", False),
             ("tab\there", False), ("del\x7f", False), (" Purslane Ltd", False)]
    problems = []
    for value, accepted in cases:
        # A publisher pin goes with its issuer's name, which is checked on its own.
        issuer = ["-DZQ_RUSTDESK_ISSUER=Purslane Code Signing CA"] if value else []
        result = subprocess.run(["cmake", f"-DZQ_RUSTDESK_PUBLISHER={value}", *issuer, "-P",
                                 str(f.repo / "cmake/settings.cmake")], capture_output=True, text=True)
        if (result.returncode == 0) != accepted:
            problems.append(f"{value!r}: {'refused' if accepted else 'accepted'}")
        elif not accepted and "ZQ_RUSTDESK_PUBLISHER is not valid" not in result.stderr:
            problems.append(f"{value!r}: {result.stderr.strip()!r}")
    assert not problems, "\n".join(problems)


def test_webview2_pin(f, state):
    """The WebView2 SDK from NuGet is taken only as the package pinned by its
    SHA-512: the cached one passes, one changed byte or an unpinned version not."""
    deps = pathlib.Path(os.environ.get("ZQ_DEPS", "/var/cache/zq-support"))
    folder = (deps / "webview2" / "current").resolve()
    version = folder.name
    nupkg = folder / f"microsoft.web.webview2.{version}.nupkg"
    assert nupkg.exists(), f"{nupkg} is missing (scripts/setup.sh fetches it)"

    def pin(package_version, path):
        return subprocess.run(["bash", str(f.repo / "scripts/nuget-pin.sh"), "Microsoft.Web.WebView2",
                               package_version, str(path)], capture_output=True, text=True)

    assert pin(version, nupkg).returncode == 0, pin(version, nupkg).stderr
    changed = f.work / "changed.nupkg"
    data = bytearray(nupkg.read_bytes())
    data[len(data) // 2] ^= 0x01
    changed.write_bytes(data)
    refused = pin(version, changed)
    assert refused.returncode != 0 and "not microsoft.web.webview2" in refused.stderr, refused.stderr
    unpinned = pin("1.0.1.1", nupkg)
    assert unpinned.returncode != 0 and "no pinned hash" in unpinned.stderr, unpinned.stderr


def test_token(f, state):
    """A key held on a PKCS#11 token (SoftHSM standing in for the hardware) signs
    with the PIN from the password settings; a wrong PIN stops with a message."""
    unsigned = state.get("unsigned")
    assert unsigned, "no unsigned build to sign (the reproducibility build failed)"
    module = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
    assert module.exists() and shutil.which("softhsm2-util"), "SoftHSM is missing (Debian: softhsm2)"
    hsm = f.work / "token"
    (hsm / "tokens").mkdir(parents=True)
    conf = hsm / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {hsm / 'tokens'}\nobjectstore.backend = file\n")
    env = dict(os.environ, SOFTHSM2_CONF=str(conf))
    run("softhsm2-util", "--init-token", "--free", "--label", "zq-release-test", "--pin", PASSWORD,
        "--so-pin", "so-pin-1234", env=env)
    run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", str(f.certs / "signer.key"),
        "-out", str(hsm / "signer.pk8"))
    run("softhsm2-util", "--import", str(hsm / "signer.pk8"), "--token", "zq-release-test",
        "--label", "signer", "--id", "01", "--pin", PASSWORD, env=env)
    settings = {"SOFTHSM2_CONF": str(conf), "ZQ_SIGN_PKCS11_MODULE": str(module),
                "ZQ_SIGN_PKCS11_KEY": "pkcs11:token=zq-release-test;object=signer;type=private",
                "ZQ_SIGN_CERTS": str(f.certs / "signer.pem"), "ZQ_SIGN_CA": str(f.certs / "root.pem")}
    out = f.work / "signed-token"
    result = f.release(f.repo, "--sign-only", str(unsigned), extra={
        **settings, "ZQ_RELEASE_DIR": str(out), "ZQ_SIGN_PASSWORD_FILE": str(f.certs / "password.txt")})
    assert result.returncode == 0, f"signing with the token failed:\n{result.stdout}{result.stderr}"
    check = verify(out / EXE, f.certs / "root.pem")
    assert check.returncode == 0 and "Release Test Publisher" in check.stdout, check.stdout + check.stderr

    out = f.work / "refused-token"
    result = f.release(f.repo, "--sign-only", str(unsigned), extra={
        **settings, "ZQ_RELEASE_DIR": str(out), "ZQ_SIGN_PASSWORD_FILE": str(f.certs / "wrong-password.txt")})
    assert result.returncode != 0, "a wrong PIN signed"
    assert "wrong PIN" in result.stderr, f"message {result.stderr.strip()!r}"
    assert_no_signed_file(out)


def wine_path(path):
    return "Z:" + str(path).replace("/", "\\")


def test_own_check_under_wine(f, state, windows_build):
    """With the test root trusted in the test's Wine prefix, the signed release
    passes the program's own signature check (the one the download runs), with the
    publisher pinned to the test certificate's name and its issuer's; a copy with
    one byte changed does not, nor does the release under another issuer's name."""
    signed = state.get("signed")
    assert signed, "no signed release (the signing case failed)"
    child = windows_build / "tests" / "zq_test_child.exe"
    tool = windows_build / "tools" / "trust-root" / "zq-trust-root.exe"
    for path in (child, tool):
        assert path.exists(), f"{path} is missing (built with the Windows tests)"
    wine_run = f.repo / "scripts" / "wine-run.sh"
    trust = ["bash", str(f.repo / "scripts" / "wine-trust-root.sh"), "--tool", str(tool)]
    root = f.certs / "root.pem"
    changed = f.work / "wine-check" / "changed.exe"
    changed.parent.mkdir(exist_ok=True)
    data = bytearray(signed.read_bytes())
    data[0x1000] ^= 0x01
    changed.write_bytes(data)

    def check(path, issuer=SETTINGS["ZQ_RUSTDESK_ISSUER"]):
        return subprocess.run(["bash", str(wine_run), str(child), "signature", wine_path(path),
                               SETTINGS["ZQ_RUSTDESK_PUBLISHER"], issuer],
                              capture_output=True, text=True, timeout=600)

    subprocess.run([*trust, "add", str(root)], check=True, capture_output=True, timeout=600)
    try:
        accepted = check(signed)
        refused = check(changed)
        other_issuer = check(signed, "Release other-root")
    finally:
        subprocess.run([*trust, "remove", str(root)], capture_output=True, timeout=600)
    assert accepted.returncode == 0, \
        f"the program's check refused the release ({accepted.returncode}):\n{accepted.stdout}{accepted.stderr}"
    assert refused.returncode != 0, "the program's check accepted a release with one byte changed"
    assert other_issuer.returncode != 0, "the program's check accepted the release under another issuer"


def test_refusals(f, state):
    """Bad signing settings stop the release with a message that names the fault,
    and no signed or half-signed file stays behind."""
    certs = f.certs
    p12 = str(certs / "signer.p12")
    good = {"ZQ_SIGN_PKCS12": p12, "ZQ_SIGN_PASSWORD_FILE": str(certs / "password.txt"),
            "ZQ_SIGN_CA": str(certs / "root.pem")}
    # Settings that are wrong before anything is built stop the whole release at once.
    # (name, settings, message, stops before building)
    cases = [
        ("wrong password", {**good, "ZQ_SIGN_PASSWORD_FILE": str(certs / "wrong-password.txt")},
         "wrong password for", True),
        ("missing key file", {**good, "ZQ_SIGN_PKCS12": str(certs / "gone.p12")}, "does not exist", True),
        ("no password", {k: v for k, v in good.items() if k != "ZQ_SIGN_PASSWORD_FILE"}, "no password", True),
        ("missing root for the check", {**good, "ZQ_SIGN_CA": str(certs / "gone.pem")}, "does not exist",
         True),
        # Faults that show only when signing or checking the built file.
        ("no private key in the file", {**good, "ZQ_SIGN_PKCS12": str(certs / "no-key.p12")},
         "signing failed", False),
        ("signature does not chain to the given root",
         {**good, "ZQ_SIGN_CA": str(certs / "other-root.pem")}, "does not verify", False),
    ]
    problems = []
    for i, (name, settings, message, early) in enumerate(cases):
        out = f.work / f"refused-{i}"
        if early:
            args = ()
        elif state.get("unsigned"):
            args = ("--sign-only", str(state["unsigned"]))
        else:
            problems.append(f"{name}: no unsigned build to sign")
            continue
        result = f.release(f.repo, *args, extra={**settings, "ZQ_RELEASE_DIR": str(out)})
        try:
            assert result.returncode != 0, "the release went on"
            assert message in result.stderr, f"message {result.stderr.strip()!r} lacks {message!r}"
            assert_no_signed_file(out)
            if early:
                assert not (out / "cmake").exists(), "it built before it stopped"
            if out.exists():
                assert_password_not_in(out)
        except AssertionError as e:
            problems.append(f"{name}: {e}")
    assert not problems, "\n".join(problems)


def test_pins(f, state):
    """A release pins the RustDesk it starts: without the publisher (with its issuer)
    or the SHA-256 it stops before building, unless ZQ_RUSTDESK_UNPINNED=1 says to
    go on, which it warns about; a publisher without its issuer stops the
    configuration."""
    unpinned = ("ZQ_RUSTDESK_PUBLISHER", "ZQ_RUSTDESK_ISSUER")
    problems = []

    out = f.work / "no-pin"
    result = f.release(f.repo, drop=unpinned, extra={"ZQ_RELEASE_DIR": str(out)})
    if result.returncode == 0 or "neither ZQ_RUSTDESK_PUBLISHER" not in result.stderr:
        problems.append(f"no pin: {result.returncode} {result.stderr.strip()!r}")
    elif (out / "cmake").exists():
        problems.append("no pin: it configured before it stopped")

    # Opted out: the warning, and the build goes on (to a malformed key, which
    # stops it at the configuration, so that no whole build is needed here).
    out = f.work / "opted-out"
    result = f.release(f.repo, drop=unpinned, extra={
        "ZQ_RELEASE_DIR": str(out), "ZQ_RUSTDESK_UNPINNED": "1", "ZQ_SERVER_KEY": "kort"})
    if "WARNING: no RustDesk pin" not in result.stderr or "ZQ_SERVER_KEY is not valid" not in result.stderr:
        problems.append(f"opted out: {result.stderr.strip()!r}")

    # The SHA-256 alone is a pin.
    out = f.work / "hash-pin"
    result = f.release(f.repo, drop=unpinned, extra={
        "ZQ_RELEASE_DIR": str(out), "ZQ_RUSTDESK_SHA256": "ab" * 32, "ZQ_SERVER_KEY": "kort"})
    if "ZQ_SERVER_KEY is not valid" not in result.stderr or "WARNING" in result.stderr:
        problems.append(f"SHA-256 pin: {result.stderr.strip()!r}")

    out = f.work / "no-issuer"
    result = f.release(f.repo, drop=("ZQ_RUSTDESK_ISSUER",), extra={"ZQ_RELEASE_DIR": str(out)})
    if result.returncode == 0 or "ZQ_RUSTDESK_ISSUER is not set" not in result.stderr:
        problems.append(f"no issuer: {result.returncode} {result.stderr.strip()!r}")
    assert not problems, "\n".join(problems)


def main():
    repo, work, report, windows_build = sys.argv[1:5]
    windows_build = pathlib.Path(windows_build)
    f = Fixture(repo, work)
    state = {}
    suite = Suite("release")
    suite.case("two builds in different folders at different times give the same bytes",
               test_reproducible, f, state)
    suite.case("a signed release verifies, also renamed, and not after one byte changed",
               test_signed, f, state)
    suite.case("a password from the environment reaches no other process's environment",
               test_password_from_environment, f, state)
    suite.case("the password is asked on the terminal", test_password_from_terminal, f, state)
    suite.case("make refuses a password in its environment or on its command line",
               test_make_refuses_the_password, f, state)
    if (f.repo / "scripts" / "wine-trust-root.sh").exists():
        suite.case("the signed release passes the program's own signature check under Wine",
                   test_own_check_under_wine, f, state, windows_build)
    else:
        suite.skip("the signed release passes the program's own signature check under Wine",
                   "this tree has no helper that trusts a test root in the Wine prefix")
    suite.case("a key on a PKCS#11 token signs, a wrong PIN stops", test_token, f, state)
    suite.case("a publisher pin that could break out of its C string is refused",
               test_publisher_setting, f, state)
    suite.case("the WebView2 SDK is taken only with its pinned hash", test_webview2_pin, f, state)
    suite.case("bad signing settings stop the release and leave no signed file",
               test_refusals, f, state)
    suite.case("a release pins RustDesk by publisher and issuer or by SHA-256, or warns",
               test_pins, f, state)
    suite.write(report)
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main())

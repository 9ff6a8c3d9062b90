#!/usr/bin/env python3
"""Checks the built ZQ-Support-Windows.exe itself: its format, its imports and
its resources (icon group, version record, manifest), and writes JUnit XML.

Usage: check_windows_exe.py EXE REPORT.xml
"""
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts"))
from junit import Suite  # noqa: E402

# The DLLs that Windows 10 loads only from its own protected list (the
# KnownDLLs of the session manager), plus ntdll, which every process has
# before the import table is read. The program is started from the download
# folder: any other DLL named in the import table (winhttp, wintrust, crypt32,
# version, a toolchain DLL) would be searched for there first, so those are
# delay-loaded from the system folder instead.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}
# Functions that Windows 10 gained only in version 1607: imported, they would
# keep the program from starting on an earlier Windows 10.
FROM_1607 = {
    "GetDpiForWindow", "GetDpiForSystem", "GetSystemMetricsForDpi", "AdjustWindowRectExForDpi",
    "SystemParametersInfoForDpi", "EnableNonClientDpiScaling", "SetThreadDpiAwarenessContext",
    "GetThreadDpiAwarenessContext", "GetWindowDpiAwarenessContext",
    "GetAwarenessFromDpiAwarenessContext", "AreDpiAwarenessContextsEqual",
    "IsValidDpiAwarenessContext", "SetProcessDpiAwarenessContext", "GetDpiForMonitor",
}
MAX_SIZE = 3 * 1024 * 1024


def run(*command):
    return subprocess.run(command, check=True, capture_output=True).stdout


def resource(exe, type_, name, language=None):
    command = ["wrestool", "-x", "--raw", f"--type={type_}", f"--name={name}"]
    if language is not None:
        command.append(f"--language={language}")
    data = run(*command, exe)
    assert data, f"no resource type {type_} name {name} language {language}"
    return data


def check_format(exe):
    dump = run("x86_64-w64-mingw32-objdump", "-p", exe).decode()
    assert "file format pei-x86-64" in dump, "not a PE file for x86-64"
    assert "Magic\t\t\t020b" in dump, "not PE32+ (optional header magic 020b)"
    assert "Subsystem\t\t00000002\t(Windows GUI)" in dump, "not the GUI subsystem"


def imports(exe):
    """{dll: [function, ...]} of the import table (not the delay-import one)."""
    dump = run("x86_64-w64-mingw32-objdump", "-p", exe).decode()
    table, dll = {}, None
    for line in dump.splitlines():
        if "DLL Name:" in line:
            dll = line.split(":", 1)[1].strip().lower()
            table[dll] = []
        elif dll and re.match(r"^\s+[0-9a-f]+\s+[0-9a-f]+\s+\S+$", line):
            table[dll].append(line.split()[-1])
        elif not line.strip() or line.startswith("The Function Table") or "Delay Import" in line:
            dll = None
    return table


def check_imports(exe):
    table = imports(exe)
    assert table, "no imports found"
    foreign = sorted(d for d in table if d not in KNOWN_DLLS and not d.startswith("api-ms-win-"))
    assert not foreign, f"imports DLLs that Windows does not protect: {foreign} (all: {sorted(table)})"
    late = sorted(f for functions in table.values() for f in functions if f in FROM_1607)
    assert not late, f"imports functions that Windows 10 gained only in 1607: {late}"
    # The delay-loaded ones are still there, by name, for the delay-load helper.
    with open(exe, "rb") as f:
        data = f.read()
    for dll in (b"WINHTTP.dll", b"WINTRUST.dll", b"CRYPT32.dll"):
        assert dll + b"\0" in data, f"{dll.decode()} is not delay-loaded"


def check_resource_languages(exe):
    listing = run("wrestool", "-l", exe).decode()
    for want in ("--type=14 --name=1 --language=0 ", "--type=16 --name=1 --language=1033 ",
                 "--type=24 --name=1 --language=1033 "):
        assert want in listing, f"missing resource {want.strip()}:\n{listing}"


def check_icon_group(exe):
    group = resource(exe, 14, 1, 0)
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    assert (reserved, kind) == (0, 1), "not an icon group"
    assert count == 5, f"{count} images instead of 5"
    sizes = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        assert bits == 32, f"image {i}: {bits} bits per pixel"
        png = resource(exe, 3, ident)
        assert len(png) == size, f"image {i}: size {len(png)} differs from the group's {size}"
        assert png[:8] == b"\x89PNG\r\n\x1a\n", f"image {i} ({w} px) is not stored as PNG"
        pw, ph, depth, colour_type = struct.unpack_from(">IIBB", png, 16)
        assert (pw, ph) == (w, h), f"image {i}: PNG is {pw}x{ph}, group says {w}x{h}"
        assert (depth, colour_type) == (8, 6), f"image {i}: not 8-bit RGBA (depth {depth}, type {colour_type})"
    assert sizes == [256, 64, 48, 32, 16], f"image sizes in order {sizes}"


def version_nodes(data, offset=0):
    """Parses one VS_VERSIONINFO-style node: (key, value bytes, type, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    pos = offset + 6
    end_key = pos
    while data[end_key:end_key + 2] != b"\0\0":
        end_key += 2
    key = data[pos:end_key].decode("utf-16-le")
    pos = (end_key + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + size]
    pos = (pos + size + 3) & ~3
    children = []
    while pos < offset + length:
        child = version_nodes(data, pos)
        children.append(child)
        pos = (pos + child[4] + 3) & ~3
    return key, value, kind, children, length


def check_version(exe):
    data = resource(exe, 16, 1, 1033)
    key, fixed, _, children, _ = version_nodes(data)
    assert key == "VS_VERSION_INFO"
    f = struct.unpack_from("<13I", fixed)
    assert f[0] == 0xFEEF04BD, "no fixed file info"
    version = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    assert version(f[2], f[3]) == "1.0.4.0", f"file version {version(f[2], f[3])}"
    assert version(f[4], f[5]) == "1.0.4.0", f"product version {version(f[4], f[5])}"
    assert f[6] == 0x3F, f"file flags mask {f[6]:#x}"
    assert f[7] == 0, f"file flags {f[7]:#x}"
    assert f[8] == 0x40004, f"file OS {f[8]:#x} instead of VOS_NT_WINDOWS32"
    assert f[9] == 1, f"file type {f[9]} instead of VFT_APP"
    assert f[10] == 0, f"file subtype {f[10]}"
    assert (f[11], f[12]) == (0, 0), "a file date is set"

    blocks = {c[0]: c for c in children}
    tables = blocks["StringFileInfo"][3]
    assert [t[0] for t in tables] == ["040904B0"], f"string tables {[t[0] for t in tables]}"
    strings = {s[0]: s[1].decode("utf-16-le").rstrip("\0") for s in tables[0][3]}
    want = {
        "CompanyName": "Zelquist",
        "FileDescription": "ZQ Support",
        "FileVersion": "1.0.4.0",
        "OriginalFilename": "ZQ-Support-Windows.exe",
        "ProductName": "ZQ Support",
        "ProductVersion": "1.0.4.0",
    }
    assert strings == want, f"string table {strings}"
    variables = {v[0]: v[1] for v in blocks["VarFileInfo"][3]}
    assert variables.get("Translation") == struct.pack("<HH", 0x0409, 1200), "translation table"


def check_manifest(exe):
    text = resource(exe, 24, 1, 1033)
    assert text.lstrip().startswith(b'<?xml version="1.0" encoding="UTF-8"'), "not declared as UTF-8 XML"
    root = ET.fromstring(text)
    v1 = "{urn:schemas-microsoft-com:asm.v1}"
    v3 = "{urn:schemas-microsoft-com:asm.v3}"
    compat = "{urn:schemas-microsoft-com:compatibility.v1}"
    ws2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
    ws2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
    assert root.tag == v1 + "assembly" and root.get("manifestVersion") == "1.0"
    assert root.find(v1 + "assemblyIdentity").attrib == {
        "type": "win32", "name": "Zelquist.RIReravir", "version": "1.0.0.0",
        "processorArchitecture": "*"}, "assembly identity"
    assert root.findtext(v1 + "description") == "ZQ Support", "description"
    oses = [e.get("Id") for e in root.iter(compat + "supportedOS")]
    assert oses == ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"], f"supported OS {oses}"
    settings = root.find(f"{v3}application/{v3}windowsSettings")
    assert settings is not None, "no windowsSettings"
    assert settings.findtext(ws2005 + "dpiAware") == "true", "dpiAware"
    assert settings.findtext(ws2016 + "dpiAwareness") == "permonitorv2,system", "dpiAwareness"
    assert settings.findtext(ws2016 + "longPathAware") == "true", "longPathAware"
    level = root.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
    assert level is not None and level.attrib == {"level": "asInvoker", "uiAccess": "false"}, \
        "requested execution level"
    deps = root.findall(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
    assert [d.attrib for d in deps] == [{
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}], \
        f"dependency {[d.attrib for d in deps]}"


def check_size(exe):
    size = os.path.getsize(exe)
    print(f"  size of {os.path.basename(exe)}: {size} bytes ({size / 1024 / 1024:.2f} MiB)")
    assert size <= MAX_SIZE, f"{size} bytes, more than {MAX_SIZE}"


def main():
    exe, report = sys.argv[1], sys.argv[2]
    suite = Suite("windows-exe")
    if not os.path.isfile(exe):
        suite.case("executable exists", lambda: (_ for _ in ()).throw(AssertionError(f"{exe} missing")))
    else:
        for name, check in [
            ("PE32+ x86-64 for the GUI subsystem", check_format),
            ("imports only known DLLs, delay-loads the rest", check_imports),
            ("resources in their languages", check_resource_languages),
            ("icon group 1 with five RGBA PNG images", check_icon_group),
            ("version record", check_version),
            ("application manifest", check_manifest),
            ("at most 3 MB", check_size),
        ]:
            suite.case(name, check, exe)
    suite.write(report)
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main())

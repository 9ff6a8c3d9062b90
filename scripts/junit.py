#!/usr/bin/env python3
"""The one JUnit XML writer of the test layers that are scripts, not GoogleTest.

As a module: Suite("name"), then case() runs a check, add() records a case run
elsewhere, skip() records a skipped one; write() makes the report.

As a command, for shell layers: junit.py SUITE REPORT < CASES
  CASES holds one case a line, its fields separated by tabs:
    NAME  ok
    NAME  failure|error  MESSAGE  [DETAIL_FILE]
    NAME  skipped        REASON
Exits 1 when a case failed, 0 otherwise.
"""
import pathlib
import re
import sys
import time
import xml.etree.ElementTree as ET

# XML 1.0 cannot hold most control characters; a log that carries one must not
# make the whole report unreadable.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def xml_text(text):
    return NOT_XML.sub("", text)


class Suite:
    def __init__(self, name):
        self.name = name
        self.cases = []  # (name, seconds, outcome); outcome None or (kind, message, detail)

    def add(self, name, seconds=0.0, outcome=None):
        """Records a case; outcome is None (passed) or (kind, message, detail) with
        kind "failure", "error" or "skipped"."""
        self.cases.append((name, seconds, outcome))

    def case(self, name, check, *args):
        """Runs check(*args); an AssertionError (or any exception) fails the case."""
        started = time.monotonic()
        failure = None
        try:
            check(*args)
        except AssertionError as e:
            failure = str(e) or "assertion failed"
        except Exception as e:  # a broken check must not pass
            failure = f"{type(e).__name__}: {e}"
        outcome = ("failure", failure.splitlines()[0][:200], failure) if failure else None
        self.add(name, time.monotonic() - started, outcome)
        print(f"  {'FAIL' if failure else 'ok  '} {name}" + (f": {failure}" if failure else ""))
        return failure is None

    def skip(self, name, reason):
        self.add(name, 0.0, ("skipped", reason, None))
        print(f"  skip {name}: {reason}")

    def count(self, *kinds):
        return sum(1 for _, _, outcome in self.cases if outcome and outcome[0] in kinds)

    def failed(self):
        return self.count("failure", "error")

    def write(self, path):
        suite = ET.Element("testsuite", name=self.name, tests=str(len(self.cases)),
                           failures=str(self.count("failure")), errors=str(self.count("error")),
                           skipped=str(self.count("skipped")),
                           time=f"{sum(seconds for _, seconds, _ in self.cases):.3f}")
        for name, seconds, outcome in self.cases:
            case = ET.SubElement(suite, "testcase", classname=self.name, name=xml_text(name),
                                 time=f"{seconds:.3f}")
            if outcome:
                kind, message, detail = outcome
                element = ET.SubElement(case, kind, message=xml_text(message))
                if detail:
                    element.text = xml_text(detail)
        ET.ElementTree(suite).write(path, encoding="utf-8", xml_declaration=True)


def outcome_of(fields):
    """The outcome of one CASES line's fields after the name."""
    kind, message, detail = (list(fields) + ["", "", ""])[:3]
    if kind == "ok":
        return None
    if kind not in ("failure", "error", "skipped"):
        raise ValueError(f"unknown outcome {kind!r}")
    if detail:
        detail = pathlib.Path(detail).read_text(encoding="utf-8", errors="replace")
    return kind, message, detail or None


def main(args):
    if len(args) != 2:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    suite = Suite(args[0])
    for line in sys.stdin.read().splitlines():
        if line:
            name, *fields = line.split("\t")
            suite.add(name, 0.0, outcome_of(fields))
    suite.write(args[1])
    return 1 if suite.failed() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

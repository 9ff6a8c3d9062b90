"""A tiny JUnit XML writer for the test layers that are scripts, not GoogleTest."""
import time
import xml.etree.ElementTree as ET


class Suite:
    def __init__(self, name):
        self.name = name
        self.cases = []  # (name, seconds, failure text or None, skipped text or None)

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
        self.cases.append((name, time.monotonic() - started, failure, None))
        print(f"  {'FAIL' if failure else 'ok  '} {name}" + (f": {failure}" if failure else ""))
        return failure is None

    def skip(self, name, reason):
        self.cases.append((name, 0.0, None, reason))
        print(f"  skip {name}: {reason}")

    def failed(self):
        return sum(1 for c in self.cases if c[2])

    def write(self, path):
        suite = ET.Element("testsuite", name=self.name, tests=str(len(self.cases)),
                           failures=str(self.failed()), errors="0",
                           skipped=str(sum(1 for c in self.cases if c[3])))
        for name, seconds, failure, skipped in self.cases:
            case = ET.SubElement(suite, "testcase", classname=self.name, name=name,
                                 time=f"{seconds:.3f}")
            if failure:
                ET.SubElement(case, "failure", message=failure.splitlines()[0][:200]).text = failure
            if skipped:
                ET.SubElement(case, "skipped", message=skipped)
        ET.ElementTree(suite).write(path, encoding="utf-8", xml_declaration=True)

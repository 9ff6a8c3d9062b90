#!/usr/bin/env python3
"""Adds up the JUnit/GoogleTest XML reports of every test layer.

Usage: summary.py RESULTS_DIR [FAILED_LAYER ...]
A layer that failed without a failing report counts as one failed test, so a
crash can never pass as success. Exits non-zero when anything failed.
"""
import pathlib
import sys
import xml.etree.ElementTree as ET


def counts(path):
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    total = failed = skipped = 0
    for s in suites:
        total += int(s.get("tests", 0))
        failed += int(s.get("failures", 0)) + int(s.get("errors", 0))
        skipped += int(s.get("skipped", 0)) + int(s.get("disabled", 0))
    return total, failed, skipped


def main():
    results = pathlib.Path(sys.argv[1])
    failed_layers = set(sys.argv[2:])
    passed = failed = skipped = 0
    for report in sorted(results.glob("*.xml")):
        try:
            t, f, s = counts(report)
        except ET.ParseError:
            print(f"  {report.name}: unreadable report")
            failed += 1
            continue
        print(f"  {report.stem}: {t - f - s} passed, {f} failed, {s} skipped")
        passed += t - f - s
        failed += f
        skipped += s
    if failed_layers and failed == 0:
        # A layer that broke before its tests could report (a crash, a build).
        for layer in sorted(failed_layers):
            print(f"  layer {layer} failed outside its tests")
        failed += len(failed_layers)
    print(f"summary: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or failed_layers else 0


if __name__ == "__main__":
    sys.exit(main())

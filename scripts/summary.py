#!/usr/bin/env python3
"""Adds up the JUnit/GoogleTest XML reports of every test layer.

Usage: summary.py [--times FILE] RESULTS_DIR [FAILED_LAYER ...]
A layer that failed without a failing report counts as one failed test, so a
crash can never pass as success. Exits non-zero when anything failed.
FILE holds "name<TAB>seconds" lines: the wall time of each step, shown before
the summary line, which stays the last.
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


def show_times(path):
    steps = []
    for line in pathlib.Path(path).read_text().splitlines():
        name, _, seconds = line.partition("\t")
        try:
            steps.append((name, float(seconds)))
        except ValueError:
            continue
    if not steps:
        return
    slowest = max(seconds for _, seconds in steps)
    print("wall time per step:")
    for name, seconds in steps:
        mark = "  <- slowest" if seconds == slowest else ""
        print(f"  {name:<20} {seconds:7.1f} s{mark}")
    print(f"  {'all':<20} {sum(s for _, s in steps):7.1f} s")


def main():
    args = sys.argv[1:]
    times = None
    if args[:1] == ["--times"]:
        times, args = args[1], args[2:]
    results = pathlib.Path(args[0])
    failed_layers = set(args[1:])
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
    if times:
        try:
            show_times(times)
        except OSError as e:
            print(f"  (no wall times: {e})")
    print(f"summary: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or failed_layers else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that no source of the program quotes a measurement (a speed, a time, a ratio of two
runs): figures live in docs/performance.md, with their machine, load and method, and a comment
points at that page's section instead, so that a new measurement changes one place.

    check_no_figures.py SRC_DIR    exit status 0 when no file under SRC_DIR quotes a figure
"""
import pathlib
import re
import sys

FIGURE = re.compile(
    r"\d(?:[\d.,]*\d)?\s*(?:[GMK]i?B/s|ms|µs|ns)\b"            # 8.4 GB/s, 3 ms
    r"|\d(?:\.\d+)?(?: to \d+(?:\.\d+)?)? times (?:faster|slower|as fast)"  # 1.4 to 3 times faster
    r"|\bin \d+ of \d+ runs\b"                                 # faster in 20 of 24 runs
    r"|\d+\.\d+ against \d+\.\d+")                             # 7.25 against 7.50


def main():
    src = pathlib.Path(sys.argv[1])
    found = []
    checked = 0
    for path in sorted(p for p in src.rglob("*") if p.is_file()):
        checked += 1
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if FIGURE.search(line):
                found.append(f"{path.relative_to(src)}:{number}: {line.strip()}")
    print(f"{checked} files checked")
    for line in found:
        print(line)
    if found:
        print("A measurement belongs in docs/performance.md; point at its section instead.")
    return 1 if found or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs a test program of another width of this CPU (an i386 build on x86-64) and exits with its
status, or skips it (exit status 77, one line saying why) when this machine cannot run the probe,
the smallest program of the same build: a kernel without 32-bit support, or without the i386 C
library.

Usage: if_it_runs.py --probe runs_here PROGRAM [ARGUMENTS...]
"""
import os
import subprocess
import sys

import harness


def main():
    options, rest = harness.parse_arguments(["--binary", "-", *sys.argv[1:]], __doc__)
    if not rest or "--probe" not in options:
        sys.exit(__doc__)
    if reason := harness.why_probe_fails(options["--probe"]):
        harness.skip_suite(options["--probe"], reason)
    sys.exit(subprocess.run(rest).returncode)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs a test program that is not an end-to-end suite (those do this themselves) and exits with
its status: through the runner where one is given (wine, in a wine prefix of its own), and only
where the probe runs. When this machine cannot run the probe, the smallest program of the same
build (a 32-bit program on a kernel without 32-bit support, or without wine32 or the i386 C
library), the run is skipped: exit status 77 and one line saying why.

Usage: if_it_runs.py [--runner "PROGRAM ARGS"] [--probe runs_here] PROGRAM [ARGUMENTS...]
"""
import os
import shlex
import subprocess
import sys

# The end-to-end suites' harness knows how to prepare wine and run the probe.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402


def main():
    options, rest = harness.parse_arguments(sys.argv[1:], __doc__, binary_required=False)
    if not rest or not ({"--runner", "--probe"} & options.keys()):
        sys.exit(__doc__)
    harness.RUNNER = shlex.split(options.get("--runner", ""))
    probe = options.get("--probe")
    if harness.RUNNER and harness.RUNNER[0].startswith("wine"):
        harness.prepare_wine(probe)
    elif probe and (reason := harness.why_probe_fails(probe)):
        harness.skip_suite(probe, reason)
    sys.exit(subprocess.run([*harness.RUNNER, *rest]).returncode)


if __name__ == "__main__":
    main()

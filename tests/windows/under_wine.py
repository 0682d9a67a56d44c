#!/usr/bin/env python3
"""Runs one Windows test program under wine, in a wine prefix of its own, and exits with its
status; for test programs that are not end-to-end suites (those start wine themselves).

Usage: under_wine.py --runner "wine" [--probe runs_here.exe] PROGRAM [ARGUMENTS...]

With a probe, the run is skipped (exit status 77, one line saying why) when wine cannot run the
probe on this machine: a 32-bit program without wine32, or a kernel without 32-bit support.
"""
import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402


def main():
    options, rest = harness.parse_arguments(["--binary", "-", *sys.argv[1:]], __doc__)
    if not rest or "--runner" not in options:
        sys.exit(__doc__)
    harness.RUNNER = shlex.split(options["--runner"])
    harness.prepare_wine(options.get("--probe"))
    sys.exit(subprocess.run([*harness.RUNNER, *rest]).returncode)


if __name__ == "__main__":
    main()

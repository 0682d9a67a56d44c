#!/usr/bin/python3
"""The Dask recipe is the command quorvel-dask now (python/ here; Debian's package quorvel-dask):
this runs it from the source tree with the same options, so that scripts calling the recipe
keep working. See `quorvel-dask --help` and quorvel-dask(1).

The entry runs only when this file is the program: a --local cluster starts its workers by
spawning new Python processes, which import this file again."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "python"))
from quorvel_dask.cli import entry  # noqa: E402

if __name__ == "__main__":
    entry()

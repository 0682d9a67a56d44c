#!/usr/bin/env python3
"""Checks the Windows program's import table for what wine cannot show: an old output is
replaced with ReplaceFileW, which keeps its security descriptor, attributes and creation time
on real Windows (wine maps none of them to Unix faithfully), on full paths; and no name goes
through a code page (no ...A call among the file calls).

    check_imports.py --objdump PATH --binary quorvel.exe   exit status 0 when it holds
"""
import argparse
import re
import subprocess
import sys

REQUIRED = ["ReplaceFileW", "MoveFileExW", "GetFullPathNameW", "CreateFileW", "FindFirstFileW"]
FORBIDDEN = ["ReplaceFileA", "MoveFileExA", "MoveFileA", "CreateFileA", "FindFirstFileA", "CopyFileA"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--binary", required=True)
    options = parser.parse_args()
    table = subprocess.run([options.objdump, "-p", options.binary], capture_output=True, text=True,
                           check=True).stdout
    imported = set(re.findall(r"^\s+[0-9a-f]+\s+(?:[0-9a-f]+\s+)?(\w+)\s*$", table, re.MULTILINE))
    missing = [name for name in REQUIRED if name not in imported]
    present = [name for name in FORBIDDEN if name in imported]
    for name in missing:
        print(f"{options.binary}: does not import {name}")
    for name in present:
        print(f"{options.binary}: imports {name}, which takes names through a code page")
    return 1 if missing or present else 0


if __name__ == "__main__":
    sys.exit(main())

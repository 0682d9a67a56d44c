#!/usr/bin/env python3
"""The table of quorvel's rules that quorvel-dask restates (quorvel_rules.tsv beside this
file), checked against the built program itself: each output name as file mode writes it,
each name escaped in a report, each refusal of an output that is its input.

Usage: test_rules.py --binary PATH [unittest args]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quorvel_rules.tsv")
BINARY = None


def unescaped(field):
    """A field as bytes: \\\\ is a backslash, \\xHH the byte HH."""
    return re.sub(rb"\\(\\|x[0-9a-fA-F]{2})",
                  lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(1)[1:], 16)]),
                  field.encode("ascii"))


def rules(kind):
    with open(TABLE, encoding="ascii") as source:
        rows = [line.rstrip("\n").split("\t") for line in source
                if line.strip() and not line.startswith("#")]
    for row in rows:
        assert len(row) == 3 and row[0] in ("name", "escape", "text", "same"), row
    return [(unescaped(row[1]), unescaped(row[2])) for row in rows if row[0] == kind]


def quorvel(argument, cwd):
    done = subprocess.run([BINARY, os.fsdecode(argument)], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, check=False)
    return done.returncode, done.stdout, done.stderr


def files_under(root):
    return sorted(os.fsencode(os.path.relpath(os.path.join(directory, name), root))
                  for directory, _, names in os.walk(root) for name in names)


class Rules(unittest.TestCase):
    def test_output_names(self):
        # A name whose output is itself is refused: the "same" rows.
        for argument, expected in [row for row in rules("name") if row[0] != row[1]]:
            with self.subTest(argument=argument), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(os.fsencode(directory), argument)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as sink:
                    sink.write(b"some words")
                self.assertEqual(quorvel(argument, directory)[::2], (0, b""))
                made = set(files_under(directory)) - {os.path.normpath(argument)}
                self.assertEqual(made, {os.path.normpath(expected)})

    def test_escaped_names_in_reports(self):
        for argument, expected in rules("escape"):
            with self.subTest(argument=argument), tempfile.TemporaryDirectory() as directory:
                self.assertEqual(quorvel(argument, directory)[::2],
                                 (1, expected + b": No such file or directory\n"))

    def test_an_output_that_is_its_input(self):
        for argument, expected in rules("same"):
            with self.subTest(argument=argument), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(os.fsencode(directory), argument)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as sink:
                    sink.write(b"kept as it is")
                self.assertEqual(quorvel(argument, directory)[::2], (1, expected + b"\n"))
                with open(path, "rb") as source:
                    self.assertEqual(source.read(), b"kept as it is")


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

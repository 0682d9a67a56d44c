#!/usr/bin/env python3
"""Compressed inputs (.gz, .bz2, .xz, .zst), known by their suffix, in all three modes, against
the decompressing commands piped into quorvel: words and parts mode give the bytes of
`{ zcat a.txt.gz; echo; cat b.txt; ...; } | quorvel`, file mode writes a.txt.gz's words into
a.wrd. A corrupt file is reported, named.

Usage: test_compressed.py --binary PATH [--package DIR] [unittest args]
"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_quorvel_dask as shared  # noqa: E402
from test_quorvel_dask import (Cluster, join_command, numbered_words, read,  # noqa: E402
                               write)

BINARY = None
PACKAGE = None
CLUSTER = None

# name, the command that compresses, the command that decompresses to standard output
FORMATS = [
    ("a.txt.gz", ["gzip", "-c"], ["zcat"]),
    ("c.txt.bz2", ["bzip2", "-c"], ["bzcat"]),
    ("d.txt.xz", ["xz", "-c"], ["xzcat"]),
    ("e.txt.zst", ["zstd", "-q", "-c"], ["zstdcat"]),
    ("F.TXT.GZ", ["gzip", "-c"], ["zcat"]),
]
# The texts compressed; the first file's is large enough for many partitions of a plain file.
TEXTS = {
    "a.txt.gz": numbered_words(3000, [b" ", b"\r\n", b"\t", b"\0"]) + b"last",
    "c.txt.bz2": b"bzip two\n\xe4\xf5 words\n",
    "d.txt.xz": b"",
    "e.txt.zst": b"  zstd  words  ",
    "F.TXT.GZ": b"upper case suffix",
}
BLOCKSIZE = 97


def module_environment():
    """The environment in which python3 -m quorvel_dask runs the package tested."""
    return {**os.environ, "PYTHONPATH": PACKAGE} if PACKAGE else dict(os.environ)


def setUpModule():
    global CLUSTER
    CLUSTER = Cluster()


def tearDownModule():
    CLUSTER.stop()


def command(*args, cwd):
    done = subprocess.run([sys.executable, "-m", "quorvel_dask", "--scheduler", CLUSTER.address,
                           "--quorvel", BINARY, *args], cwd=cwd,
                          env=module_environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=180, check=False)
    return done.returncode, done.stdout, done.stderr


def piped(decompress, path):
    return subprocess.run([*decompress, path], capture_output=True, check=True).stdout


def quorvel(data):
    done = subprocess.run([BINARY], input=data, capture_output=True, check=True)
    return done.stdout


class Compressed(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel-dask-compressed-")
        self.addCleanup(shutil.rmtree, self.directory)
        for name, compress, _ in FORMATS:
            compressed = subprocess.run(compress, input=TEXTS[name], capture_output=True,
                                        check=True).stdout
            write(self.path(name), compressed)
        write(self.path("b.txt"), numbered_words(200, [b"\n", b" "]))
        self.names = [FORMATS[0][0], "b.txt", *[name for name, _, _ in FORMATS[1:]]]

    def path(self, name):
        return os.path.join(self.directory, name)

    def stream(self):
        """What the decompressing commands give, piped into quorvel, an LF between files."""
        decompress = {name: command for name, _, command in FORMATS}
        texts = [piped(decompress[name], self.path(name)) if name in decompress
                 else read(self.path(name)) for name in self.names]
        return quorvel(b"\n".join(texts))

    def test_words_and_parts_mode(self):
        expected = self.stream()
        status, out, err = command("--blocksize", str(BLOCKSIZE), "--words", "all.wrd",
                                   *self.names, cwd=self.directory)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(read(self.path("all.wrd")), expected)
        os.unlink(self.path("all.wrd"))
        status, out, err = command("--blocksize", str(BLOCKSIZE), "--parts", "parts",
                                   *self.names, cwd=self.directory)
        self.assertEqual((status, out, err), (0, b"", b""))
        subprocess.run(["sh", "-c", join_command()], cwd=self.directory, timeout=60, check=True)
        self.assertEqual(read(self.path("all.wrd")), expected)

    def test_file_mode_names_the_output_without_the_suffix(self):
        # a.txt and a.txt.gz both write a.wrd: the later one given wins, as in one run.
        write(self.path("a.txt"), b"plain a")
        status, out, err = command("--batch", "2", "a.txt", *self.names, cwd=self.directory)
        self.assertEqual((status, out, err), (0, b"", b""))
        for name, _, decompress in FORMATS:
            output = self.path(name.split(".")[0] + ".wrd")
            self.assertEqual(read(output), quorvel(piped(decompress, self.path(name))), name)
        self.assertEqual(read(self.path("b.wrd")), quorvel(read(self.path("b.txt"))))

    def test_a_corrupt_file_is_reported_by_name(self):
        write(self.path("bad.txt.gz"), b"not gzip at all\n")
        write(self.path("all.wrd"), b"old words")
        cases = [
            (["b.txt", "bad.txt.gz"], b"bad.txt.gz: gzip: not in gzip format\n", "bad.wrd"),
            (["--words", "all.wrd", "b.txt", "bad.txt.gz"],
             b"quorvel-dask: part-00001.wrd (bad.txt.gz, bytes 0 to 16): gzip: not in gzip "
             b"format\nquorvel-dask: all.wrd not written\n", None),
        ]
        for arguments, report, absent in cases:
            with self.subTest(arguments=arguments):
                status, out, err = command(*arguments, cwd=self.directory)
                self.assertEqual((status, out, err), (1, b"", report))
                self.assertEqual(read(self.path("all.wrd")), b"old words")
                if absent:
                    self.assertFalse(os.path.exists(self.path(absent)))
                self.assertEqual([name for name in os.listdir(self.directory)
                                  if name.startswith(".")], [])

    def test_file_mode_sweeps_what_a_killed_run_left(self):
        # .a.wrd.quorvel-dask-RANDOM beside a.wrd's file: the new a.wrd of a run that was
        # killed (no lock, removed) or of one still running (locked, kept).
        os.mkdir(self.path("real"))
        os.symlink(os.path.join("real", "a.wrd"), self.path("a.wrd"))
        left, held = self.path("real/.a.wrd.quorvel-dask-left1234"), \
            self.path("real/.a.wrd.quorvel-dask-held1234")
        write(left, b"killed")
        write(held, b"running")
        with open(held, "rb") as holding:
            fcntl.flock(holding.fileno(), fcntl.LOCK_EX)
            status, out, err = command("a.txt.gz", cwd=self.directory)
            self.assertEqual((status, out, err), (0, b"", b""))
            self.assertEqual(sorted(os.listdir(self.path("real"))),
                             [".a.wrd.quorvel-dask-held1234", "a.wrd"])
        self.assertTrue(os.path.islink(self.path("a.wrd")))
        self.assertEqual(read(self.path("a.wrd")), quorvel(piped(["zcat"], self.path("a.txt.gz"))))


def main():
    global BINARY, PACKAGE
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--package", help="the package's source folder (default: the "
                                          "installed module)")
    args, rest = parser.parse_known_args()
    BINARY = shared.BINARY = os.path.abspath(args.binary)
    PACKAGE = os.path.abspath(args.package) if args.package else None
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""examples/dask_corpus.py on a local Dask cluster of 2 worker processes, on 127.0.0.1 only:
words mode against one quorvel run over the same inputs, file mode against quorvel's own
reports, and failures on the workers.

Usage: test_dask_corpus.py --binary PATH --script PATH [unittest args]

Needs Debian's python3-distributed (scripts/install-deps installs it); without it the suite
fails rather than skips, so that a machine missing it is noticed.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

try:
    from distributed import Client, LocalCluster
except ImportError as error:
    sys.exit(f"test_dask_corpus.py: {error}: scripts/install-deps installs python3-distributed")

BINARY = None
SCRIPT = None
CLUSTER = None

# Small partitions, so that every input of a few kilobytes is cut many times, at offsets that
# fall inside words, inside CR LF pairs and inside runs of separators.
BLOCKSIZE = 97


def setUpModule():
    global CLUSTER
    CLUSTER = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                           worker_dashboard_address="127.0.0.1:0")


def tearDownModule():
    CLUSTER.close()


def dask_corpus(*args, cwd, env=None):
    """Runs the script with Debian's Python; (status, stderr). Bounded in time."""
    done = subprocess.run([sys.executable, SCRIPT, *args], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=180, check=False)
    assert done.stdout == b"", done.stdout
    return done.returncode, done.stderr


def quorvel(*args, stdin=b"", cwd=None):
    done = subprocess.run([BINARY, *args], input=stdin, cwd=cwd, capture_output=True,
                          timeout=60, check=False)
    return done.returncode, done.stdout, done.stderr


def write(path, data):
    with open(path, "wb") as sink:
        sink.write(data)


def read(path):
    with open(path, "rb") as source:
        return source.read()


def tree(root):
    """Every file under root with its bytes; directories as None."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = read(path)
    return found


def numbered_words(count, separators):
    """count words of growing length, joined by the separators in turn."""
    parts = []
    for index in range(count):
        parts.append(b"w%d" % index + b"x" * (index % 23))
        parts.append(separators[index % len(separators)])
    return b"".join(parts)


# The inputs of words mode, in the order given. Each of the larger ones holds many partitions;
# several end without a line break, so their last word meets the next file's first word unless
# the script puts a separator between them.
INPUTS = [
    ("crlf.txt", numbered_words(400, [b" ", b"\r\n", b"\t", b"  \r\n\r\n"]) + b"last"),
    ("empty.txt", b""),
    ("high.txt", b"first " + numbered_words(300, [b"\xe4\xf5 ", b"\n", b"\x1a ", b"\f\v "])),
    ("separators.txt", b" \t\r\n\0\n\n  \r"),
    ("nul.txt", numbered_words(300, [b"\0", b"\0\n", b" \0 "]) + b"\n"),
    # One line far longer than a partition: it has no LF to end a partition inside it.
    ("long line.txt", b"\t" + numbered_words(200, [b" ", b"\t", b"\0"]) + b"end"),
    ("one word.txt", b"alone"),
]


class WordsMode(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="dask-corpus-")
        self.addCleanup(shutil.rmtree, self.directory)
        for name, data in INPUTS:
            write(os.path.join(self.directory, name), data)

    def expected(self, names):
        """One quorvel run over the inputs with a line break between them."""
        status, out, err = quorvel(stdin=b"\n".join(dict(INPUTS)[name] for name in names))
        self.assertEqual((status, err), (0, b""))
        return out

    def test_same_bytes_as_one_run_over_the_inputs(self):
        names = [name for name, _ in INPUTS]
        self.assertGreater(min(len(data) for _, data in INPUTS if len(data) > 100), 5 * BLOCKSIZE)
        # Every input after every other: each ending meets each beginning, the file without
        # words and the one of separators only both first, last and in between, one file twice.
        orders = [names, names[::-1], names[2:] + names[:2] + ["crlf.txt"]]
        for order in orders:
            with self.subTest(order=order):
                status, err = dask_corpus("--scheduler", CLUSTER.scheduler_address,
                                          "--quorvel", BINARY, "--blocksize", str(BLOCKSIZE),
                                          "--words", "all.wrd", *order, cwd=self.directory)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(read(os.path.join(self.directory, "all.wrd")),
                                 self.expected(order))

    def test_local_cluster_wildcards_and_inputs_without_words(self):
        # The script's own cluster (--local 2); a wildcard expanded in sorted order.
        for names, expected_names in [(["*.txt"], sorted(name for name, _ in INPUTS)),
                                      (["empty.txt", "separators.txt", "empty.txt"], [])]:
            with self.subTest(names=names):
                status, err = dask_corpus("--local", "2", "--quorvel", BINARY,
                                          "--blocksize", str(BLOCKSIZE), "--words", "all.wrd",
                                          *names, cwd=self.directory)
                self.assertEqual((status, err), (0, b""))
                out = read(os.path.join(self.directory, "all.wrd"))
                self.assertEqual(out, self.expected(expected_names) if expected_names else b"")
                mode = stat.S_IMODE(os.stat(os.path.join(self.directory, "all.wrd")).st_mode)
                umask = os.umask(0)
                os.umask(umask)
                self.assertEqual(mode, 0o666 & ~umask)

    def failing_quorvel(self, action):
        """A stand-in for quorvel that converts with the real one, except a partition holding
        the word FAIL, where it does `action` (shell commands)."""
        path = os.path.join(self.directory, "stand-in")
        write(path, b"#!/bin/sh\n"
                    b"t=$(mktemp); cat > \"$t\"\n"
                    b"if grep -q FAIL \"$t\"; then rm -f \"$t\"; " + action + b"; fi\n"
                    b"'" + os.fsencode(BINARY) + b"' < \"$t\"; s=$?; rm -f \"$t\"; exit $s\n")
        os.chmod(path, 0o755)
        return path

    def test_a_failed_partition_leaves_the_output_as_it_was(self):
        bad = numbered_words(50, [b" ", b"\n"]) + b"FAIL " + numbered_words(50, [b"\n"])
        write(os.path.join(self.directory, "bad.txt"), bad)
        cases = [
            # name, the stand-in's action, what stderr must say, extra environment
            ("quorvel fails", b"echo 'quorvel:: No space left on device' >&2; exit 1",
             [b"RuntimeError", b"bad.txt, partition at byte", b"quorvel:: No space left"], {}),
            # The worker process itself dies (its nanny starts a new one); Dask gives up on the
            # task at once when no retry is allowed.
            ("the worker dies", b"kill -9 $PPID; sleep 60", [b"KilledWorker"],
             {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"}),
        ]
        for name, action, messages, environment in cases:
            with self.subTest(name):
                write(os.path.join(self.directory, "all.wrd"), b"old words")
                status, err = dask_corpus("--local", "2", "--quorvel", self.failing_quorvel(action),
                                          "--blocksize", str(BLOCKSIZE), "--words", "all.wrd",
                                          "crlf.txt", "bad.txt", "nul.txt", cwd=self.directory,
                                          env={**os.environ, **environment})
                self.assertEqual(status, 1, err)
                for message in messages:
                    self.assertIn(message, err)
                self.assertTrue(err.endswith(b"dask_corpus.py: all.wrd not written\n"), err)
                self.assertEqual(read(os.path.join(self.directory, "all.wrd")), b"old words")
                self.assertEqual(sorted(os.listdir(self.directory)),
                                 sorted([name for name, _ in INPUTS] +
                                        ["all.wrd", "bad.txt", "stand-in"]))

    def test_a_missing_input_is_reported_before_anything_runs(self):
        status, err = dask_corpus("--scheduler", CLUSTER.scheduler_address, "--quorvel", BINARY,
                                  "--words", "all.wrd", "crlf.txt", "missing.txt",
                                  cwd=self.directory)
        self.assertEqual(status, 1)
        self.assertIn(b"missing.txt: No such file or directory\n", err)
        self.assertFalse(os.path.exists(os.path.join(self.directory, "all.wrd")))


class FileMode(unittest.TestCase):
    # name, bytes; a directory where the value is None
    FILES = [
        ("a.txt", b"Tall ships\nand tall ships\r\n"),
        ("b c.txt", b"  the sea,\0the sky\t"),
        ("empty.txt", b""),
        ("sub/deep.txt", b"deep\r\nwater"),
        # Its output cannot be created: blocked.wrd is a directory (also when run as root).
        ("blocked.txt", b"never converted"),
        ("blocked.wrd", None),
        # A directory given as a file.
        ("folder.txt", None),
        # Both write notes.wrd: the later argument wins, as in one run.
        ("notes.txt", b"from txt"),
        ("notes.doc", b"from doc"),
        ("g1.dat", b"g one"),
        ("g2.dat", b"g two"),
    ]
    ARGUMENTS = ["a.txt", "missing.txt", "b c.txt", "blocked.txt", "empty.txt", "folder.txt",
                 "sub/deep.txt", "sub/missing.txt", "notes.txt", "notes.doc", "g*.dat"]
    EXPANDED = [name for argument in ARGUMENTS
                for name in (["g1.dat", "g2.dat"] if argument == "g*.dat" else [argument])]

    def make_files(self):
        directory = tempfile.mkdtemp(prefix="dask-corpus-")
        self.addCleanup(shutil.rmtree, directory)
        for name, data in self.FILES:
            path = os.path.join(directory, name)
            os.makedirs(path if data is None else os.path.dirname(path), exist_ok=True)
            if data is not None:
                write(path, data)
        return directory

    def test_reports_status_and_files_as_quorvel_gives_them(self):
        on_dask = self.make_files()
        status, err = dask_corpus("--scheduler", CLUSTER.scheduler_address, "--quorvel", BINARY,
                                  *self.ARGUMENTS, cwd=on_dask)

        # quorvel run once per file, in order, in a copy: the same files and reports.
        one_by_one = self.make_files()
        reports = b""
        for name in self.EXPANDED:
            single_status, _, single_err = quorvel(name, cwd=one_by_one)
            reports += single_err
        self.assertEqual((status, err), (1, reports))
        self.assertEqual(tree(on_dask), tree(one_by_one))
        self.assertEqual(err.count(b"\n"), 4, err)
        for name in [b"missing.txt", b"blocked.txt", b"folder.txt", b"sub/missing.txt"]:
            self.assertIn(b"\n" + name + b": ", b"\n" + err)
        self.assertEqual(read(os.path.join(on_dask, "notes.wrd")), b"from\ndoc")

        # One quorvel run over all of them ends at the first file it cannot open, with the
        # same report as the script's first.
        single_run = self.make_files()
        single_status, _, single_err = quorvel(*self.EXPANDED, cwd=single_run)
        self.assertEqual(single_status, 1)
        self.assertEqual(single_err, b"missing.txt: No such file or directory\n")
        self.assertTrue(err.startswith(single_err))

    def test_every_file_converted(self):
        directory = self.make_files()
        names = ["a.txt", "b c.txt", "empty.txt", "sub/deep.txt"]
        status, err = dask_corpus("--local", "2", "--quorvel", BINARY, *names, cwd=directory)
        self.assertEqual((status, err), (0, b""))
        for name in names:
            source = os.path.join(directory, name)
            self.assertEqual(read(source[:-len(".txt")] + ".wrd"), quorvel(stdin=read(source))[1])


def main():
    global BINARY, SCRIPT
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--script", required=True)
    args, rest = parser.parse_known_args()
    BINARY, SCRIPT = os.path.abspath(args.binary), os.path.abspath(args.script)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

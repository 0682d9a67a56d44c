"""Shared pieces of the end-to-end suites: running the built program and scratch directories.

A suite calls harness.main(), which takes "--binary PATH" before the unittest arguments, and
optionally "--runner PROGRAM" after it: a program that runs the binary, such as wine for a
Windows build.
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

BINARY = None
RUNNER = []


def command(args=()):
    """The command line that runs quorvel with the arguments, through the runner if there is one."""
    return [*RUNNER, BINARY, *args]


def run(args=(), stdin=b"", cwd=None, argv0=None, preexec=None, stdin_file=None):
    """Runs quorvel with the arguments; returns (status, stdout, stderr)."""
    argv, executable = command(args), None
    if argv0 is not None:
        assert not RUNNER, "argv0 cannot be chosen through a runner"
        argv, executable = [argv0, *args], BINARY
    source = stdin_file if stdin_file is not None else subprocess.PIPE
    proc = subprocess.Popen(argv, executable=executable, stdin=source, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec)
    out, err = proc.communicate(None if stdin_file is not None else stdin, timeout=120)
    return proc.returncode, out, err


def limit_file_size(size):
    """A preexec function: the child may write files of at most `size` bytes, and a write past
    that fails with EFBIG instead of killing it with SIGXFSZ."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class TempDirTest(unittest.TestCase):
    """Each test gets a fresh scratch directory as its working directory."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-e2e-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def files(self):
        found = {}
        for root, dirs, names in os.walk(self.dir):
            for name in names:
                full = os.path.join(root, name)
                if not os.path.islink(full):
                    found[os.path.relpath(full, self.dir)] = read(full)
        return found

    def run_here(self, args, **kwargs):
        return run(args, cwd=self.dir, **kwargs)


def main(doc):
    global BINARY, RUNNER
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--binary":
        sys.exit(doc)
    BINARY = os.path.abspath(args[1])
    args = args[2:]
    if args[:1] == ["--runner"] and len(args) >= 2:
        RUNNER = [args[1]]
        args = args[2:]
    unittest.main(module="__main__", argv=[sys.argv[0], *args], verbosity=2)

#!/usr/bin/env python3
"""quorvel-dask keeps the conventions of Dask's own commands (--version, --scheduler-file,
DASK_SCHEDULER_ADDRESS, the dashboard's address of --local, sizes with units, -v and --quiet),
and refuses outputs it could not write before it reaches any cluster.

Usage: test_conventions.py --binary PATH [--package DIR] [unittest args]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_quorvel_dask as shared  # noqa: E402
from test_quorvel_dask import Cluster, read, write  # noqa: E402

BINARY = None
PACKAGE = None
CLUSTER = None


def module_environment():
    """The environment in which python3 -m quorvel_dask runs the package tested."""
    return {**os.environ, "PYTHONPATH": PACKAGE} if PACKAGE else dict(os.environ)


def setUpModule():
    global CLUSTER
    CLUSTER = Cluster()


def tearDownModule():
    CLUSTER.stop()


def command(*args, cwd, env=None, timeout=120):
    """quorvel-dask from the source tree: (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "quorvel_dask", *args], cwd=cwd,
                          env={**module_environment(), **(env or {})},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          check=False)
    return done.returncode, done.stdout, done.stderr


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Conventions(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel-dask-conventions-")
        self.addCleanup(shutil.rmtree, self.directory)
        write(self.path("a.txt"), b"one two\nthree")
        self.environment = {"DASK_SCHEDULER_ADDRESS": ""}

    def path(self, name):
        return os.path.join(self.directory, name)

    def test_version(self):
        if PACKAGE:
            sys.path.insert(0, PACKAGE)
        import quorvel_dask  # pylint: disable=import-outside-toplevel
        status, out, err = command("--version", cwd=self.directory)
        self.assertEqual((status, out, err),
                         (0, b"quorvel-dask " + quorvel_dask.__version__.encode() + b"\n", b""))

    def test_the_ways_to_name_a_scheduler_and_sizes_with_units(self):
        scheduler_file = os.path.join(CLUSTER.directory, "scheduler.json")
        cases = [
            # arguments, environment
            (["--scheduler-file", scheduler_file, "--blocksize", "64MB"], {}),
            (["--blocksize", "1KiB"], {"DASK_SCHEDULER_ADDRESS": CLUSTER.address}),
            (["--scheduler", CLUSTER.address, "--blocksize", "1.5 kB", "--quiet"], {}),
        ]
        for arguments, environment in cases:
            with self.subTest(arguments=arguments, environment=environment):
                status, out, err = command(*arguments, "--quorvel", BINARY, "--words", "all.wrd",
                                           "a.txt", cwd=self.directory, env=environment)
                self.assertEqual((status, out, err), (0, b"", b""))
                self.assertEqual(read(self.path("all.wrd")), b"one\ntwo\nthree")
                os.unlink(self.path("all.wrd"))

    def test_refused_arguments(self):
        cases = [
            (["a.txt"], b"give --scheduler, --scheduler-file or --local (or set "
                        b"DASK_SCHEDULER_ADDRESS)"),
            (["--local", "1", "--blocksize", "64 XB", "a.txt"], b"argument --blocksize: not a size"),
            (["--local", "1", "--blocksize", "0.1", "a.txt"], b"argument --blocksize: not a size"),
            (["--scheduler", "tcp://127.0.0.1:9", "--dashboard-address", ":8787", "a.txt"],
             b"--dashboard-address goes with --local"),
            (["--local", "1", "-v", "--quiet", "a.txt"], b"not allowed with argument"),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                status, out, err = command(*arguments, cwd=self.directory, env=self.environment,
                                           timeout=20)
                self.assertEqual((status, out), (2, b""))
                self.assertIn(text, err)
                self.assertTrue(err.startswith(b"usage: quorvel-dask"), err)

    def test_local_tells_where_its_dashboard_is(self):
        port = free_port()
        status, out, err = command("--local", "1", "-v", "--dashboard-address",
                                   f"127.0.0.1:{port}", "--quorvel", BINARY, "a.txt",
                                   cwd=self.directory)
        self.assertEqual((status, out), (0, b""), err)
        self.assertIn(b"quorvel-dask: dashboard at http://127.0.0.1:%d/status\n" % port, err)
        self.assertEqual(read(self.path("a.wrd")), b"one\ntwo\nthree")

    def test_outputs_refused_before_any_cluster_is_reached(self):
        # Nothing listens at the scheduler's address, and a connection would wait a minute:
        # each refusal comes at once, with no line about the scheduler.
        os.mkdir(self.path("earlier"))
        write(self.path("earlier/part-00000.wrd"), b"old")
        write(self.path("earlier/_SUCCESS"), b"")
        os.mkdir(self.path("folder.wrd"))
        nowhere = ["--scheduler", f"tcp://127.0.0.1:{free_port()}"]
        cases = [
            (["--parts", "earlier"], b"earlier: Directory not empty\n"),
            (["--parts", "a.txt"], b"a.txt: Not a directory\n"),
            (["--parts", "a.txt/sub"], b"a.txt/sub: Not a directory\n"),
            (["--parts", "missing/sub"], b"missing/sub: No such file or directory\n"),
            (["--words", "missing/x.wrd"],
             b"missing/x.wrd: No such file or directory\n"
             b"quorvel-dask: missing/x.wrd not written\n"),
            (["--words", "folder.wrd"],
             b"folder.wrd: Is a directory\nquorvel-dask: folder.wrd not written\n"),
        ]
        before = sorted(os.listdir(self.directory))
        for arguments, report in cases:
            with self.subTest(arguments=arguments):
                status, out, err = command(*nowhere, *arguments, "a.txt", cwd=self.directory,
                                           env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "60s"},
                                           timeout=30)
                self.assertEqual((status, out, err), (1, b"", report))
                self.assertEqual(sorted(os.listdir(self.directory)), before)
                self.assertEqual(sorted(os.listdir(self.path("earlier"))),
                                 ["_SUCCESS", "part-00000.wrd"])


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

#!/usr/bin/env python3
"""quorvel_dask.run, the Python API, used as a Dask user uses a library: in a program of the
user's own, on a Client of the user's own (a scheduler and two workers started here as
separate `dask` processes), twice, from the main thread and from another one, and then ended
with Ctrl-C. The program's signal handlers, loggers and Dask configuration are the same after
each run as before; Ctrl-C is a KeyboardInterrupt, as everywhere else in Python, and leaves
nothing behind.

Usage: test_api.py --binary PATH [--package DIR] [unittest args]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_quorvel_dask as shared  # noqa: E402
from test_quorvel_dask import (Cluster, read, running, stand_in,  # noqa: E402
                               wait_until, write)

BINARY = None
PACKAGE = None
CLUSTER = None

# The user's program: argv ADDRESS QUORVEL HANGING. It prints one JSON line after two runs,
# then starts a third run that hangs and waits for Ctrl-C.
USER_PROGRAM = textwrap.dedent("""\
    import json, logging, signal, sys, threading
    import dask.config
    from distributed import Client
    import quorvel_dask

    def state():
        return {"signals": [repr(signal.getsignal(each))
                            for each in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)],
                "loggers": {name: logger.level for name, logger
                            in logging.Logger.manager.loggerDict.items()
                            if isinstance(logger, logging.Logger)},
                "config": json.dumps(dask.config.config, sort_keys=True, default=repr)}

    def shown(result):
        return [result.status, [line.decode() for line in result.reports]]

    address, quorvel, hanging = sys.argv[1:]
    client = Client(address)
    before = state()
    results = [shown(quorvel_dask.run(["a.txt", "b.txt"], client=client, words="all.wrd",
                                      blocksize=7, quorvel=quorvel))]
    told = []
    thread = threading.Thread(target=lambda: results.append(shown(quorvel_dask.run(
        ["a.txt", "missing.txt", "b.txt"], quorvel=quorvel, on_report=told.append))))
    thread.start()
    thread.join()
    results.append([line.decode() for line in told])
    results.append(shown(quorvel_dask.run("a.txt", client=client, parts="parts",
                                          quorvel=quorvel)))
    print(json.dumps({"same": state() == before, "results": results}), flush=True)
    try:
        quorvel_dask.run(["a.txt", "b.txt"], client=client, words="hang.wrd", quorvel=hanging,
                         blocksize=7)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"interrupted": True, "same": state() == before}), flush=True)
    client.close()
""")


def module_environment():
    """The environment in which python3 -m quorvel_dask runs the package tested."""
    return {**os.environ, "PYTHONPATH": PACKAGE} if PACKAGE else dict(os.environ)


def setUpModule():
    global CLUSTER
    CLUSTER = Cluster()


def tearDownModule():
    CLUSTER.stop()


class Api(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="quorvel-dask-api-")
        self.addCleanup(shutil.rmtree, root)
        self.directory = os.path.join(root, "work")
        self.scratch = os.path.join(root, "scratch")
        os.mkdir(self.directory)
        os.mkdir(self.scratch)
        write(self.path("a.txt"), b"one two\nthree  four\n")
        write(self.path("b.txt"), b"five\tsix")
        write(self.path("user.py"), USER_PROGRAM.encode())

    def path(self, name):
        return os.path.join(self.directory, name)

    def pids(self):
        return [int(name[4:]) for name in os.listdir(self.scratch) if name.startswith("pid.")]

    def test_twice_from_two_threads_then_ctrl_c(self):
        hanging = stand_in(os.path.join(self.scratch, "stand-in"), self.scratch,
                           b"echo $$ > \"${t%/*}/pid.$$\"; exec sleep 300")
        program = subprocess.Popen(
            [sys.executable, "user.py", CLUSTER.address, BINARY, hanging], cwd=self.directory,
            env=module_environment(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = json.loads(program.stdout.readline() or b"null")
            self.assertIsNotNone(first, program.stderr.read() if program.poll() else "")
            self.assertEqual(first["results"][0], [0, []])
            wait_until(lambda: len(self.pids()) == 2)
            program.send_signal(signal.SIGINT)
            rest, err = program.communicate(timeout=60)
        finally:
            program.kill()
            program.wait()
        self.assertTrue(first["same"], "a run changed the program's handlers or config")
        words, file_mode, told, parts = first["results"]
        self.assertEqual(words, [0, []])
        self.assertEqual(read(self.path("all.wrd")), b"one\ntwo\nthree\nfour\nfive\nsix")
        missing = "missing.txt: No such file or directory"
        self.assertEqual(file_mode, [1, [missing]])
        self.assertEqual(told, [missing])
        self.assertEqual(read(self.path("a.wrd")), b"one\ntwo\nthree\nfour")
        self.assertEqual(parts, [0, []])
        self.assertEqual(read(self.path("parts/part-00000.wrd")), b"one\ntwo\nthree\nfour")
        self.assertEqual(json.loads(rest), {"interrupted": True, "same": True}, err)
        self.assertEqual(program.returncode, 0, err)
        self.assertEqual(sorted(os.listdir(self.directory)),
                         ["a.txt", "a.wrd", "all.wrd", "b.txt", "b.wrd", "parts", "user.py"])
        wait_until(lambda: not any(running(pid) for pid in self.pids()), seconds=10)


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

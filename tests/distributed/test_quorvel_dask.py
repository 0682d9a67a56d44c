#!/usr/bin/env python3
"""quorvel-dask on Dask clusters on 127.0.0.1 only: a scheduler and two workers
started here as the separate processes an administrator starts (`dask scheduler`, `dask
worker`, each worker in a working directory of its own), driven with --scheduler, and the
command's own local cluster (--local 2). Words and parts mode against one quorvel run over the
same inputs, file mode against quorvel's own reports, the names given, the output file, and
failures on the workers.

Usage: test_quorvel_dask.py --binary PATH (--package DIR | --command PATH) [unittest args]

--package runs the package from its source folder (python3 -m quorvel_dask), --command the
installed command.

Needs Debian's python3-distributed (scripts/install-deps installs it); without it the suite
fails rather than skips, so that a machine missing it is noticed.
"""
import argparse
import fcntl
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from distributed import Client
except ImportError as error:
    sys.exit(f"test_quorvel_dask.py: {error}: scripts/install-deps installs python3-distributed")

BINARY = None
PACKAGE = None
COMMAND = None
ENVIRONMENT = None
SCHEDULER = None
PROGRAM = b"quorvel-dask"

# Small partitions, so that every input of a few kilobytes is cut many times, at offsets that
# fall inside words, inside CR LF pairs and inside runs of separators.
BLOCKSIZE = 97

class Cluster:
    """A scheduler and two workers, each a process of Debian's `dask` command, on 127.0.0.1;
    stopped by their process ids."""

    def __init__(self, workers=(("worker1", []), ("worker2", []))):
        """workers: (name, the command the worker is started under) for each worker."""
        self.directory = tempfile.mkdtemp(prefix="dask-cluster-")
        self.processes = []
        # The dask command of the Python running this test (Debian's: /usr/bin/dask).
        dask = os.path.join(os.path.dirname(sys.executable), "dask")
        if not os.access(dask, os.X_OK):
            sys.exit(f"test_quorvel_dask.py: no {dask}: scripts/install-deps installs "
                     "python3-distributed")
        scheduler_file = os.path.join(self.directory, "scheduler.json")
        self.start("scheduler", [dask, "scheduler", "--host", "127.0.0.1", "--port", "0",
                                 "--dashboard-address", "127.0.0.1:0", "--no-show",
                                 "--scheduler-file", scheduler_file])
        self.address = self.read_address(scheduler_file)
        for name, under in workers:
            self.start(name, [*under, dask, "worker", "--scheduler-file", scheduler_file,
                              "--nthreads", "1", "--host", "127.0.0.1",
                              "--dashboard-address", "127.0.0.1:0", "--local-directory", "."])
        self.workers = len(workers)
        self.wait_for_workers()

    def wait_for_workers(self):
        """Until every worker is there (again, after one was killed and its nanny started it
        anew)."""
        with Client(self.address, timeout=60) as client:
            client.wait_for_workers(self.workers, timeout=60)

    def start(self, name, command):
        """The process in a working directory of its own, its output in a log there."""
        directory = os.path.join(self.directory, name)
        os.mkdir(directory)
        with open(os.path.join(directory, "log"), "wb") as log:
            self.processes.append(subprocess.Popen(command, cwd=directory, stdout=log,
                                                   stderr=subprocess.STDOUT,
                                                   stdin=subprocess.DEVNULL))

    def read_address(self, scheduler_file):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open(scheduler_file, encoding="utf-8") as source:
                    return json.load(source)["address"]
            except (FileNotFoundError, json.JSONDecodeError, KeyError):
                time.sleep(0.1)
        self.stop()
        sys.exit("test_quorvel_dask.py: the scheduler wrote no address in 60 s")

    def stop(self):
        """Workers first, then the scheduler: SIGTERM, then SIGKILL after 30 s."""
        for process in reversed(self.processes):
            if process.poll() is not None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)


def setUpModule():
    global SCHEDULER
    SCHEDULER = Cluster()


def tearDownModule():
    SCHEDULER.stop()


def environment(extra=None):
    return {**os.environ, **ENVIRONMENT, **(extra or {})}


def quorvel_dask(*args, cwd, env=None, timeout=180):
    """Runs quorvel-dask; (status, stderr). Bounded in time."""
    done = subprocess.run([*COMMAND, *args], cwd=cwd, env=environment(env),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, check=False)
    assert done.stdout == b"", done.stdout
    return done.returncode, done.stderr


def start_quorvel_dask(*args, cwd):
    """quorvel-dask started, not waited for: the process, its stderr in a pipe."""
    return subprocess.Popen([*COMMAND, *args], cwd=cwd, env=environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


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
    """Every file under root with its bytes (a FIFO or device, its kind); directories as None."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            mode = os.lstat(path).st_mode
            # A link is followed only to a regular file: never opened where it would block.
            regular = stat.S_ISREG(os.stat(path).st_mode if os.path.exists(path) else 0)
            found[os.path.relpath(path, root)] = (read(path) if regular else
                                                  f"mode {stat.S_IFMT(mode):o}")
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


def scheduler(*args):
    """The script's arguments for the cluster of separate processes and the quorvel built."""
    return ["--scheduler", SCHEDULER.address, "--quorvel", BINARY, *args]


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def join_command():
    """README's command that joins the parts of `--parts parts` into all.wrd."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme, encoding="utf-8") as source:
        commands = [line.strip() for line in source if "parts/part-*.wrd" in line]
    assert len(commands) == 1 and commands[0].endswith("> all.wrd"), commands
    return commands[0]


class WordsMode(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="dask-corpus-")
        self.addCleanup(shutil.rmtree, self.directory)
        for name, data in INPUTS:
            write(os.path.join(self.directory, name), data)

    def path(self, name):
        return os.path.join(self.directory, name)

    def expected(self, names):
        """One quorvel run over the inputs with a line break between them."""
        status, out, err = quorvel(stdin=b"\n".join(dict(INPUTS)[name] for name in names))
        self.assertEqual((status, err), (0, b""))
        return out

    def assert_only_inputs_and(self, *names):
        """Nothing left behind in the directory (no temporary file, no directory of parts)."""
        self.assertEqual(sorted(os.listdir(self.directory)),
                         sorted([name for name, _ in INPUTS] + list(names)))

    def test_words_and_parts_give_the_bytes_of_one_run_over_the_inputs(self):
        names = [name for name, _ in INPUTS]
        self.assertGreater(min(len(data) for _, data in INPUTS if len(data) > 100), 5 * BLOCKSIZE)
        # Every input after every other: each ending meets each beginning, the file without
        # words and the one of separators only both first, last and in between, one file twice.
        orders = [names, names[::-1], names[2:] + names[:2] + ["crlf.txt"]]
        for order in orders:
            with self.subTest(order=order):
                status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE),
                                                     "--words", "all.wrd", *order),
                                          cwd=self.directory)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(read(self.path("all.wrd")), self.expected(order))
                self.assert_only_inputs_and("all.wrd")
        status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), "--parts", "parts",
                                             *names), cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        parts = sorted(os.listdir(self.path("parts")))
        total = sum(len(data) for _, data in INPUTS)
        self.assertGreater(len(parts), total // BLOCKSIZE // 2)
        self.assertEqual(parts, ["_SUCCESS"] + ["part-%05d.wrd" % index
                                                for index in range(len(parts) - 1)])
        self.assertEqual(read(self.path("parts/_SUCCESS")), b"")
        os.unlink(self.path("all.wrd"))
        subprocess.run(["sh", "-c", join_command()], cwd=self.directory, timeout=60, check=True)
        self.assertEqual(read(self.path("all.wrd")), self.expected(names))

    def test_local_cluster_wildcards_and_inputs_without_words(self):
        # The script's own cluster (--local 2) with a wildcard expanded in sorted order;
        # inputs without words.
        local = ["--local", "2", "--quorvel", BINARY]
        for cluster, names, expected_names in [
                (local, ["*.txt"], sorted(name for name, _ in INPUTS)),
                (scheduler(), ["empty.txt", "separators.txt", "empty.txt"], [])]:
            with self.subTest(names=names):
                status, err = quorvel_dask(*cluster, "--blocksize", str(BLOCKSIZE),
                                          "--words", "all.wrd", *names, cwd=self.directory)
                self.assertEqual((status, err), (0, b""))
                out = read(self.path("all.wrd"))
                self.assertEqual(out, self.expected(expected_names) if expected_names else b"")
                mode = stat.S_IMODE(os.stat(self.path("all.wrd")).st_mode)
                self.assertEqual(mode, 0o666 & ~umask())

    def test_an_existing_output_keeps_its_mode_and_a_link_to_it_stays(self):
        os.mkdir(self.path("out"))
        write(self.path("out/target.wrd"), b"old words")
        os.chmod(self.path("out/target.wrd"), 0o600)
        os.symlink("out/target.wrd", self.path("all.wrd"))
        status, err = quorvel_dask(*scheduler("--words", "all.wrd", "crlf.txt", "high.txt"),
                                  cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(os.readlink(self.path("all.wrd")), "out/target.wrd")
        self.assertEqual(read(self.path("out/target.wrd")), self.expected(["crlf.txt", "high.txt"]))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out/target.wrd")).st_mode), 0o600)
        self.assertEqual(os.listdir(self.path("out")), ["target.wrd"])

    def failing_quorvel(self, action):
        """A stand-in for quorvel that converts with the real one, except a partition holding
        the word FAIL, where it does `action` (shell commands)."""
        path = self.path("stand-in")
        write(path, b"#!/bin/sh\n"
                    b"t=$(mktemp); cat > \"$t\"\n"
                    b"if grep -q FAIL \"$t\"; then rm -f \"$t\"; " + action + b"; fi\n"
                    b"'" + os.fsencode(BINARY) + b"' < \"$t\"; s=$?; rm -f \"$t\"; exit $s\n")
        os.chmod(path, 0o755)
        return path

    def test_a_failed_partition_leaves_the_output_as_it_was(self):
        bad = numbered_words(50, [b" ", b"\n"]) + b"FAIL " + numbered_words(50, [b"\n"])
        write(self.path("bad.txt"), bad)
        no_space = b"echo 'quorvel:: No space left on device' >&2; exit 1"
        cases = [
            # name, cluster, mode, the stand-in's action, what stderr must say, environment
            ("quorvel fails", "scheduler", "--words", no_space,
             [b": part-000", b".wrd (bad.txt, bytes ", b"): quorvel:: No space left"], {}),
            ("quorvel fails", "scheduler", "--parts", no_space,
             [b": part-000", b".wrd (bad.txt, bytes ", b"): quorvel:: No space left"], {}),
            # The worker process itself dies (its nanny starts a new one); Dask gives up on the
            # task at once when no retry is allowed.
            ("the worker dies", "local", "--words", b"kill -9 $PPID; sleep 60",
             [b".wrd (bad.txt, bytes ", b"KilledWorker"],
             {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"}),
        ]
        for name, cluster, mode, action, messages, environment in cases:
            with self.subTest(name=name, mode=mode):
                write(self.path("all.wrd"), b"old words")
                cluster_arguments = (["--scheduler", SCHEDULER.address] if cluster == "scheduler"
                                     else ["--local", "2"])
                status, err = quorvel_dask(*cluster_arguments,
                                          "--quorvel", self.failing_quorvel(action),
                                          "--blocksize", str(BLOCKSIZE),
                                          mode, "all.wrd" if mode == "--words" else "DIR",
                                          "crlf.txt", "bad.txt", "nul.txt", cwd=self.directory,
                                          env={**os.environ, **environment})
                self.assertEqual(status, 1, err)
                # The report of the partition and the closing line end the output. Before
                # them, after a worker's death, Dask may log its own troubles as it closes.
                lines = err.splitlines(keepends=True)
                self.assertTrue(lines[-2].startswith(PROGRAM + b": part-000"), err)
                if cluster == "scheduler":
                    self.assertEqual(len(lines), 2, err)
                for message in messages:
                    self.assertIn(message, lines[-2])
                self.assertEqual(read(self.path("all.wrd")), b"old words")
                if mode == "--words":
                    self.assertTrue(err.endswith(PROGRAM + b": all.wrd not written\n"), err)
                    self.assert_only_inputs_and("all.wrd", "bad.txt", "stand-in")
                else:
                    self.assertTrue(err.endswith(PROGRAM + b": DIR incomplete: no _SUCCESS\n"), err)
                    self.assertNotIn("_SUCCESS", os.listdir(self.path("DIR")))
                    shutil.rmtree(self.path("DIR"))

    def test_failures_before_anything_runs_name_the_files_given(self):
        os.mkdir(self.path("full"))
        write(self.path("full/old"), b"")
        cases = [
            # arguments, the report
            (["--words", "all.wrd", "crlf.txt", "mis\x1b[2Jsing\n.txt"],
             b"mis\\x1b[2Jsing\\n.txt: No such file or directory\n"
             b"quorvel-dask: all.wrd not written\n"),
            # DIR is left as it was: no closing line for it.
            (["--parts", "DIR", "crlf.txt", "missing.txt"],
             b"missing.txt: No such file or directory\n"),
            # The temporary file beside OUT is not named, OUT is.
            (["--words", "no\x9bdir/all.wrd", "crlf.txt"],
             b"no\\u009bdir/all.wrd: No such file or directory\n"
             b"quorvel-dask: no\\u009bdir/all.wrd not written\n"),
            # Parts of an earlier run could be taken for this run's.
            (["--parts", "full", "crlf.txt"],
             b"full: Directory not empty\n"),
        ]
        for arguments, report in cases:
            with self.subTest(arguments=arguments):
                status, err = quorvel_dask(*scheduler(*arguments), cwd=self.directory)
                self.assertEqual((status, err), (1, report))
                self.assert_only_inputs_and("full")
                self.assertEqual(os.listdir(self.path("full")), ["old"])


def stand_in(path, scratch, body):
    """A stand-in for quorvel at path: it keeps its standard input in a file of scratch ($t),
    runs the shell commands body, and then converts with the real quorvel."""
    write(path, b"#!/bin/sh\n"
                b"t=$(mktemp -p '" + os.fsencode(scratch) + b"'); cat > \"$t\"\n"
                + body + b"\n"
                b"'" + os.fsencode(BINARY) + b"' < \"$t\"; s=$?; rm -f \"$t\"; exit $s\n")
    os.chmod(path, 0o755)
    return path


def wait_until(predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"not so after {seconds} s")
        time.sleep(0.1)


def running(pid):
    """Whether the process is alive (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as source:
            return source.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Promises(unittest.TestCase):
    """quorvel's own promises kept on a cluster: no input lost, no run that hangs or leaves a
    task behind, no part short under its final name, every failure reported."""

    def setUp(self):
        root = tempfile.mkdtemp(prefix="quorvel-dask-")
        self.addCleanup(shutil.rmtree, root)
        self.directory = os.path.join(root, "work")
        self.scratch = os.path.join(root, "scratch")
        os.mkdir(self.directory)
        os.mkdir(self.scratch)
        for name, data in INPUTS:
            write(self.path(name), data)

    def path(self, name):
        return os.path.join(self.directory, name)

    def stand_in(self, body):
        return stand_in(os.path.join(self.scratch, "stand-in"), self.scratch, body)

    def pids(self):
        return [int(name[4:]) for name in os.listdir(self.scratch) if name.startswith("pid.")]

    def expected(self, names):
        status, out, err = quorvel(stdin=b"\n".join(read(self.path(name)) for name in names))
        self.assertEqual((status, err), (0, b""))
        return out

    def test_an_output_that_is_an_input_is_refused_before_anything_runs(self):
        write(self.path("all.wrd"), b"old words")
        os.symlink("crlf.txt", self.path("link.wrd"))
        os.link(self.path("nul.txt"), self.path("hard.wrd"))
        same = b": Input and output are the same file\n"
        cases = [
            # arguments, the report
            (["high.txt", "high.txt", "nul.txt"], b"high.txt" + same, "high.txt"),
            (["link.wrd", "crlf.txt"], b"crlf.txt" + same, "link.wrd"),
            (["hard.wrd", "one word.txt", "nul.txt"], b"nul.txt" + same, "hard.wrd"),
            # A pattern that matches the output of an earlier run.
            (["all.wrd", "*"], b"all.wrd" + same, "all.wrd"),
        ]
        before = tree(self.directory)
        for arguments, report, out in cases:
            with self.subTest(arguments=arguments):
                status, err = quorvel_dask(*scheduler("--words", *arguments), cwd=self.directory)
                self.assertEqual((status, err),
                                 (1, report + PROGRAM + b": " + os.fsencode(out) +
                                  b" not written\n"))
                self.assertEqual(tree(self.directory), before)

    def test_anything_but_a_regular_file_is_refused_without_opening_it(self):
        os.mkfifo(self.path("fifo.txt"))
        os.mkdir(self.path("dir.txt"))
        os.symlink("/dev/null", self.path("null.txt"))
        refused = b"".join(name + b": Permission denied\n"
                           for name in [b"fifo.txt", b"dir.txt", b"null.txt"])
        names = ["crlf.txt", "fifo.txt", "dir.txt", "null.txt"]
        cases = [
            (["--words", "all.wrd", *names], refused + PROGRAM + b": all.wrd not written\n"),
            (["--parts", "DIR", *names], refused),
            # File mode converts the others; quorvel reports the missing file.
            (["--batch", "2", *names, "missing.txt", "nul.txt"],
             refused + b"missing.txt: No such file or directory\n"),
        ]
        for arguments, report in cases:
            with self.subTest(arguments=arguments):
                before = tree(self.directory)
                status, err = quorvel_dask(*scheduler(*arguments), cwd=self.directory,
                                           timeout=60)
                self.assertEqual((status, err), (1, report))
                after = tree(self.directory)
                if "--batch" in arguments:
                    self.assertEqual(after.pop("crlf.wrd"), self.expected(["crlf.txt"]))
                    self.assertEqual(after.pop("nul.wrd"), self.expected(["nul.txt"]))
                self.assertEqual(after, before)

    def test_a_task_stops_when_its_run_ends(self):
        # Each quorvel run hangs (as on a FIFO); the client is killed. The workers are free
        # for the next run at once, and no quorvel of the dead run is left.
        hanging = self.stand_in(b"echo $$ > \"${t%/*}/pid.$$\"; exec sleep 300")
        names = ["crlf.txt", "high.txt", "nul.txt", "one word.txt"]
        client = start_quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel", hanging,
                                    "--batch", "1", *names, cwd=self.directory)
        try:
            wait_until(lambda: len(self.pids()) == 2)
        finally:
            client.kill()
            client.communicate()
        status, err = quorvel_dask(*scheduler(*names), cwd=self.directory, timeout=60)
        self.assertEqual((status, err), (0, b""))
        wait_until(lambda: not any(running(pid) for pid in self.pids()), seconds=10)

    def test_a_signal_ends_the_run_cancels_its_tasks_and_leaves_nothing_behind(self):
        hanging = self.stand_in(b"echo $$ > \"${t%/*}/pid.$$\"; exec sleep 300")
        write(self.path("all.wrd"), b"old words")
        os.mkdir(self.path("DIR"))
        cases = [
            (signal.SIGTERM, ["--words", "all.wrd"], b"Terminated: all.wrd not written"),
            (signal.SIGHUP, ["--words", "all.wrd"], b"Hangup: all.wrd not written"),
            (signal.SIGINT, ["--words", "all.wrd"], b"Interrupt: all.wrd not written"),
            (signal.SIGTERM, ["--parts", "DIR"], b"Terminated: DIR incomplete: no _SUCCESS"),
        ]
        before = tree(self.directory)
        for number, arguments, report in cases:
            with self.subTest(signal=number, arguments=arguments):
                for pid_file in os.listdir(self.scratch):
                    if pid_file.startswith("pid."):
                        os.unlink(os.path.join(self.scratch, pid_file))
                client = start_quorvel_dask("--scheduler", SCHEDULER.address,
                                            "--quorvel", hanging, "--blocksize", str(BLOCKSIZE),
                                            *arguments, "crlf.txt", "high.txt",
                                            cwd=self.directory)
                try:
                    wait_until(lambda: len(self.pids()) == 2)
                    client.send_signal(number)
                    _, err = client.communicate(timeout=60)
                finally:
                    client.kill()
                    client.wait()
                self.assertEqual((client.returncode, err), (128 + number,
                                                            PROGRAM + b": " + report + b"\n"))
                self.assertEqual(tree(self.directory), before)
                wait_until(lambda: not any(running(pid) for pid in self.pids()), seconds=10)

    def test_failed_partitions_are_retried_and_every_one_reported(self):
        # Two partitions fail on every try; in parts mode the others are committed, complete.
        bad = (numbered_words(50, [b" ", b"\n"]) + b"FAIL\n" + numbered_words(100, [b"\n"]) +
               b"FAIL\n" + numbered_words(50, [b"\n"]))
        write(self.path("bad.txt"), bad)
        names = ["crlf.txt", "bad.txt", "nul.txt"]
        status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), "--parts", "good",
                                              *names), cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        good = tree(self.path("good"))
        failing = self.stand_in(b"if grep -q FAIL \"$t\"; then printf short; echo $$ >> "
                                b"\"${t%/*}/tries\"; echo 'quorvel:: No space left on device' "
                                b">&2; exit 1; fi")
        for mode, out in [("--parts", "DIR"), ("--words", "all.wrd")]:
            with self.subTest(mode=mode):
                status, err = quorvel_dask("--scheduler", SCHEDULER.address,
                                           "--quorvel", failing, "--blocksize", str(BLOCKSIZE),
                                           mode, out, *names, cwd=self.directory)
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 3, err)
                for line in lines[:2]:
                    self.assertRegex(line, rb"^quorvel-dask: part-\d{5}\.wrd \(bad\.txt, bytes "
                                           rb"\d+ to \d+\): quorvel:: No space left on device$")
                self.assertEqual(len(read(os.path.join(self.scratch, "tries")).split()), 8)
                os.unlink(os.path.join(self.scratch, "tries"))
                if mode == "--parts":
                    parts = tree(self.path("DIR"))
                    self.assertEqual(len(parts), len(good) - 1 - 2)
                    for name, data in parts.items():
                        self.assertEqual(data, good[name], name)
                else:
                    self.assertFalse(os.path.exists(self.path("all.wrd")))
                    self.assertEqual(len(os.listdir(self.directory)), len(INPUTS) + 3)

    def test_a_task_that_fails_once_is_tried_again(self):
        # Every partition fails on its first try, as on a transient EIO.
        flaky = self.stand_in(b"k=$(cksum < \"$t\" | cut -d' ' -f1); if mkdir \"${t%/*}/$k\" "
                              b"2>/dev/null; then echo 'quorvel:: Input/output error' >&2; "
                              b"exit 1; fi")
        names = ["crlf.txt", "high.txt"]
        status, err = quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel", flaky,
                                   "--blocksize", str(BLOCKSIZE), "--words", "all.wrd", *names,
                                   cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(read(self.path("all.wrd")), self.expected(names))

    def test_a_slow_partition_holds_only_its_own_worker_in_parts_mode(self):
        # The first partition waits until every other one is committed.
        write(self.path("slow.txt"), b"SLOW\n")
        names = ["slow.txt", "crlf.txt", "high.txt"]
        status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), "--parts", "good",
                                              *names), cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        others = len(os.listdir(self.path("good"))) - 2
        self.assertGreater(others, 20)
        parts = os.fsencode(self.path("DIR"))
        waiting = self.stand_in(b"if grep -q SLOW \"$t\"; then i=0; while [ $(ls '" + parts +
                                b"' | grep -c '^part-') -lt %d ]; do i=$((i+1)); " % others +
                                b"if [ $i -gt 200 ]; then echo 'quorvel:: waited' >&2; exit 1; "
                                b"fi; sleep 0.1; done; fi")
        status, err = quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel", waiting,
                                   "--blocksize", str(BLOCKSIZE), "--parts", "DIR", *names,
                                   cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(tree(self.path("DIR")), tree(self.path("good")))



def hanging_pids(scratch):
    return [int(name[4:]) for name in os.listdir(scratch) if name.startswith("pid.")]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class RealCluster(unittest.TestCase):
    """What a real cluster does: outputs that are no files, workers and schedulers that die,
    inputs that change during a run, clients killed, workers that see other files, corpora
    without line feeds."""

    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-dask-")
        self.addCleanup(shutil.rmtree, self.root)
        self.directory = os.path.join(self.root, "work")
        self.scratch = os.path.join(self.root, "scratch")
        os.mkdir(self.directory)
        os.mkdir(self.scratch)
        for name, data in INPUTS:
            write(self.path(name), data)
        self.addCleanup(lambda: kill_all(hanging_pids(self.scratch)))

    def path(self, name):
        return os.path.join(self.directory, name)

    def stand_in(self, body):
        return stand_in(os.path.join(self.scratch, "stand-in"), self.scratch, body)

    def expected(self, names):
        status, out, err = quorvel(stdin=b"\n".join(read(self.path(name)) for name in names))
        self.assertEqual((status, err), (0, b""))
        return out

    def hanging(self):
        return self.stand_in(b"echo $$ > \"${t%/*}/pid.$$\"; exec sleep 300")

    def test_an_output_that_is_no_regular_file_is_refused_before_anything_runs(self):
        os.mkfifo(self.path("fifo.wrd"))
        os.symlink("fifo.wrd", self.path("link.wrd"))
        os.mkdir(self.path("dir.wrd"))
        cases = [("fifo.wrd", b"fifo.wrd: not a regular file, which --words never replaces"),
                 ("link.wrd", b"link.wrd: not a regular file, which --words never replaces"),
                 ("dir.wrd", b"dir.wrd: Is a directory"),
                 ("null.wrd", b"null.wrd: not a regular file, which --words never replaces")]
        for out, report in cases:
            with self.subTest(out=out):
                if out == "null.wrd":
                    # A copy of /dev/null, never the device itself.
                    try:
                        os.mknod(self.path(out), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                    except OSError as error:
                        self.skipTest(f"no character device can be made here: {error}")
                before = tree(self.directory)
                status, err = quorvel_dask(*scheduler("--words", out, "crlf.txt", "nul.txt"),
                                           cwd=self.directory, timeout=60)
                self.assertEqual((status, err), (1, report + b"\n" + PROGRAM + b": " +
                                                 out.encode() + b" not written\n"))
                self.assertEqual(tree(self.directory), before)

    def test_a_dead_scheduler_address_fails_at_once(self):
        # Nothing listens on port 1 of 127.0.0.1; Dask alone would try for 30 s.
        status, err = quorvel_dask("--scheduler", "tcp://127.0.0.1:1", "--quorvel", BINARY,
                                   "--words", "all.wrd", "crlf.txt", cwd=self.directory,
                                   timeout=20)
        self.assertEqual((status, err), (1, b"tcp://127.0.0.1:1: Connection refused\n"
                                            b"quorvel-dask: all.wrd not written\n"))

    def test_a_worker_killed_mid_run_is_no_failure(self):
        # The first try of a partition holding KILL kills its worker process (the nanny
        # starts a new one) after writing a little into the attempt's file; Dask runs the
        # partition again elsewhere.
        write(self.path("kill.txt"), numbered_words(100, [b" ", b"\n"]) + b"KILL " +
              numbered_words(100, [b"\t"]))
        names = ["crlf.txt", "kill.txt", "nul.txt"]
        status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), "--parts", "good",
                                              *names), cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        killing = self.stand_in(b"if grep -q KILL \"$t\" && mkdir \"${t%/*}/killed\" "
                                b"2>/dev/null; then printf partial; kill -9 $PPID; exit 1; fi")
        # Parts mode (words mode already survived such a death: its parts directory goes
        # whole); each kill costs a new worker process, so one per mode.
        status, err = quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel", killing,
                                   "--blocksize", str(BLOCKSIZE), "--parts", "DIR", *names,
                                   cwd=self.directory)
        self.assertTrue(os.path.isdir(os.path.join(self.scratch, "killed")))
        os.rmdir(os.path.join(self.scratch, "killed"))
        SCHEDULER.wait_for_workers()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(tree(self.path("DIR")), tree(self.path("good")))
        self.assertEqual(sorted(os.listdir(self.directory)),
                         sorted([name for name, _ in INPUTS] + ["kill.txt", "good", "DIR"]))
        # File mode: the first run of a batch holding kill.txt kills its worker.
        killing = os.path.join(self.scratch, "killing")
        write(killing, b"#!/bin/sh\ncase \"$*\" in *kill.txt*) if mkdir '" +
                       os.fsencode(self.scratch) + b"/killed' 2>/dev/null; then "
                       b"kill -9 $PPID; exit 1; fi;; esac\n"
                       b"exec '" + os.fsencode(BINARY) + b"' \"$@\"\n")
        os.chmod(killing, 0o755)
        status, err = quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel", killing,
                                   "--batch", "1", *names, cwd=self.directory)
        self.assertTrue(os.path.isdir(os.path.join(self.scratch, "killed")))
        SCHEDULER.wait_for_workers()
        self.assertEqual((status, err), (0, b""))
        for name in names:
            self.assertEqual(read(self.path(name[:-4] + ".wrd")), self.expected([name]))

    def test_the_scheduler_killed_mid_run_ends_the_run(self):
        cluster = Cluster(workers=[("worker1", [])])
        self.addCleanup(cluster.stop)
        write(self.path("all.wrd"), b"old words")
        before = tree(self.directory)
        client = start_quorvel_dask("--scheduler", cluster.address, "--quorvel", self.hanging(),
                                    "--blocksize", str(BLOCKSIZE), "--words", "all.wrd",
                                    "crlf.txt", "high.txt", cwd=self.directory)
        try:
            wait_until(lambda: len(hanging_pids(self.scratch)) == 1)
            cluster.processes[0].kill()
            _, err = client.communicate(timeout=60)
        finally:
            client.kill()
            client.wait()
        self.assertEqual((client.returncode, err),
                         (1, b"quorvel-dask: " + cluster.address.encode() +
                          b": lost the scheduler\nquorvel-dask: all.wrd not written\n"))
        self.assertEqual(tree(self.directory), before)
        # The worker closes without its scheduler, and the task's quorvel goes with it.
        wait_until(lambda: not any(running(pid) for pid in hanging_pids(self.scratch)),
                   seconds=30)

    def test_an_input_replaced_during_the_run_is_reported(self):
        # The first partition that holds SWAP puts another file in in.txt's place, as
        # `mv new.txt in.txt` does; the partitions after it read the new file.
        write(self.path("in.txt"), b"SWAP " + numbered_words(1000, [b" ", b"\n"]))
        write(self.path("new.txt"), numbered_words(1000, [b"\t"]))
        swapping = self.stand_in(b"if grep -q SWAP \"$t\" && mkdir \"${t%/*}/swapped\" "
                                 b"2>/dev/null; then mv '" + os.fsencode(self.path("new.txt")) +
                                 b"' '" + os.fsencode(self.path("in.txt")) + b"'; fi")
        for mode, out, closing in [("--words", "all.wrd", b"all.wrd not written"),
                                   ("--parts", "DIR", b"DIR incomplete: no _SUCCESS")]:
            with self.subTest(mode=mode):
                status, err = quorvel_dask("--scheduler", SCHEDULER.address,
                                           "--quorvel", swapping, "--blocksize",
                                           str(BLOCKSIZE), mode, out, "crlf.txt", "in.txt",
                                           cwd=self.directory)
                self.assertEqual((status, err), (1, b"in.txt: changed during the run\n" +
                                                 PROGRAM + b": " + closing + b"\n"))
                self.assertFalse(os.path.exists(self.path("all.wrd")))
                if mode == "--parts":
                    self.assertNotIn("_SUCCESS", os.listdir(self.path("DIR")))
                os.rmdir(os.path.join(self.scratch, "swapped"))
                write(self.path("new.txt"), read(self.path("in.txt")))
                write(self.path("in.txt"), b"SWAP " + numbered_words(1000, [b" ", b"\n"]))

    def test_what_a_killed_client_leaves_the_next_run_removes(self):
        # A file named as a run's is left alone while a run holds its lock.
        held = self.path(".all.wrd.quorvel-dask-held")
        write(held, b"")
        lock = os.open(held, os.O_RDONLY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        names = ["crlf.txt", "high.txt"]
        for mode, out in [("--words", "all.wrd"), ("--parts", "DIR")]:
            with self.subTest(mode=mode):
                for pid in hanging_pids(self.scratch):
                    os.unlink(os.path.join(self.scratch, f"pid.{pid}"))
                client = start_quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel",
                                            self.hanging(), "--blocksize", str(BLOCKSIZE),
                                            mode, out, *names, cwd=self.directory)
                try:
                    wait_until(lambda: len(hanging_pids(self.scratch)) == 2)
                finally:
                    client.kill()
                    client.communicate()
                left = set(os.listdir(self.directory)) - {name for name, _ in INPUTS}
                if mode == "--words":
                    self.assertEqual(len(left), 3, left)
                    self.assertTrue(all(name.startswith(".all.wrd.quorvel-dask-")
                                        for name in left), left)
                else:
                    self.assertIn("_temporary", os.listdir(self.path("DIR")))
                status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), mode, out,
                                                      *names), cwd=self.directory)
                self.assertEqual((status, err), (0, b""))
                left = set(os.listdir(self.directory)) - {name for name, _ in INPUTS}
                self.assertEqual(left, {".all.wrd.quorvel-dask-held", "all.wrd"} |
                                 ({"DIR"} if mode == "--parts" else set()))
                if mode == "--parts":
                    self.assertEqual(sorted(os.listdir(self.path("DIR")))[:2],
                                     ["_SUCCESS", "part-00000.wrd"])
                    self.assertNotIn("_temporary", os.listdir(self.path("DIR")))

    def test_a_signal_once_the_output_is_complete_says_so(self):
        # The signal comes as soon as OUT has been replaced, while the client still closes.
        write(self.path("all.wrd"), b"old words")
        old = os.stat(self.path("all.wrd")).st_ino
        client = start_quorvel_dask(*scheduler("--words", "all.wrd", "crlf.txt", "high.txt"),
                                    cwd=self.directory)
        try:
            deadline = time.monotonic() + 120
            while os.stat(self.path("all.wrd")).st_ino == old and time.monotonic() < deadline:
                time.sleep(0.001)
            client.send_signal(signal.SIGTERM)
            _, err = client.communicate(timeout=60)
        finally:
            client.kill()
            client.wait()
        # Whatever the moment, no line says OUT was not written: the line says it was, or the
        # run had ended (status 0), or the signal came as Python itself was ending, when the
        # handlers are gone (killed by it, no line).
        self.assertIn((client.returncode, err),
                      [(128 + signal.SIGTERM, PROGRAM + b": Terminated: all.wrd written\n"),
                       (0, b""), (-signal.SIGTERM, b"")])
        self.assertEqual(read(self.path("all.wrd")), self.expected(["crlf.txt", "high.txt"]))

    def test_a_failed_batch_goes_on_after_the_file_quorvel_names(self):
        # Every quorvel run notes how many files it was given.
        counting = os.path.join(self.scratch, "counting")
        write(counting, b"#!/bin/sh\necho $# >> '" + os.fsencode(self.scratch) + b"/runs'\n"
                        b"exec '" + os.fsencode(BINARY) + b"' \"$@\"\n")
        os.chmod(counting, 0o755)
        names = [f"f{index:02d}.txt" for index in range(20)]
        for name in names:
            write(self.path(name), name.encode() + b" words")
        os.unlink(self.path("f05.txt"))
        os.mkdir(self.path("f12.wrd"))
        status, err = quorvel_dask("--scheduler", SCHEDULER.address, "--quorvel", counting,
                                   "--batch", "20", *names, cwd=self.directory)
        self.assertEqual((status, err), (1, b"f05.txt: No such file or directory\n"
                                            b"f12.txt: Permission denied\n"))
        # One run over all, one from f06.txt on, one from f13.txt on.
        self.assertEqual(read(os.path.join(self.scratch, "runs")).split(), [b"20", b"14", b"7"])
        for name in names:
            if name not in ("f05.txt", "f12.txt"):
                self.assertEqual(read(self.path(name[:-4] + ".wrd")),
                                 name.encode() + b"\nwords")

    def test_a_corpus_without_line_feeds_is_cut_at_its_separators(self):
        # No LF at all; a word longer than several partitions in the middle.
        data = (numbered_words(600, [b" ", b"\t", b"\0", b"\r", b"  "]) + b" " + b"y" * 500 +
                b"\t" + numbered_words(600, [b"\r", b" "]))
        write(self.path("nolf.txt"), data)
        names = ["nolf.txt", "one word.txt"]
        status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), "--parts", "DIR",
                                              *names), cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        parts = [read(os.path.join(self.path("DIR"), name))
                 for name in sorted(os.listdir(self.path("DIR"))) if name.startswith("part-")]
        self.assertGreater(len([part for part in parts if part]), len(data) // BLOCKSIZE // 2)
        self.assertEqual(b"\n".join(part for part in parts if part), self.expected(names))
        status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), "--words",
                                              "all.wrd", *names), cwd=self.directory)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(read(self.path("all.wrd")), self.expected(names))

    def test_a_worker_that_cannot_see_the_files_is_named_before_anything_runs(self):
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t",
                                "tmpfs", "tmpfs", self.scratch], capture_output=True,
                               check=False)
        if probe.returncode != 0:
            self.skipTest("no mount namespace with a tmpfs of its own: " +
                          probe.stderr.decode(errors="replace").strip())
        # The second worker has a tmpfs of its own over the directory of the files.
        blind = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 'mount -t tmpfs tmpfs "$0" && exec "$@"', self.root]
        cluster = Cluster(workers=[("worker1", []), ("blind", blind)])
        self.addCleanup(cluster.stop)
        before = tree(self.directory)
        unseen = os.fsencode(self.directory) + b": No such file or directory"
        cases = [
            # arguments, what each worker that is named says
            (["--quorvel", BINARY, "--words", "all.wrd", "crlf.txt"], [unseen]),
            (["--quorvel", BINARY, "crlf.txt"], [unseen]),
            # Both workers lack it; the blind one first misses the directory.
            (["--quorvel", "/nonexistent/quorvel", "crlf.txt"],
             sorted([unseen, b"/nonexistent/quorvel: No such file or directory"])),
        ]
        for arguments, texts in cases:
            with self.subTest(arguments=arguments):
                status, err = quorvel_dask("--scheduler", cluster.address, *arguments,
                                           cwd=self.directory)
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                workers = [line for line in lines if line.startswith(b"quorvel-dask: worker ")]
                found = []
                for line in workers:
                    match = re.fullmatch(rb"quorvel-dask: worker tcp://127\.0\.0\.1:\d+: (.*) "
                                         rb"\(every worker needs quorvel and the files under "
                                         rb"the same paths as here\)", line)
                    self.assertTrue(match, line)
                    found.append(match.group(1))
                self.assertEqual(sorted(found), texts, err)
                self.assertEqual(len(lines), len(texts) + ("--words" in arguments), err)
                self.assertEqual(tree(self.directory), before)

    def test_the_recipe_in_examples_runs_with_a_local_cluster(self):
        recipe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                              "examples", "dask_corpus.py")
        done = subprocess.run([sys.executable, recipe, "--local", "1", "--quorvel", BINARY,
                               "--words", "all.wrd", "crlf.txt"], cwd=self.directory,
                              capture_output=True, timeout=120, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read(self.path("all.wrd")), self.expected(["crlf.txt"]))



class Cuts(unittest.TestCase):
    """The client's cuts (plan.plan_partitions), without a cluster: each lies just after a
    separator, the pieces cover every byte once, and an LF put at every cut gives the bytes of
    one run, whatever the text (no LF, words longer than a partition)."""

    def test_cuts_lie_after_separators_and_keep_the_bytes(self):
        if PACKAGE is None:
            self.skipTest("the installed command is tested: its modules are not imported here")
        sys.path.insert(0, PACKAGE)
        from quorvel_dask import plan  # pylint: disable=import-outside-toplevel
        directory = tempfile.mkdtemp(prefix="quorvel-dask-cuts-")
        self.addCleanup(shutil.rmtree, directory)
        generator = random.Random(39)
        texts = {
            "no LF": numbered_words(250, [b" ", b"\t", b"\0", b"\r", b" \r "]),
            "one long word": b"a" * 5000 + b" b",
            "long words": b" ".join(b"w" * generator.randint(1, 400) for _ in range(60)),
            "random": bytes(generator.choice(b"ab \t\r\n\0\x0b") for _ in range(1500)),
            "separators only": b" \t\r\n\0" * 300,
        }
        for label, data in texts.items():
            path = os.path.join(directory, "in.txt")
            write(path, data)
            for blocksize in [13, 97, 100000]:
                with self.subTest(text=label, blocksize=blocksize):
                    inputs = plan.check_inputs([path], lambda failure: None)
                    partitions = plan.plan_partitions(inputs, blocksize)
                    pieces = [piece for partition in partitions for piece in partition.pieces]
                    self.assertEqual([piece.start for piece in pieces],
                                     [0] + [piece.end for piece in pieces[:-1]])
                    self.assertEqual(pieces[-1].end, len(data))
                    for piece in pieces[:-1]:
                        self.assertIn(data[piece.end - 1], b" \t\r\n\0")
                    self.assertTrue(all(piece.end > piece.start for piece in pieces))
                    # An LF put at every cut changes no word: no cut lies inside one.
                    joined = b"\n".join(data[piece.start:piece.end] for piece in pieces)
                    self.assertEqual(quorvel(stdin=joined)[1], quorvel(stdin=data)[1])

class Names(unittest.TestCase):
    """A name that exists is taken as it is, though it holds wildcards; one that does not is a
    pattern."""

    def test_help_names_the_modes_success_and_the_join(self):
        done = subprocess.run([*COMMAND, "--help"], env=environment(), capture_output=True,
                              timeout=60, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        for text in [b"file mode", b"words mode", b"parts mode", b"_temporary", b"_SUCCESS"]:
            self.assertIn(text, done.stdout)
        self.assertIn(join_command().replace("parts/", "DIR/").encode(), done.stdout)

    def test_existing_names_with_wildcards_are_taken_as_given(self):
        directory = tempfile.mkdtemp(prefix="dask-corpus-")
        self.addCleanup(shutil.rmtree, directory)
        write(os.path.join(directory, "a[1].txt"), b"bracket words")
        write(os.path.join(directory, "a1.txt"), b"one ONE")
        write(os.path.join(directory, "b1.txt"), b"bee")
        names = ["a[1].txt", "a1.txt", "b[1].txt"]
        status, err = quorvel_dask(*scheduler("--words", "all.wrd", *names), cwd=directory)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(read(os.path.join(directory, "all.wrd")), b"bracket\nwords\none\nONE\nbee")
        status, err = quorvel_dask(*scheduler(*names), cwd=directory)
        self.assertEqual((status, err), (0, b""))
        for name, words in [("a[1].wrd", b"bracket\nwords"), ("a1.wrd", b"one\nONE"),
                            ("b1.wrd", b"bee")]:
            self.assertEqual(read(os.path.join(directory, name)), words)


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
        ("other.txt", b"other"),
        ("notes.doc", b"from doc"),
        ("g1.dat", b"g one"),
        ("g2.dat", b"g two"),
        ("line\nbreak.txt", b"escaped name"),
    ]
    # Runs of 3 files: quorvel stops at the missing and blocked files inside a run, and the run
    # goes on after them; a report names a file with a line break, escaped. notes.txt and
    # ./notes.doc, with other.txt between them, are one run so that ./notes.doc wins.
    ARGUMENTS = ["a.txt", "missing.txt", "b c.txt", "blocked.txt", "empty.txt", "folder.txt",
                 "sub/deep.txt", "new\nmissing.txt", "sub/missing.txt", "line\nbreak.txt",
                 "notes.txt", "other.txt", "./notes.doc", "g*.dat"]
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
        status, err = quorvel_dask(*scheduler("--batch", "3", *self.ARGUMENTS), cwd=on_dask)

        # quorvel run once per file, in order, in a copy: the same files and reports.
        one_by_one = self.make_files()
        reports = b""
        for name in self.EXPANDED:
            _, _, single_err = quorvel(name, cwd=one_by_one)
            reports += single_err
        self.assertEqual((status, err), (1, reports))
        self.assertEqual(tree(on_dask), tree(one_by_one))
        self.assertEqual(err.count(b"\n"), 5, err)
        for name in [b"missing.txt", b"blocked.txt", b"folder.txt", b"new\\nmissing.txt",
                     b"sub/missing.txt"]:
            self.assertIn(b"\n" + name + b": ", b"\n" + err)
        self.assertEqual(read(os.path.join(on_dask, "notes.wrd")), b"from\ndoc")
        self.assertEqual(read(os.path.join(on_dask, "line\nbreak.wrd")), b"escaped\nname")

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
        status, err = quorvel_dask("--local", "2", "--quorvel", BINARY, *names, cwd=directory)
        self.assertEqual((status, err), (0, b""))
        for name in names:
            source = os.path.join(directory, name)
            self.assertEqual(read(source[:-len(".txt")] + ".wrd"), quorvel(stdin=read(source))[1])


# A crash right after a run: an ext4 image loop-mounted without the rename heuristic
# (noauto_da_alloc), stopped with its log flushed and no data (EXT4_IOC_SHUTDOWN, LOGFLUSH),
# then mounted again.
EXT4_IOC_SHUTDOWN, LOGFLUSH = 0x8004587D, 1


class Crash(unittest.TestCase):
    """After a crash right after a run, DIR/_SUCCESS stands only beside whole parts, and OUT is
    the old one or the new one, whole."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("losetup"):
            self.skipTest("a loop-mounted image needs root and losetup")
        self.directory = tempfile.mkdtemp(prefix="dask-crash-")
        self.addCleanup(shutil.rmtree, self.directory)
        image = os.path.join(self.directory, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        made = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest(f"no loop device can be made: {made.stderr.strip()}")
        self.device = made.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "--detach", self.device])
        self.mount_point = os.path.join(self.directory, "mnt")
        os.mkdir(self.mount_point)
        self.mount()

    def mount(self):
        subprocess.run(["mount", "-o", "noauto_da_alloc", self.device, self.mount_point], check=True)
        self.addCleanup(subprocess.run, ["umount", self.mount_point], capture_output=True)

    def crash(self):
        import fcntl
        import struct
        descriptor = os.open(self.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(descriptor, EXT4_IOC_SHUTDOWN, struct.pack("I", LOGFLUSH))
        finally:
            os.close(descriptor)
        subprocess.run(["umount", self.mount_point], check=True)
        self.mount()

    def test_a_crash_leaves_success_beside_whole_parts_and_a_whole_output(self):
        names = [name for name, _ in INPUTS]
        for name, data in INPUTS:
            write(os.path.join(self.mount_point, name), data)
        write(os.path.join(self.mount_point, "all.wrd"), b"old words")
        os.sync()
        for mode, out in [("--parts", "parts"), ("--words", "all.wrd")]:
            status, err = quorvel_dask(*scheduler("--blocksize", str(BLOCKSIZE), mode, out, *names),
                                       cwd=self.mount_point)
            self.assertEqual((status, err), (0, b""))
        parts = tree(os.path.join(self.mount_point, "parts"))
        words = read(os.path.join(self.mount_point, "all.wrd"))
        self.crash()
        after = tree(os.path.join(self.mount_point, "parts"))
        if "_SUCCESS" in after:
            self.assertEqual(after, parts)
        self.assertIn(read(os.path.join(self.mount_point, "all.wrd")), (b"old words", words))


def main():
    global BINARY, COMMAND, ENVIRONMENT, PACKAGE
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    command = parser.add_mutually_exclusive_group(required=True)
    command.add_argument("--package")
    command.add_argument("--command")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    if args.command:
        COMMAND, ENVIRONMENT = [args.command], {}
    else:
        COMMAND = [sys.executable, "-m", "quorvel_dask"]
        ENVIRONMENT = {"PYTHONPATH": os.path.abspath(args.package)}
        PACKAGE = os.path.abspath(args.package)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""End-to-end fault tests: the rows of docs/reliability.md that test_e2e.py and
test_replacement.py do not cover.

Each test runs the built quorvel under a fault and checks the exit status, the report on
standard error and the bytes left in the output and the input.

Usage: test_faults.py --binary PATH [--target linux] [--runner "PROGRAM ARGS"] [unittest arguments]
These faults are made with Unix means (process limits, devices, other users); under an emulator
the checks that would measure or limit the emulator instead of quorvel say so and are skipped.
The cases that need no Unix means (every pair of byte values, huge inputs) are in test_e2e.py,
which runs on every target.
"""
import contextlib
import errno
import os
import resource
import shutil
import subprocess
import time

import harness
from harness import TempDirTest, limit_file_size, read, run, skip_unless, text_block, words_of, write


NOT_UNDER_EMULATION = "the descriptor limit would apply to the emulator, which needs descriptors of its own"


def limit_open_files(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


def failing_close_mount(test):
    """Mounts the FUSE file system whose close fails after a write
    (tests/support/failing_close_fs.cpp) in the test's directory and returns its mount point;
    the test's clean-up unmounts it. Skips the test, with one line saying why, where this
    machine cannot."""
    program = os.environ.get("QUORVEL_FAILING_CLOSE_FS")
    skip_unless(program, "QUORVEL_FAILING_CLOSE_FS does not name the FUSE file system (ctest "
                         "sets it where libfuse3 is installed and the build is for this machine)")
    skip_unless(os.path.exists("/dev/fuse") and shutil.which("fusermount3"),
                "no /dev/fuse or fusermount3: FUSE is not available here")
    mount_point = test.path("fuse")
    os.mkdir(mount_point)
    server = subprocess.Popen([program, mount_point], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)

    def unmount():
        subprocess.run(["fusermount3", "-u", mount_point], capture_output=True)
        server.wait(timeout=30)
        server.stderr.close()
    test.addCleanup(unmount)
    for _ in range(200):
        if os.path.ismount(mount_point):
            return mount_point
        if server.poll() is not None:
            break
        time.sleep(0.05)
    skip_unless(False, "the FUSE file system did not mount: " + server.stderr.read().decode().strip())


class FailingClose(TempDirTest):
    """A write that fails only when the file is closed, on standard output and in file mode."""

    def test_failure_when_standard_output_is_closed(self):
        # A file system that reports a failed write only when the file is closed (NFS, FUSE,
        # quotas), made by the fault library: closing descriptor 1 fails with ENOSPC.
        env = harness.with_faults(QUORVEL_FAULT_CLOSE_OUTPUT=str(errno.ENOSPC))
        with open(self.path("out"), "wb") as out:
            status, _, err = run(stdin=b"a b", stdout_file=out, env=env)
        self.assertEqual((status, err), (1, b"quorvel:: No space left on device\n"))
        self.assertEqual(read(self.path("out")), b"a\nb")

    def test_failure_at_close_on_a_fuse_file_system(self):
        # The same fault made by a real file system: every write to x.out succeeds, closing it
        # fails with ENOSPC. In file mode the output's close was always checked.
        mount_point = failing_close_mount(self)
        out = os.open(os.path.join(mount_point, "x.out"), os.O_WRONLY | os.O_CREAT)
        try:
            status, _, err = run(stdin=b"a b", stdout_file=out)
        finally:
            with contextlib.suppress(OSError):  # this close fails too: x.out was written to
                os.close(out)
        self.assertEqual((status, err), (1, b"quorvel:: No space left on device\n"))
        # In file mode the new file's close fails: it is removed, and the old output stays.
        write(os.path.join(mount_point, "a.txt"), b"c  d")
        self.assertEqual(run(["a.txt"], cwd=mount_point), (1, b"", b"a.txt: No space left on device\n"))
        self.assertEqual(read(os.path.join(mount_point, "x.out")), b"a\nb")
        self.assertEqual(sorted(os.listdir(mount_point)), ["a.txt", "x.out"])


class FileFaults(TempDirTest):
    def test_too_many_open_files(self):
        skip_unless(not harness.TARGET.emulated, NOT_UNDER_EMULATION)
        # With room for one descriptor beyond the standard three, the input opens and its
        # output cannot: the run ends there and no output file is created.
        write(self.path("a.txt"), b"a b")
        write(self.path("b.txt"), b"c d")
        self.assertEqual(self.run_here(["a.txt", "b.txt"], preexec=limit_open_files(4)),
                         (1, b"", b"a.txt: Too many open files\n"))
        self.assertEqual(self.files(), {"a.txt": b"a b", "b.txt": b"c d"})

    def test_descriptors_are_released_after_each_file(self):
        skip_unless(not harness.TARGET.emulated, NOT_UNDER_EMULATION)
        # Room for exactly one input and one output at a time (the new file and its directory,
        # held to replace the old output at the end): forty files in a row convert only if
        # each file's descriptors are closed before the next file is opened.
        names = [f"f{i:02}.txt" for i in range(40)]
        for i, name in enumerate(names):
            write(self.path(name), b"word %d\n" % i)
        self.assertEqual(self.run_here(names, preexec=limit_open_files(6)), (0, b"", b""))
        for i, name in enumerate(names):
            self.assertEqual(read(self.path(name[:-4] + ".wrd")), b"word\n%d" % i)

    def test_input_that_cannot_be_opened_for_reading(self):
        # Root reads anything, so as root the program runs as nobody for this case.
        os.chmod(self.dir, 0o755)
        write(self.path("secret.txt"), b"hidden words")
        os.chmod(self.path("secret.txt"), 0o200)
        write(self.path("later.txt"), b"x y")
        self.assertEqual(self.run_here(["secret.txt", "later.txt"], preexec=harness.as_other_user()),
                         (1, b"", b"secret.txt: Permission denied\n"))
        os.chmod(self.path("secret.txt"), 0o600)
        self.assertEqual(self.files(), {"secret.txt": b"hidden words", "later.txt": b"x y"})

    def test_input_whose_read_fails(self):
        # /proc/self/mem opens, but reading it at offset 0 (never mapped) fails with EIO: the
        # file's conversion fails and is reported, and the run goes on with the next file.
        os.symlink("/proc/self/mem", self.path("memory.txt"))
        write(self.path("later.txt"), b"x y")
        self.assertEqual(self.run_here(["memory.txt", "later.txt"]),
                         (1, b"", b"memory.txt: Input/output error\n"))
        self.assertEqual(self.files(), {"later.txt": b"x y", "later.wrd": b"x\ny"})

    def test_new_file_that_cannot_be_locked(self):
        # The fault library makes the new file under a name, as on FUSE, and makes locking it
        # fail (ENOLCK, as on NFS without its lock service): the file is reported and nothing
        # is left behind under its temporary name.
        write(self.path("a.txt"), b"a b")
        env = harness.with_faults(QUORVEL_FAULT_LOCK_NEW_FILE=str(errno.ENOLCK))
        status, out, err = self.run_here(["a.txt"], env=env)
        self.assertEqual((status, out, err), (1, b"", b"a.txt: No locks available\n"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt"])

    def test_output_that_is_a_fifo_without_a_reader(self):
        # Opening a FIFO for writing waits for a reader; nobody will come, so the run must end
        # with a report instead of hanging.
        write(self.path("p.txt"), b"a b")
        os.mkfifo(self.path("p.wrd"))
        write(self.path("later.txt"), b"x")
        self.assertEqual(self.run_here(["p.txt", "later.txt"]),
                         (1, b"", b"p.txt: No such device or address\n"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["later.txt", "p.txt", "p.wrd"])
        self.assertEqual(read(self.path("p.txt")), b"a b")


def in_child(*steps):
    """One preexec function doing each step given (None: nothing) in order."""
    def apply():
        for step in steps:
            if step is not None:
                step()
    return apply


def on_one_cpu():
    """A preexec function that keeps quorvel to one CPU, as `taskset -c 0` does."""
    first = min(os.sched_getaffinity(0))
    return lambda: os.sched_setaffinity(0, {first})


def in_one_cpu_cgroup(test):
    """A preexec function that puts quorvel into a cgroup of its own whose CPU quota is one CPU's
    time (cgroup v2's cpu.max, or v1's cpu controller), removed by the test's clean-up. Skips the
    test, with one line saying why, where no such cgroup can be made."""
    name = "quorvel-one-cpu-" + os.urandom(4).hex()
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        directory, files = "/sys/fs/cgroup/" + name, {"cpu.max": "100000 100000"}
    else:
        directory, files = "/sys/fs/cgroup/cpu/" + name, {"cpu.cfs_period_us": "100000",
                                                          "cpu.cfs_quota_us": "100000"}
    try:
        os.mkdir(directory)
    except OSError as error:
        skip_unless(False, f"no cgroup can be made here ({directory}: {error.strerror})")
    test.addCleanup(os.rmdir, directory)
    try:
        for file, value in files.items():
            with open(os.path.join(directory, file), "w") as f:
                f.write(value)
    except OSError as error:
        skip_unless(False, f"the cgroup's CPU quota cannot be set ({error.strerror})")

    def enter():
        with open(os.path.join(directory, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    return enter


class ReadAhead(TempDirTest):
    """A regular file of more than a chunk is read ahead on a second thread where the process
    may use more than one CPU; everywhere else the conversion stays on one thread. The faults of
    the table, made in the middle of such a file, on both ways."""

    SIZE = 1 << 20
    # Each case runs on all the CPUs the tests have, and kept to one.
    WAYS = {"all CPUs": None, "one CPU": on_one_cpu()}

    def setUp(self):
        super().setUp()
        skip_unless(harness.TARGET.posix and not harness.TARGET.emulated,
                    "the CPUs, limits and faults are the Linux process's own")
        self.given = text_block(self.SIZE, seed=42)
        write(self.path("big.txt"), self.given)

    def threads_started(self, preexec=None, stdin_file=None, args=(), through_pipe=False):
        """How many threads quorvel started for a run, as strace saw them (a sanitizer's runtime
        may start one of its own, which every run then counts alike)."""
        log = self.path("strace.log")
        # A sanitized build's LeakSanitizer cannot run under strace (ptrace).
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        with open(stdin_file or self.path("big.txt"), "rb") as source:
            given = {"input": source.read()} if through_pipe else {"stdin": source}
            proc = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=clone,clone3",
                                   *harness.command(args)], **given, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, preexec_fn=preexec, cwd=self.dir,
                                  env=dict(os.environ, ASAN_OPTIONS=options))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        with open(log) as f:
            return sum(1 for line in f if "clone" in line)

    def test_a_second_thread_only_where_it_can_pay(self):
        skip_unless(shutil.which("strace"), "strace is not installed")
        skip_unless(len(os.sched_getaffinity(0)) > 1, "the tests run on one CPU")
        write(self.path("chunk.txt"), self.given[:128 * 1024])
        write(self.path("empty.txt"), b"")
        alone = self.threads_started(stdin_file=self.path("empty.txt"))
        self.assertGreater(self.threads_started(), alone, "standard input, a file of 1 MiB")
        self.assertGreater(self.threads_started(args=["big.txt"]), alone, "file mode, 1 MiB")
        self.assertEqual(self.threads_started(preexec=on_one_cpu()), alone, "kept to one CPU")
        self.assertEqual(self.threads_started(stdin_file=self.path("chunk.txt")), alone,
                         "a file of one chunk")
        self.assertEqual(self.threads_started(through_pipe=True), alone, "1 MiB through a pipe")
        self.assertEqual(self.threads_started(preexec=in_one_cpu_cgroup(self)), alone,
                         "a cgroup's quota of one CPU")

    def test_failed_read_in_the_middle_of_a_file(self):
        # The disk fails at byte 600001: the words before it are written, then the failure
        # reported; in file mode the old output stays and the next file is converted.
        bad = 600001
        env = harness.with_faults(QUORVEL_FAULT_READ_FAILS_AT=str(bad))
        write(self.path("later.txt"), b"x y")
        for way, preexec in self.WAYS.items():
            with self.subTest(way):
                write(self.path("big.wrd"), b"old output")
                with open(self.path("big.txt"), "rb") as source:
                    self.assertEqual(run(stdin_file=source, env=env, preexec=preexec),
                                     (1, words_of(self.given[:bad]), b"quorvel:: Input/output error\n"))
                self.assertEqual(self.run_here(["big.txt", "later.txt"], env=env, preexec=preexec),
                                 (1, b"", b"big.txt: Input/output error\n"))
                self.assertEqual(read(self.path("big.wrd")), b"old output")
                self.assertEqual(read(self.path("later.wrd")), b"x\ny")

    def test_failed_writes_in_the_middle_of_a_file(self):
        expected = words_of(self.given)
        for way, preexec in self.WAYS.items():
            with self.subTest(way, fault="full disk"), open("/dev/full", "wb") as full:
                self.assertEqual(self.from_big_file(full, preexec),
                                 (1, b"quorvel:: No space left on device\n"))
            with self.subTest(way, fault="file-size limit"), open(self.path("out"), "wb") as out:
                self.assertEqual(self.from_big_file(out, in_child(preexec, limit_file_size(300000))),
                                 (1, b"quorvel:: File too large\n"))
                self.assertEqual(read(self.path("out")), expected[:300000])
            with self.subTest(way, fault="failed close"), open(self.path("out"), "wb") as out:
                env = harness.with_faults(QUORVEL_FAULT_CLOSE_OUTPUT=str(errno.ENOSPC))
                self.assertEqual(self.from_big_file(out, preexec, env),
                                 (1, b"quorvel:: No space left on device\n"))
                self.assertEqual(read(self.path("out")), expected)
            with self.subTest(way, fault="file-size limit, file mode"):
                write(self.path("big.wrd"), b"old output")
                self.assertEqual(self.run_here(["big.txt"], preexec=in_child(preexec, limit_file_size(300000))),
                                 (1, b"", b"big.txt: File too large\n"))
                self.assertEqual(read(self.path("big.wrd")), b"old output")
                self.assertEqual(sorted(os.listdir(self.dir)), ["big.txt", "big.wrd", "out"])

    def from_big_file(self, sink, preexec, env=None):
        """Runs quorvel from big.txt to `sink`; returns the status and standard error."""
        with open(self.path("big.txt"), "rb") as source:
            proc = subprocess.run(harness.command(), stdin=source, stdout=sink, stderr=subprocess.PIPE,
                                  preexec_fn=preexec, env=env)
        return proc.returncode, proc.stderr


def limit_stack(size):
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (size, size))


class SmallStack(TempDirTest):
    """A stack limit of 64 KiB, under which cat and tr still run: no buffer of the conversion
    may live on the stack, in either mode."""

    STACK = 64 * 1024

    def test_both_modes_run_with_a_64_kib_stack(self):
        given = text_block(3 << 20, seed=12)  # many reads of the program's size
        write(self.path("big.txt"), given)
        write(self.path("big.wrd"), b"old contents")
        self.assertEqual(self.run_here(["big.txt"], preexec=limit_stack(self.STACK)), (0, b"", b""))
        self.assertEqual(read(self.path("big.wrd")), words_of(given))
        self.assertEqual(run(stdin=given, preexec=limit_stack(self.STACK)), (0, words_of(given), b""))


def elf_bits(path):
    """32 or 64 for an ELF program (the width of its class), None for any other file."""
    with open(path, "rb") as f:
        head = f.read(5)
    if head[:4] != b"\x7fELF":
        return None
    return {1: 32, 2: 64}.get(head[4])


class LargeFiles(TempDirTest):
    """Files of 3 GiB, past what a 32-bit file offset holds: a 32-bit Linux program converts
    them in both modes, replaces an output of that size, and still refuses `< f >> f`. The files
    are sparse: their holes read as NUL bytes, which are separators, so they cost no disk."""

    SIZE = 3 << 30
    # Words at the start, one across the 2 GiB mark, and one that ends the file.
    WORDS = [(0, b"first words "), ((1 << 31) - 4, b"\ta2GiBb\n"), (SIZE - 5, b"\rlast")]
    EXPECTED = b"first\nwords\na2GiBb\nlast"

    def setUp(self):
        super().setUp()
        skip_unless(harness.TARGET.posix and not harness.TARGET.emulated
                    and elf_bits(harness.BINARY) == 32,
                    "for 32-bit Linux programs run natively: a 64-bit program has 64-bit file "
                    "offsets anyway, and reading 3 GiB under an emulator takes minutes")

    def sparse_file(self, name, size, words=()):
        with open(self.path(name), "wb") as f:
            for offset, data in words:
                f.seek(offset)
                f.write(data)
            f.truncate(size)
        return self.path(name)

    def test_file_mode_converts_and_replaces_files_past_2_gib(self):
        self.sparse_file("big.txt", self.SIZE, self.WORDS)
        self.sparse_file("big.wrd", self.SIZE // 2 * 3, [(0, b"old output")])
        self.assertEqual(self.run_here(["big.txt"]), (0, b"", b""))
        self.assertEqual(read(self.path("big.wrd")), self.EXPECTED)

    def test_standard_streams_convert_a_file_past_2_gib(self):
        path = self.sparse_file("big.txt", self.SIZE, self.WORDS)
        with open(path, "rb") as source:
            self.assertEqual(run(stdin_file=source), (0, self.EXPECTED, b""))

    def test_standard_streams_on_one_file_past_2_gib_are_refused(self):
        path = self.sparse_file("big.txt", self.SIZE, self.WORDS)
        with open(path, "rb") as source, open(path, "ab") as sink:
            proc = subprocess.Popen(harness.command(), stdin=source, stdout=sink,
                                    stderr=subprocess.PIPE)
            try:
                _, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
        self.assertEqual((proc.returncode, err),
                         (1, b"quorvel:: Input and output are the same file\n"))
        self.assertEqual(os.path.getsize(path), self.SIZE)


if __name__ == "__main__":
    harness.main(__doc__)

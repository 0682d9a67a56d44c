#!/usr/bin/env python3
"""End-to-end fault tests: the rows of docs/reliability.md that test_e2e.py does not cover.

Each test runs the built quorvel under a fault and checks the exit status, the report on
standard error and the bytes left in the output and the input.

Usage: test_faults.py --binary PATH [--target linux] [--runner "PROGRAM ARGS"] [unittest arguments]
These faults are made with Unix means (process limits, devices, other users); under an emulator
the checks that would measure or limit the emulator instead of quorvel say so and are skipped.
QUORVEL_HUGE_INPUT_MIB in the environment sets the size of the huge streamed input (default
4352, past 4 GiB so that no 32-bit count of bytes survives it); the test build sets it lower
for the unoptimised and the sanitized builds.
"""
import contextlib
import errno
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import TempDirTest, limit_file_size, read, run, skip_unless, write

SEPARATORS = b" \t\n\r\0"
WORD_BYTES = bytes(b for b in range(256) if b not in SEPARATORS)
# quorvel's peak resident memory is about 3 MiB (about 7 MiB under AddressSanitizer), whatever
# the input: two fixed buffers and nothing that grows with a word or with the input.
PEAK_MEMORY_LIMIT_KIB = 16 * 1024
TIME = "/usr/bin/time"


def words_joined(data):
    """What quorvel must make of `data`: its words, one per line."""
    return b"\n".join(w for w in re.split(rb"[ \t\n\r\0]+", data) if w)


def in_child(*steps):
    """One preexec function doing each step in order, in the child before quorvel starts."""
    def apply():
        for step in steps:
            step()
    return apply


NOT_UNDER_EMULATION = "the descriptor limit would apply to the emulator, which needs descriptors of its own"


def limit_open_files(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


def close_standard_error():
    os.close(2)


def failing_close_mount(test):
    """Mounts the FUSE file system whose close fails after a write (tests/fuse) in the test's
    directory and returns its mount point; the test's clean-up unmounts it. Skips the test,
    with one line saying why, where this machine cannot."""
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


class StandardStreamFaults(TempDirTest):
    def test_disk_filling_midway_keeps_what_fitted_and_reports(self):
        given = b"word " * 40000
        with open(self.path("out"), "wb") as out:
            proc = subprocess.run(harness.command(), input=given, stdout=out, stderr=subprocess.PIPE,
                                  preexec_fn=limit_file_size(50000))
        self.assertEqual((proc.returncode, proc.stderr), (1, b"quorvel:: File too large\n"))
        self.assertEqual(read(self.path("out")), words_joined(given)[:50000])

    def test_closed_standard_error_while_a_failure_is_reported(self):
        # The report has nowhere to go; it must not end up in the output, and the run must
        # still end with status 1 after writing all that fitted.
        given = b"word " * 40000
        with open(self.path("out"), "wb") as out:
            proc = subprocess.run(harness.command(), input=given, stdout=out, stderr=subprocess.PIPE,
                                  preexec_fn=in_child(limit_file_size(50000), close_standard_error))
        self.assertEqual((proc.returncode, proc.stderr), (1, b""))
        self.assertEqual(read(self.path("out")), words_joined(given)[:50000])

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

    def test_standard_output_closed_from_the_start_with_nothing_to_write(self):
        # Closing a descriptor that was never open fails (EBADF); with nothing written, nothing
        # was lost.
        self.assertEqual(run(stdin=b" \n ", preexec=harness.close_descriptor(1)), (0, b"", b""))

    def test_non_blocking_standard_streams(self):
        # Pipes shared with a program that set O_NONBLOCK: a read with nothing to read and a
        # write into a full pipe answer EAGAIN, which must mean "wait", not a failure. The
        # writer starts late and the reader later still, so both happen.
        given = b"alpha beta\r\n" * 100000
        in_read, in_write = os.pipe()
        out_read, out_write = os.pipe()
        os.set_blocking(in_read, False)
        os.set_blocking(out_write, False)
        proc = subprocess.Popen(harness.command(), stdin=in_read, stdout=out_write, stderr=subprocess.PIPE)
        os.close(in_read)
        os.close(out_write)

        def feed():
            time.sleep(0.2)
            with open(in_write, "wb") as pipe:
                pipe.write(given[:1000])
                pipe.flush()
                time.sleep(0.1)
                pipe.write(given[1000:])

        feeder = threading.Thread(target=feed)
        feeder.start()
        time.sleep(0.5)
        with open(out_read, "rb") as pipe:
            out = pipe.read()
        feeder.join()
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual((proc.wait(timeout=60), out, err), (0, words_joined(given), b""))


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

    def test_disk_filling_midway_keeps_the_old_output(self):
        # The new words go to a new file beside the output, which replaces it only after a
        # whole conversion: after the failure the old output is exactly as it was, of the
        # input's size or of another, and the new file is gone.
        given = b"word " * 40000
        write(self.path("big.txt"), given)
        for old in (b"o" * len(given), b"old words"):
            with self.subTest(size=len(old)):
                write(self.path("big.wrd"), old)
                self.assertEqual(self.run_here(["big.txt"], preexec=limit_file_size(50000)),
                                 (1, b"", b"big.txt: File too large\n"))
                self.assertEqual(self.files(), {"big.txt": given, "big.wrd": old})

    def test_input_whose_read_fails(self):
        # /proc/self/mem opens, but reading it at offset 0 (never mapped) fails with EIO: the
        # file's conversion fails and is reported, and the run goes on with the next file.
        os.symlink("/proc/self/mem", self.path("memory.txt"))
        write(self.path("later.txt"), b"x y")
        self.assertEqual(self.run_here(["memory.txt", "later.txt"]),
                         (1, b"", b"memory.txt: Input/output error\n"))
        self.assertEqual(self.files(), {"later.txt": b"x y", "later.wrd": b"x\ny"})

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

    def test_every_pair_of_byte_values(self):
        # Every byte value after every other one, so every change between word and separator
        # and every byte in each; the odd start puts a chunk boundary (file reads come in
        # 128 KiB chunks) in the middle of a pair.
        pairs = b"".join(bytes([a, b]) for a in range(256) for b in range(256))
        given = b"x" * 131 + pairs + pairs[:1000]
        write(self.path("bytes.bin"), given)
        self.assertEqual(self.run_here(["bytes.bin"]), (0, b"", b""))
        self.assertEqual(self.files(), {"bytes.bin": given, "bytes.wrd": words_joined(given)})
        self.assertEqual(run(stdin=given), (0, words_joined(given), b""))


class StreamedOutput:
    """Checks quorvel's standard output as it arrives against `period` repeated and cut to
    `length` bytes, so that gigabytes are checked without being held."""

    def __init__(self, period, length):
        self.period = period
        self.length = length
        self.pattern = period * ((2 * CHUNK) // len(period) + 2)
        self.seen = 0
        self.mismatch_at = None

    def take(self, chunk):
        if self.mismatch_at is None:
            start = self.seen % len(self.period)
            if chunk != self.pattern[start:start + len(chunk)] or self.seen + len(chunk) > self.length:
                self.mismatch_at = self.seen
        self.seen += len(chunk)


CHUNK = 1 << 20


def stream_through(pieces, expected):
    """Runs quorvel under /usr/bin/time, writes `pieces` (an iterable of bytes) to its standard
    input from a thread, and feeds its standard output to `expected` (a StreamedOutput).
    Returns (status, stderr, peak resident memory in KiB, seconds)."""
    with tempfile.NamedTemporaryFile(prefix="quorvel-peak-") as peak:
        started = time.monotonic()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", peak.name, *harness.command()], bufsize=0,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def feed():
            try:
                for piece in pieces:
                    view = memoryview(piece)
                    while view:
                        view = view[os.write(proc.stdin.fileno(), view):]
            except BrokenPipeError:
                pass
            finally:
                proc.stdin.close()

        feeder = threading.Thread(target=feed)
        feeder.start()
        while chunk := os.read(proc.stdout.fileno(), CHUNK):
            expected.take(chunk)
        feeder.join()
        err = proc.stderr.read()
        status = proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
        seconds = time.monotonic() - started
        peak_kib = int(read(peak.name).split()[-1])
    return status, err, peak_kib, seconds


def text_block(size, seed):
    """`size` bytes of words of every word byte and runs of mixed separators, starting with a
    word and ending with a separator, so that copies of it can follow each other."""
    rng = random.Random(seed)
    parts = []
    length = 0
    while length < size - 300:
        word = bytes(rng.choice(WORD_BYTES) for _ in range(rng.choice((1, 2, 5, 9, 40, 250))))
        gap = bytes(rng.choice(SEPARATORS) for _ in range(rng.randint(1, 4)))
        parts += [word, gap]
        length += len(word) + len(gap)
    block = b"".join(parts)
    return block + b" " * (size - len(block))


class HugeInputs(unittest.TestCase):
    def assert_small_peak_memory(self, peak_kib):
        if harness.TARGET.emulated:
            print("(peak memory not checked: it is the emulator's)", file=sys.stderr, end=" ")
            return
        self.assertLess(peak_kib, PEAK_MEMORY_LIMIT_KIB)

    def report(self, what, size, peak_kib, seconds):
        print(f"\n  {what}: {size / (1 << 20):.0f} MiB in {seconds:.1f} s, peak memory {peak_kib} KiB",
              file=sys.stderr, end=" ")

    def test_huge_input_through_a_pipe_in_constant_memory(self):
        mib = int(os.environ.get("QUORVEL_HUGE_INPUT_MIB", "4352"))
        block = text_block(CHUNK, seed=6)
        period = words_joined(block) + b"\n"
        expected = StreamedOutput(period, mib * len(period) - 1)
        status, err, peak_kib, seconds = stream_through((block for _ in range(mib)), expected)
        self.report("huge input", mib * CHUNK, peak_kib, seconds)
        if mib < 4352:
            print("(smaller than 4352 MiB: this build converts too slowly for more)", file=sys.stderr, end=" ")
        self.assertEqual((status, err), (0, b""))
        self.assertIsNone(expected.mismatch_at)
        self.assertEqual(expected.seen, expected.length)
        self.assert_small_peak_memory(peak_kib)

    def test_single_word_of_100_megabytes_in_constant_memory(self):
        piece = WORD_BYTES * (CHUNK // len(WORD_BYTES))      # whole periods, so pieces join up
        count = 100
        pieces = [b"\n \0", *([piece] * count), b"\t\r\n"]
        expected = StreamedOutput(WORD_BYTES, count * len(piece))
        status, err, peak_kib, seconds = stream_through(pieces, expected)
        self.report("one word", count * len(piece), peak_kib, seconds)
        self.assertGreaterEqual(expected.length, 100 * 1000 * 1000)
        self.assertEqual((status, err), (0, b""))
        self.assertIsNone(expected.mismatch_at)
        self.assertEqual(expected.seen, expected.length)
        self.assert_small_peak_memory(peak_kib)



def limit_stack(size):
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (size, size))


class SmallStack(TempDirTest):
    """A stack limit of 64 KiB, under which cat and tr still run: no buffer of the conversion
    may live on the stack, in either mode."""

    STACK = 64 * 1024

    def test_both_modes_run_with_a_64_kib_stack(self):
        given = text_block(3 * CHUNK, seed=12)
        write(self.path("big.txt"), given)
        write(self.path("big.wrd"), b"old contents")
        self.assertEqual(self.run_here(["big.txt"], preexec=limit_stack(self.STACK)), (0, b"", b""))
        self.assertEqual(read(self.path("big.wrd")), words_joined(given))
        self.assertEqual(run(stdin=given, preexec=limit_stack(self.STACK)), (0, words_joined(given), b""))


if __name__ == "__main__":
    harness.main(__doc__)

#!/usr/bin/env python3
"""End-to-end tests: run the built quorvel as a process and check bytes, reports, status and files.
One table of cases for every target; what a target does differently is data.

Usage: test_e2e.py --binary PATH --target linux|windows [--runner "PROGRAM ARGS"] [unittest args]

Expected bytes are written with LF and stored as the target stores a line break (CR LF on
Windows, in outputs and reports alike). Where a target gives another result, a case holds a
dict by target name. On Windows the first 0x1A ends the input; names ignore letter case;
wildcards reach the program unexpanded and are no file name.
"""
import os
import pty
import random
import re
import select
import shutil
import time
import subprocess
import sys
import tempfile
import threading
import unittest

import harness
from harness import (TempDirTest, close_descriptor, limit_file_size, lines, read, report, run,
                     run_from_file, skip_unless, words_of, write)

# The program's read size: line ends and 0x1A are put across this boundary. A regular file of
# more than one read is read ahead on a second thread, where the process may use two CPUs, in
# reads of READ_AHEAD_SIZE.
READ_SIZE = 128 * 1024
READ_AHEAD_SIZE = 2 * READ_SIZE
# The pieces in which a huge input is written to the program and its output read back.
STREAM_PIECE = 1 << 20
# quorvel's peak resident memory is about 3 MiB (about 7 MiB under AddressSanitizer), whatever
# the input: fixed buffers and nothing that grows with a word or with the input. Under
# ThreadSanitizer, whose shadow of the memory takes about 20 MiB more, the tsan preset sets a
# limit of its own (QUORVEL_PEAK_MEMORY_LIMIT_KIB).
PEAK_MEMORY_LIMIT_KIB = int(os.environ.get("QUORVEL_PEAK_MEMORY_LIMIT_KIB", 16 * 1024))
TIME = "/usr/bin/time"

USAGE_LINES = [
    b"Su'ntaks:",
    b"   %s [-h] [fail...]",
    b"Ka'surea argumendid:",
    b"   -h /? spikker ekraanile.",
    b"   fail sisend- ja v'aljundfailinimi ei tohi olla pikkem kui 260 m'arki",
    b"Toime:",
    b"   Loeb sisendit, teisendab seal so~nade",
    b"   vahelise 'white space'-i reavahetuseks ja kirjutab",
    b"   tulemuse va'ljundisse (v'aljundfaili laiendiks saab '.wrd'. ",
]


def in_child(*steps):
    """One preexec function doing each step in order, in the child before quorvel starts."""
    def apply():
        for step in steps:
            step()
    return apply


def on_target(expected):
    """The expectation for this target: `expected` itself, or its entry for the target."""
    return expected[harness.TARGET.name] if isinstance(expected, dict) else expected


class StandardStreams(unittest.TestCase):
    CASES = [
        # name, stdin, expected stdout (LF for a line break; by target where they differ)
        ("empty input", b"", b""),
        ("separators only", b" \t\r\n\n\0  \r\n", b""),
        ("as a user tries it", b"a  b\n", b"a\nb"),
        ("blanks, words and CR LF", b"  alpha beta\r\n", b"alpha\nbeta"),
        ("two blanks, one, two, blanks, line end", b"  one two  \n", b"one\ntwo"),
        ("every mixture is one break", b"a \t\r\n\r\n \0\0 b\n\nc", b"a\nb\nc"),
        ("lone CRs separate words", b"x\r\ny\r\rz\r", b"x\ny\nz"),
        ("punctuation stays", b"Hello, world. it's well-known", b"Hello,\nworld.\nit's\nwell-known"),
        ("vertical tab and form feed are word bytes", b"a\vb\fc d", b"a\vb\fc\nd"),
        ("high bytes unchanged", b"\xe4\xf5\xfc \x80\xff", b"\xe4\xf5\xfc\n\x80\xff"),
        # No-break space, ideographic space (U+3000) and em space in UTF-8: the separators are
        # five bytes, not characters.
        ("Unicode spaces are word bytes", b"a\xc2\xa0b\xe3\x80\x80c\xe2\x80\x83d e",
         b"a\xc2\xa0b\xe3\x80\x80c\xe2\x80\x83d\ne"),
        ("0x1A in a word", b"one two\x1athree four",
         {"linux": b"one\ntwo\x1athree\nfour", "windows": b"one\ntwo"}),
        ("0x1A first", b"\x1aword", {"linux": b"\x1aword", "windows": b""}),
        ("0x1A after separators", b"a \r\n\x1a b", {"linux": b"a\n\x1a\nb", "windows": b"a"}),
        ("0x1A right after a CR", b"a\r\x1ab", {"linux": b"a\n\x1ab", "windows": b"a"}),
    ]

    def test_conversion_table_from_a_pipe_and_from_a_file(self):
        for name, given, expected in self.CASES:
            want = (0, lines(on_target(expected)), b"")
            with self.subTest(name, source="pipe"):
                self.assertEqual(run(stdin=given), want)
            with self.subTest(name, source="file"):
                self.assertEqual(run_from_file(given), want)

    def test_line_ends_and_0x1a_across_the_read_size(self):
        # A CR at the end of one read and its LF at the start of the next are still one
        # separator run; a read that leaves only an LF is not the end of the input.
        pad = b"p" * (READ_SIZE - 1)
        cases = [
            ("CR LF across the boundary", pad + b"\r\nnext"),
            ("lone CR at the boundary", pad + b"\rnext"),
            ("CR at the boundary, then 0x1A", pad + b"\r\x1anext"),
            ("0x1A as the first byte of the second read", pad + b"q\x1anext"),
            ("only CR LF pairs, then a word", b"\r\n" * (READ_SIZE + 7) + b"last"),
            ("words on CR LF lines", b"ab cd\r\n" * 60000),
            ("CR LF across a read ahead", b"p" * (READ_AHEAD_SIZE - 1) + b"\r\nnext"),
            ("0x1A as the first byte of the second read ahead",
             b"w " * (READ_AHEAD_SIZE // 2) + b"\x1anext " * 40000),
            ("0x1A in the fourth read ahead, words after it",
             b"ab\tc\r\n" * (3 * READ_AHEAD_SIZE // 6) + b"x\x1ay " * 100000),
        ]
        for name, given in cases:
            with self.subTest(name, source="file"):
                self.assertEqual(run_from_file(given), (0, words_of(given), b""))
            with self.subTest(name, source="pipe"):
                self.assertEqual(run(stdin=given), (0, words_of(given), b""))

    def test_random_inputs_across_the_read_size_match_a_model(self):
        # The model is words_of: the words are what re.split leaves of the input between runs
        # of space, tab, LF, CR and NUL, joined by line breaks. Inputs are runs of word bytes
        # (every value but the separators and 0x1A) and of mixed separators, mostly short, now
        # and then longer than a read, of up to two reads and a bit, half of them ending within
        # 2 KiB of the first read's end; every other one is read from a file, the rest from a
        # pipe. A failure names the seed that makes its input and the first byte that differs.
        word_bytes = bytes(b for b in range(256) if b not in b" \t\n\r\0\x1a")
        for seed in range(24):
            rng = random.Random(seed)
            if seed % 4 < 2:
                size = READ_SIZE + rng.randint(-2048, 2048)
            else:
                size = rng.randrange(2 * READ_SIZE + 4096)
            parts, length = [], 0
            while length < size:
                run_length = rng.choice((1, 1, 1, 2, 3, 5, 8, 17, 40, 300))
                if rng.random() < 0.02:
                    run_length = rng.randint(1000, READ_SIZE + 3)
                alphabet = word_bytes if len(parts) % 2 == seed % 2 else b" \t\n\r\0"
                parts.append(bytes(rng.choices(alphabet, k=min(run_length, size - length))))
                length += len(parts[-1])
            given = b"".join(parts)
            with self.subTest(seed=seed, length=len(given)):
                status, out, err = run_from_file(given) if seed % 2 else run(stdin=given)
                expected = words_of(given)
                self.assertEqual((status, err), (0, b""))
                differs_at = next((i for i, (a, b) in enumerate(zip(out, expected)) if a != b),
                                  min(len(out), len(expected)))
                self.assertTrue(out == expected,
                                f"{len(out)} bytes for {len(expected)}, first difference at "
                                f"{differs_at}: {out[differs_at:differs_at + 16]!r} for "
                                f"{expected[differs_at:differs_at + 16]!r}")

    def test_every_byte_value(self):
        # Where 0x1A ends the input, the bytes after it are sent again without it.
        every_byte = bytes(range(256)) * 3
        for given in (every_byte, every_byte.replace(b"\x1a", b"")):
            with self.subTest(length=len(given)):
                self.assertEqual(run(stdin=given), (0, words_of(given), b""))

    def test_word_of_several_megabytes(self):
        word = bytes(b"abcdefghij"[i % 10] for i in range(5 * 1024 * 1024 + 3))
        self.assertEqual(run(stdin=b"\n " + word + b" \n" + word + b"\t"),
                         (0, word + harness.TARGET.line_end + word, b""))

    def test_long_input_of_short_words(self):
        given = b"ab  c\td\r\n" * 200000
        self.assertEqual(run(stdin=given), (0, words_of(given), b""))

    def test_output_of_a_line_comes_before_the_input_ends(self):
        proc = subprocess.Popen(harness.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"  alpha beta\n")
            proc.stdin.flush()
            expected = lines(b"alpha\nbeta")
            got = b""
            while len(got) < len(expected):
                piece = os.read(proc.stdout.fileno(), 100)
                if not piece:
                    break
                got += piece
            self.assertEqual(got, expected)
            proc.stdin.write(b"gamma\n")
            proc.stdin.close()
            self.assertEqual(proc.stdout.read(), lines(b"\ngamma"))
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()


class StreamedOutput:
    """Checks quorvel's standard output as it arrives against `period` repeated and cut to
    `length` bytes, so that gigabytes are checked without being held."""

    def __init__(self, period, length):
        self.period = period
        self.length = length
        self.pattern = period * ((2 * STREAM_PIECE) // len(period) + 2)
        self.seen = 0
        self.mismatch_at = None

    def take(self, chunk):
        if self.mismatch_at is None:
            start = self.seen % len(self.period)
            if chunk != self.pattern[start:start + len(chunk)] or self.seen + len(chunk) > self.length:
                self.mismatch_at = self.seen
        self.seen += len(chunk)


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
        while chunk := os.read(proc.stdout.fileno(), STREAM_PIECE):
            expected.take(chunk)
        feeder.join()
        err = harness.without_wine_messages(proc.stderr.read())
        status = proc.wait(timeout=300)
        proc.stdout.close()
        proc.stderr.close()
        seconds = time.monotonic() - started
        peak_kib = int(read(peak.name).split()[-1])
    return status, err, peak_kib, seconds


class BytesAndSizes(TempDirTest):
    """Every pair of byte values, a word of 100 MB and an input of gigabytes, on every target:
    where CR LF is stored, its pieces cross every edge of a read and of a write."""

    def test_every_pair_of_byte_values(self):
        # Every byte value after every other one, so every change between word and separator
        # and every byte in each; the odd start puts a read's edge in the middle of a pair.
        # Where 0x1A ends the input, the bytes are sent again without it.
        pairs = b"".join(bytes([a, b]) for a in range(256) for b in range(256))
        every = b"x" * 131 + pairs + pairs[:1000]
        for given in (every, every.replace(b"\x1a", b"")):
            with self.subTest(length=len(given)):
                write(self.path("bytes.bin"), given)
                self.assertEqual(self.run_here(["bytes.bin"]), (0, b"", b""))
                self.assertEqual(self.files(), {"bytes.bin": given, "bytes.wrd": words_of(given)})
                self.assertEqual(run(stdin=given), (0, words_of(given), b""))

    def assert_small_peak_memory(self, peak_kib):
        if harness.RUNNER:
            runner = os.path.basename(harness.RUNNER[0])
            print(f"(peak memory not checked: it is {runner}'s as much as quorvel's)", file=sys.stderr, end=" ")
            return
        self.assertLess(peak_kib, PEAK_MEMORY_LIMIT_KIB)

    def report(self, what, size, peak_kib, seconds):
        print(f"\n  {what}: {size / (1 << 20):.0f} MiB in {seconds:.1f} s, peak memory {peak_kib} KiB",
              file=sys.stderr, end=" ")

    def test_huge_input_through_a_pipe_in_constant_memory(self):
        # QUORVEL_HUGE_INPUT_MIB sets the size (default 4352, past 4 GiB so that no 32-bit count
        # of bytes survives it); the test build sets it lower for the unoptimised and the
        # sanitized builds, and under an emulator or wine.
        mib = int(os.environ.get("QUORVEL_HUGE_INPUT_MIB", "4352"))
        block = harness.text_block(STREAM_PIECE, seed=6)
        period = words_of(block) + harness.TARGET.line_end
        expected = StreamedOutput(period, mib * len(period) - len(harness.TARGET.line_end))
        status, err, peak_kib, seconds = stream_through((block for _ in range(mib)), expected)
        self.report("huge input", mib * STREAM_PIECE, peak_kib, seconds)
        if mib < 4352:
            print("(smaller than 4352 MiB, as the test build sets it for a slow build, an emulator "
                  "or wine)", file=sys.stderr, end=" ")
        self.assertEqual((status, err), (0, b""))
        self.assertIsNone(expected.mismatch_at)
        self.assertEqual(expected.seen, expected.length)
        self.assert_small_peak_memory(peak_kib)

    def test_single_word_of_100_megabytes_in_constant_memory(self):
        letters = harness.word_bytes()
        piece = letters * (STREAM_PIECE // len(letters))      # whole periods, so pieces join up
        count = 100
        pieces = [b"\n \0", *([piece] * count), b"\t\r\n"]
        expected = StreamedOutput(letters, count * len(piece))
        status, err, peak_kib, seconds = stream_through(pieces, expected)
        self.report("one word", count * len(piece), peak_kib, seconds)
        self.assertGreaterEqual(expected.length, 100 * 1000 * 1000)
        self.assertEqual((status, err), (0, b""))
        self.assertIsNone(expected.mismatch_at)
        self.assertEqual(expected.seen, expected.length)
        self.assert_small_peak_memory(peak_kib)


def usage(program):
    return lines(b"".join(line.replace(b"%s", program) + b"\n" for line in USAGE_LINES))


class Help(TempDirTest):
    def test_help_prints_usage_with_argv0_as_received(self):
        skip_unless(harness.can_choose_argv0(), "this runner passes its own argument 0")
        for argv0 in ["quorvel", "./some dir/Q.EXE", "%s%d", "./програма/単"]:
            with self.subTest(argv0=argv0):
                self.assertEqual(run(["-h"], stdin=b"words here", argv0=argv0),
                                 (1, usage(argv0.encode()), b""))

    def test_help_shows_the_program_as_started(self):
        # Under wine argument 0 is the path of the .exe as wine passes it: whatever it is, it
        # stands in the usage text unchanged.
        status, out, err = run(["-h"], stdin=b"not read")
        self.assertEqual((status, err), (1, b""))
        second_line = out.split(harness.TARGET.line_end)[1]
        program = second_line[len(b"   "):-len(b" [-h] [fail...]")]
        self.assertTrue(program.lower().endswith(os.path.basename(harness.BINARY).lower().encode()),
                        program)
        self.assertEqual(out, usage(program))

    def test_help_to_a_file_is_stored_as_in_a_pipe(self):
        # Standard output that is a file on disk gets the same usage text as a pipe, its line
        # ends stored alike (CR LF on Windows, where the program stores them itself).
        status, piped, err = run(["-h"], stdin=b"not read")
        self.assertEqual((status, err), (1, b""))
        self.assertIn(b"[-h] [fail...]" + harness.TARGET.line_end, piped)
        with tempfile.TemporaryFile() as sink:
            status, _, err = run(["-h"], stdin=b"not read", stdout_file=sink)
            sink.seek(0)
            self.assertEqual((status, err, sink.read()), (1, b"", piped))

    def test_help_shows_a_program_name_in_any_script(self):
        # A copy of the program in a directory whose name no single code page holds: argument 0
        # stands in the usage text as UTF-8, like a name in a report.
        directory = self.path("програма ξ 単")
        os.mkdir(directory)
        copy = os.path.join(directory, os.path.basename(harness.BINARY))
        shutil.copy2(harness.BINARY, copy)
        proc = subprocess.run([*harness.RUNNER, copy, "-h"], input=b"not read", capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr), (1, b""))
        second_line = proc.stdout.split(harness.TARGET.line_end)[1]
        program = second_line[len(b"   "):-len(b" [-h] [fail...]")]
        self.assertIn("програма ξ 単".encode(), program)
        self.assertEqual(proc.stdout, usage(program))

    def test_help_ignores_later_arguments_and_reads_nothing(self):
        write(self.path("notes.txt"), b"a b")
        status, out, err = self.run_here(["-h", "notes.txt"])
        self.assertEqual((status, err), (1, b""))
        self.assertEqual(self.files(), {"notes.txt": b"a b"})

    def test_only_exact_dash_h_as_first_argument_is_help(self):
        cases = [
            ("-H", b"No such file or directory"),
            ("--help", b"No such file or directory"),
            ("-h ", b"No such file or directory"),
            ("/?", {"linux": b"No such file or directory", "windows": b"Invalid argument"}),
        ]
        for argument, text in cases:
            with self.subTest(argument=argument):
                self.assertEqual(self.run_here([argument]),
                                 (1, b"", report(argument.encode() + b": " + on_target(text))))
        write(self.path("a.txt"), b"x y")
        self.assertEqual(self.run_here(["a.txt", "-h"]),
                         (1, b"", report(b"-h: No such file or directory")))
        self.assertEqual(read(self.path("a.wrd")), lines(b"x\ny"))


class StandardStreamFaults(TempDirTest):
    def test_full_disk_is_reported_for_small_and_large_output(self):
        for size in (3, 4096, 4097, 1 << 20):
            with self.subTest(size=size), open("/dev/full", "wb") as full:
                proc = subprocess.run(harness.command(), input=b"w" * size, stdout=full,
                                      stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr),
                                 (1, report(b"quorvel:: No space left on device")))

    def test_input_without_words_succeeds_even_to_a_full_disk(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run(harness.command(), input=b" \n\t ", stdout=full,
                                  stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def test_missing_standard_input(self):
        if harness.TARGET.posix:
            result = run(preexec=close_descriptor(0), stdin_file=subprocess.DEVNULL)
        else:
            # Started from Linux, wine hands the program a handle even for a closed descriptor
            # 0, so a small Windows program starts quorvel without a standard input handle.
            launcher = os.environ.get("QUORVEL_RUN_WITHOUT_INPUT")
            skip_unless(launcher, "QUORVEL_RUN_WITHOUT_INPUT does not name the helper that starts "
                                  "a program without standard input (ctest sets it)")
            program = "Z:" + harness.BINARY.replace("/", "\\")  # wine's drive Z: is the root
            proc = subprocess.run([*harness.RUNNER, launcher, program], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            result = (proc.returncode, proc.stdout, proc.stderr)
        self.assertEqual(result, (1, b"", report(b"quorvel:: Bad file descriptor")))

    def test_closed_standard_output(self):
        proc = subprocess.run(harness.command(), input=b"a b", stderr=subprocess.PIPE,
                              preexec_fn=close_descriptor(1))
        self.assertEqual((proc.returncode, proc.stderr), (1, report(b"quorvel:: Bad file descriptor")))

    def test_reader_closing_the_pipe_is_a_reported_failure(self):
        # Linux: SIGPIPE is ignored, so the write fails with EPIPE. Windows has no SIGPIPE:
        # under wine WriteFile answers ERROR_PIPE_NOT_CONNECTED, which the runtime turns into
        # EINVAL.
        text = {"linux": b"Broken pipe", "windows": b"Invalid argument"}
        with tempfile.TemporaryFile() as source:
            source.write(b"word " * 2000000)
            source.seek(0)
            proc = subprocess.Popen(harness.command(), stdin=source, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.stderr.close()
            self.assertEqual((proc.wait(timeout=120), err),
                             (1, report(b"quorvel:: " + on_target(text))))

    def test_read_error_is_reported(self):
        skip_unless(harness.TARGET.posix, "a directory cannot be made a Windows program's standard input")
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            result = run(stdin_file=fd)
        finally:
            os.close(fd)
        self.assertEqual(result, (1, b"", report(b"quorvel:: Permission denied")))

    def test_disk_filling_midway_keeps_what_fitted_and_reports(self):
        # A file-size limit fills the disk at 50000 bytes. With standard error closed as well,
        # the report has nowhere to go: it must not end up in the output, and the run must
        # still end with status 1 after writing all that fitted.
        skip_unless(harness.TARGET.posix, "a file-size limit is a Unix process limit")
        given = b"word " * 40000
        for stderr_closed in (False, True):
            with self.subTest(stderr_closed=stderr_closed):
                preexec = limit_file_size(50000)
                if stderr_closed:
                    preexec = in_child(preexec, close_descriptor(2))
                with open(self.path("out"), "wb") as out:
                    proc = subprocess.run(harness.command(), input=given, stdout=out,
                                          stderr=subprocess.PIPE, preexec_fn=preexec)
                expected = b"" if stderr_closed else b"quorvel:: File too large\n"
                self.assertEqual((proc.returncode, proc.stderr), (1, expected))
                self.assertEqual(read(self.path("out")), words_of(given)[:50000])

    def test_standard_output_closed_from_the_start_with_nothing_to_write(self):
        # Closing a descriptor that was never open fails (EBADF); with nothing written, nothing
        # was lost.
        skip_unless(harness.TARGET.posix, "wine hands the program a handle even for a closed descriptor")
        self.assertEqual(run(stdin=b" \n ", preexec=close_descriptor(1)), (0, b"", b""))

    def test_non_blocking_standard_streams(self):
        # Pipes shared with a program that set O_NONBLOCK: a read with nothing to read and a
        # write into a full pipe answer EAGAIN, which must mean "wait", not a failure. The
        # writer starts late and the reader later still, so both happen.
        skip_unless(harness.TARGET.posix, "O_NONBLOCK is a Unix flag of a descriptor")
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
        self.assertEqual((proc.wait(timeout=60), out, err), (0, words_of(given), b""))


class FileMode(TempDirTest):
    def test_three_files_in_order(self):
        inputs = {"a.txt": b"  one two\r\n", "b": b"three", "c.d.e": b"\r\n\r\nfour\tfive\rsix\r\n"}
        for name, data in inputs.items():
            write(self.path(name), data)
        self.assertEqual(self.run_here(["a.txt", "b", "c.d.e"]), (0, b"", b""))
        self.assertEqual(self.files(), {
            **inputs, "a.wrd": lines(b"one\ntwo"), "b.wrd": b"three",
            "c.d.wrd": lines(b"four\nfive\nsix")})

    def test_0x1a_in_an_input_file(self):
        write(self.path("b.txt"), b"three\x1a four")
        self.assertEqual(self.run_here(["b.txt"]), (0, b"", b""))
        self.assertEqual(read(self.path("b.wrd")),
                         on_target({"linux": b"three\x1a\nfour", "windows": b"three"}))

    def test_outputs_are_written_in_argument_order(self):
        write(self.path("notes.txt"), b"from txt")
        write(self.path("notes.doc"), b"from doc")
        self.assertEqual(self.run_here(["notes.txt", "notes.doc"]), (0, b"", b""))
        self.assertEqual(read(self.path("notes.wrd")), lines(b"from\ndoc"))
        self.assertEqual(self.run_here(["notes.doc", "notes.txt", "notes.txt"]), (0, b"", b""))
        self.assertEqual(read(self.path("notes.wrd")), lines(b"from\ntxt"))

    def test_existing_output_is_overwritten_and_wordless_input_gives_empty_file(self):
        write(self.path("blank.txt"), b" \r\n\t ")
        write(self.path("blank.wrd"), b"old contents that must go")
        write(self.path("empty"), b"")
        self.assertEqual(self.run_here(["blank.txt", "empty"]), (0, b"", b""))
        self.assertEqual(read(self.path("blank.wrd")), b"")
        self.assertEqual(read(self.path("empty.wrd")), b"")

    def test_names_with_directories(self):
        os.mkdir(self.path("src.bak"))
        write(self.path("src.bak/text"), b"a b")
        write(self.path("notes"), b"c d")
        os.mkdir(self.path("sub"))
        write(self.path("sub/x.txt"), b"e f")
        self.assertEqual(run(["src.bak/text", "./notes", "../x.txt"], cwd=self.path("sub")),
                         (1, b"", report(b"src.bak/text: No such file or directory")))
        self.assertEqual(self.run_here(["src.bak/text", "./notes", "sub/../sub/x.txt"]),
                         (0, b"", b""))
        self.assertEqual(read(self.path("src.bak/text.wrd")), lines(b"a\nb"))
        self.assertEqual(read(self.path("notes.wrd")), lines(b"c\nd"))
        self.assertEqual(read(self.path("sub/x.wrd")), lines(b"e\nf"))
        self.assertFalse(os.path.exists(self.path("src.wrd")))

    def test_a_backslash_ends_a_directory_in_naming(self):
        # On Windows "src.bak\text" is a file in a directory; on Linux it is one name with a
        # backslash in it. Either way the dot before the backslash starts no extension.
        path = {"linux": "src.bak\\text", "windows": "src.bak/text"}
        os.mkdir(self.path("src.bak"))
        write(self.path(on_target(path)), b"a b")
        self.assertEqual(self.run_here(["src.bak\\text"]), (0, b"", b""))
        self.assertEqual(read(self.path(on_target(path) + ".wrd")), lines(b"a\nb"))
        self.assertFalse(os.path.exists(self.path("src.wrd")))

    def test_open_failures_end_the_run(self):
        os.mkdir(self.path("folder"))
        os.mkdir(self.path("taken.wrd"))
        write(self.path("taken.txt"), b"x")
        write(self.path("first.txt"), b"1 2")
        write(self.path("third.txt"), b"3 4")
        write(self.path("f" * 253), b"5 6")
        not_a_name = {"linux": b"No such file or directory", "windows": b"Invalid argument"}
        cases = [
            ("missing file", "missing.txt", b"No such file or directory"),
            ("directory as input", "folder", b"Permission denied"),
            ("directory named like the output", "taken.txt", b"Permission denied"),
            ("wildcard taken literally", "*.txt", not_a_name),
            ("question mark taken literally", "t?ird.txt", not_a_name),
            # Windows keeps NUL, with any extension, for the null device: NUL.wrd is no file.
            ("a name kept for a device", "NUL.txt", not_a_name),
            ("path through a file", "first.txt/x", b"No such file or directory"),
            ("over-long name", "x" * 300, b"File name too long"),
            # 253 bytes fit a Linux file name, the output's 257 do not (ENAMETOOLONG). The
            # Windows C runtime reports such a name as missing (ENOENT).
            ("output name too long for the file system", "f" * 253,
             {"linux": b"File name too long", "windows": b"No such file or directory"}),
        ]
        for name, argument, text in cases:
            with self.subTest(name):
                for leftover in ("first.wrd", "third.wrd"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.assertEqual(self.run_here(["first.txt", argument, "third.txt"]),
                                 (1, b"", report(argument.encode() + b": " + on_target(text))))
                self.assertEqual(read(self.path("first.wrd")), lines(b"1\n2"))
                self.assertFalse(os.path.exists(self.path("third.wrd")))
        self.assertFalse(os.path.exists(self.path("folder.wrd")))
        self.assertFalse(os.path.exists(self.path("missing.wrd")))
        self.assertEqual(os.listdir(self.path("taken.wrd")), [])
        self.assertEqual(read(self.path("f" * 253)), b"5 6")

    def test_empty_argument_is_reported_without_a_prefix(self):
        write(self.path("third.txt"), b"3 4")
        self.assertEqual(self.run_here(["", "third.txt"]),
                         (1, b"", report(b"No such file or directory")))
        self.assertFalse(os.path.exists(self.path("third.wrd")))

    def test_control_bytes_of_a_name_are_escaped_in_its_report(self):
        # A name cannot forge a second report line or send the terminal an escape sequence;
        # backslashes and bytes from 0x80 on stay as they are.
        missing = {"linux": b"No such file or directory", "windows": b"Invalid argument"}
        cases = [
            # name, argument, as the report shows it, text by target
            ("a line feed forging a report", b"x\ny.txt: Input and output are the same file",
             b"x\\ny.txt: Input and output are the same file", missing),
            ("terminal escape sequences", b"\x1b[2J\x1b]0;title\x07.txt",
             b"\\x1b[2J\\x1b]0;title\\a.txt", missing),
            ("every control byte", b"c" + bytes(range(1, 32)) + b"\x7f",
             b"c\\x01\\x02\\x03\\x04\\x05\\x06\\a\\b\\t\\n\\v\\f\\r\\x0e\\x0f"
             b"\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d"
             b"\\x1e\\x1f\\x7f", missing),
            ("backslashes and escapes spelt out stay", b"no\\such\\n.txt", b"no\\such\\n.txt",
             b"No such file or directory"),
            # U+009B is CSI, which a terminal reading UTF-8 obeys like ESC [; U+00A0 is no control.
            ("C1 controls in UTF-8", b"a\xc2\x9b[2J\xc2\x80\xc2\x9f\xc2\xa0\xc3\xb5.txt",
             b"a\\u009b[2J\\u0080\\u009f\xc2\xa0\xc3\xb5.txt", b"No such file or directory"),
        ]
        if harness.TARGET.posix:
            # Under wine the bytes of an argument go through the ANSI code page. A byte that is
            # not part of valid UTF-8 (0x9b alone, 0xc2 before no continuation byte) stays.
            cases.append(("bytes from 0x80 on stay", b"\x80\xe4\xff\x9b\xc2\x1b.txt",
                          b"\x80\xe4\xff\x9b\xc2\\x1b.txt", missing))
        for name, argument, shown, text in cases:
            with self.subTest(name):
                self.assertEqual(self.run_here([os.fsdecode(argument)]),
                                 (1, b"", report(shown + b": " + on_target(text))))
        self.assertEqual(self.files(), {})

    def test_unwritable_place_is_reported_under_the_input(self):
        skip_unless(harness.TARGET.posix,
                    "wine keeps a file's read-only state in its Unix permissions, and the suite "
                    "cannot run the program as another user there")
        # Root writes anywhere, so as root the program runs as nobody for this case.
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("locked"))
        write(self.path("locked/in.txt"), b"a")
        write(self.path("in.txt"), b"b")
        write(self.path("in.wrd"), b"protected")
        os.chmod(self.path("in.wrd"), 0o444)
        os.chmod(self.path("locked"), 0o555)
        for argument in ("locked/in.txt", "in.txt"):
            with self.subTest(argument=argument):
                self.assertEqual(self.run_here([argument], preexec=harness.as_other_user()),
                                 (1, b"", report(argument.encode() + b": Permission denied")))
        self.assertEqual(os.listdir(self.path("locked")), ["in.txt"])
        self.assertEqual(read(self.path("in.wrd")), b"protected")
        os.chmod(self.path("locked"), 0o755)

    def test_input_is_never_its_own_output(self):
        original = b"keep  these\r\nwords\r\n"
        write(self.path("words.wrd"), original)
        write(self.path("linked.txt"), original)
        os.link(self.path("linked.txt"), self.path("linked.wrd"))
        write(self.path("sym.txt"), original)
        os.symlink("sym.txt", self.path("sym.wrd"))
        write(self.path("later.txt"), b"x y")
        write(self.path("Sõnad.wrd"), original)
        arguments = ["words.wrd", "./words.wrd", "linked.txt", "sym.txt", "Sõnad.wrd"]
        if harness.TARGET.ignores_case:
            arguments += ["WORDS.WRD", "Words.Wrd", ".\\words.wrd", "SÕNAD.WRD", "sÕnAd.wrd"]
        for argument in arguments:
            with self.subTest(argument=argument):
                self.assertEqual(self.run_here([argument, "later.txt"]), (1, b"", report(
                    argument.encode() + b": Input and output are the same file")))
                self.assertFalse(os.path.exists(self.path("later.wrd")))
        self.assertEqual(read(self.path("words.wrd")), original)
        self.assertEqual(read(self.path("Sõnad.wrd")), original)
        self.assertEqual(read(self.path("linked.txt")), original)
        self.assertEqual(read(self.path("sym.txt")), original)

    def test_name_differing_in_case_writes_the_existing_output(self):
        skip_unless(harness.TARGET.ignores_case, "names that differ in letter case are different files here")
        write(self.path("Report.TXT"), b"a b")
        write(self.path("report.wrd"), b"old")
        self.assertEqual(self.run_here(["REPORT.txt"]), (0, b"", b""))
        self.assertEqual(self.files(), {"Report.TXT": b"a b", "report.wrd": lines(b"a\nb")})

    def test_over_long_names_are_refused(self):
        os.mkdir(self.path("d" * 100))
        fits = "d" * 100 + "/" + "f" * 155 + ".txt"        # 260 bytes, and so is its output
        write(self.path(fits), b"long name")
        too_long = "d" * 100 + "/" + "f" * 156 + ".txt"    # 261 bytes
        output_too_long = "d" * 100 + "/" + "f" * 159      # 260 bytes, output 264
        write(self.path(output_too_long), b"x")
        self.assertEqual(len(fits), 260)
        self.assertEqual(self.run_here([fits]), (0, b"", b""))
        self.assertEqual(read(self.path(fits[:-4] + ".wrd")), lines(b"long\nname"))
        for argument in (too_long, output_too_long, "x" * 5000):
            with self.subTest(length=len(argument)):
                before = self.files()
                self.assertEqual(self.run_here([argument]),
                                 (1, b"", report(argument.encode() + b": File name too long")))
                self.assertEqual(self.files(), before)

    def test_disk_filling_midway_fails_that_file_and_goes_on(self):
        # The new words go to a new file beside the output, which replaces it only after a
        # whole conversion: after the failure the old output, if any, is exactly as it was, of
        # the input's size or of another, the new file is gone, and the next file converts.
        skip_unless(harness.TARGET.posix, "a file-size limit is a Unix process limit")
        given = b"word " * 40000
        for old in (None, b"o" * len(given), b"old words"):
            with self.subTest(old_size=None if old is None else len(old)):
                write(self.path("big.txt"), given)
                write(self.path("small.txt"), b"a b c")
                write(self.path("small.wrd"), b"old small")
                expected = {"big.txt": given, "small.txt": b"a b c", "small.wrd": b"a\nb\nc"}
                if old is not None:
                    write(self.path("big.wrd"), old)
                    expected["big.wrd"] = old
                status, out, err = self.run_here(["big.txt", "small.txt"],
                                                 preexec=limit_file_size(50000))
                self.assertEqual((status, out, err), (1, b"", report(b"big.txt: File too large")))
                self.assertEqual(self.files(), expected)

    def test_full_device_as_output_fails_that_file_and_goes_on(self):
        skip_unless(harness.TARGET.posix, "a link to a Unix device is no output a Windows program opens")
        for size in (3, 100000):
            with self.subTest(size=size):
                write(self.path("a.txt"), b"w " * size)
                write(self.path("b.txt"), b"ok")
                if not os.path.islink(self.path("a.wrd")):
                    os.symlink("/dev/full", self.path("a.wrd"))
                self.assertEqual(self.run_here(["a.txt", "b.txt"]),
                                 (1, b"", report(b"a.txt: No space left on device")))
                self.assertEqual(read(self.path("b.wrd")), b"ok")
                self.assertEqual(read(self.path("a.txt")), b"w " * size)

    def test_closed_standard_error_never_lands_in_an_output(self):
        # Reports are due while files are open: a failed conversion (where a full device can be
        # the output) and a missing file.
        write(self.path("a.txt"), b"alpha beta")
        write(self.path("b.txt"), b"gamma")
        expected = {"a.txt": b"alpha beta", "a.wrd": lines(b"alpha\nbeta"), "b.txt": b"gamma"}
        if harness.TARGET.posix:
            os.symlink("/dev/full", self.path("b.wrd"))
        else:
            expected["b.wrd"] = b"gamma"
        status, out, err = self.run_here(["a.txt", "b.txt", "missing"],
                                         preexec=close_descriptor(2))
        self.assertEqual((status, out, err), (1, b"", b""))
        self.assertEqual(self.files(), expected)


class Names(TempDirTest):
    """Names in any script: each file is opened under exactly its own name, never under a
    look-alike that a code page puts in place of a character it lacks."""

    # Each name beside its look-alikes: the name with the character a code page's best fit makes
    # of it (α as a, U+2215 and U+FF0F as a slash, so a file in another directory).
    NAMES = {
        "Estonian": ("Sõnu ja väärtusi öösel üle šahti žürii.txt", []),
        "Cyrillic": ("слова.txt", []),
        "Greek": ("Ελληνικά.txt", []),
        "Japanese": ("単語.txt", []),
        "alpha": ("αb.txt", ["ab.txt"]),
        "division slash": ("sub∕x.txt", ["sub/x.txt"]),
        "fullwidth solidus": ("sub／y.txt", ["sub/y.txt"]),
        "beyond U+FFFF": ("𝄞 nõu.txt", []),
    }

    def test_each_name_converts_beside_itself_and_no_other_file_is_touched(self):
        os.mkdir(self.path("sub"))
        look_alikes = {}
        for _, (name, others) in self.NAMES.items():
            for other in others:
                look_alikes[other] = b"not to be read"
                look_alikes[other[:-len(".txt")] + ".wrd"] = b"not to be written"
        for name, data in look_alikes.items():
            write(self.path(name), data)
        for label, (name, _) in self.NAMES.items():
            with self.subTest(label):
                write(self.path(name), label.encode() + b"  words\r\n")
                self.assertEqual(self.run_here([name]), (0, b"", b""))
                self.assertEqual(read(self.path(name[:-len(".txt")] + ".wrd")),
                                 lines(label.encode().replace(b" ", b"\n") + b"\nwords"))
        expected = dict(look_alikes)
        for label, (name, _) in self.NAMES.items():
            expected[name] = label.encode() + b"  words\r\n"
            expected[name[:-len(".txt")] + ".wrd"] = lines(label.encode().replace(b" ", b"\n") + b"\nwords")
        self.assertEqual(self.files(), expected)

    def test_all_names_in_one_run(self):
        names = [name for name, _ in self.NAMES.values()]
        for name in names:
            write(self.path(name), b"a b")
        write(self.path("ab.wrd"), b"not to be written")
        self.assertEqual(self.run_here(names), (0, b"", b""))
        for name in names:
            self.assertEqual(read(self.path(name[:-len(".txt")] + ".wrd")), lines(b"a\nb"))
        self.assertEqual(read(self.path("ab.wrd")), b"not to be written")

    def test_missing_name_is_reported_under_that_name_in_utf8(self):
        # αb.txt is missing too, and must not be taken for ab.txt beside it.
        write(self.path("first.txt"), b"1 2")
        write(self.path("ab.txt"), b"not to be read")
        write(self.path("third.txt"), b"3 4")
        for missing in ("пропущено.txt", "αb.txt", "単語なし.txt"):
            with self.subTest(missing):
                self.assertEqual(self.run_here(["first.txt", missing, "third.txt"]),
                                 (1, b"", report(missing.encode() + b": No such file or directory")))
                self.assertEqual(read(self.path("first.wrd")), lines(b"1\n2"))
                self.assertFalse(os.path.exists(self.path("ab.wrd")))
                self.assertFalse(os.path.exists(self.path("third.wrd")))

    def test_the_length_limit_counts_characters_of_several_bytes(self):
        # Linux counts bytes, Windows UTF-16 units; the directories keep every component within
        # what the file system under the test holds (255 bytes).
        measure = harness.TARGET.name_length
        first, second = "õ" * (120 // measure("õ")), "ж" * (120 // measure("ж"))
        os.makedirs(self.path(os.path.join(first, second)))
        directory = first + "/" + second + "/"
        room = 260 - measure(directory) - len(".txt")
        stem = "単" * (room // measure("単")) + "a" * (room % measure("単"))
        fits = directory + stem + ".txt"
        self.assertEqual(measure(fits), 260)
        write(self.path(fits), b"long name")
        self.assertEqual(self.run_here([fits]), (0, b"", b""))
        self.assertEqual(read(self.path(directory + stem + ".wrd")), lines(b"long\nname"))
        too_long = directory + stem + "b.txt"                    # 261
        output_too_long = directory + stem + "wxyz"              # 260, its output 264
        write(self.path(too_long), b"x")
        write(self.path(output_too_long), b"x")
        for argument in (too_long, output_too_long):
            with self.subTest(length=measure(argument)):
                before = self.files()
                self.assertEqual(self.run_here([argument]),
                                 (1, b"", report(argument.encode() + b": File name too long")))
                self.assertEqual(self.files(), before)


def recipes_in(documents, pattern):
    """Every match of `pattern` in each document (the manual page's \\(dq read as a quote)."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = {}
    for document in documents:
        with open(os.path.join(root, document), encoding="utf-8") as f:
            found[document] = re.findall(pattern, f.read().replace("\\(dq", '"'))
    return found


def windows_recipes():
    """Each recipe for converting every text file in the README, the manual page and the usage
    text of the Windows package."""
    return recipes_in(("README.md", "docs/quorvel.1", "docs/usage-windows.txt"),
                      r"for %f in \(\*\.txt\) do quorvel (?:\"%f\"|%f)")


def powershell_recipes():
    """Each distinct recipe for redirecting standard streams from PowerShell, whose own `<` is
    a parse error and whose pipes re-encode text (cmd /c with the redirections quoted), in the
    README and the usage text of the Windows package."""
    found = recipes_in(("README.md", "docs/usage-windows.txt"), r'cmd /c "quorvel [^"\n]*"')
    return {document: sorted(set(recipes)) for document, recipes in found.items()}


def open_terminal():
    """A new pseudo-terminal, (master, slave); skips the calling test where none can be opened,
    as in a chroot without /dev/pts."""
    try:
        return pty.openpty()
    except OSError as error:
        raise unittest.SkipTest(f"no pseudo-terminal can be opened here ({error})")


def run_on_terminal(argv, cwd):
    """Runs `argv` with a terminal as its standard streams (for a Windows program under wine, a
    console) and returns (status, everything written to the terminal)."""
    master, slave = open_terminal()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd)
    os.close(slave)
    written, deadline = b"", time.monotonic() + 120
    try:
        # Helpers that wine starts may hold the terminal open after the program has ended: the
        # output is complete once the program has ended and the terminal stays quiet.
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone: every writer has closed it
                break
            if not chunk:
                break
            written += chunk
    finally:
        os.close(master)
    return proc.wait(timeout=60), written


class Terminal(TempDirTest):
    def test_names_show_as_typed_at_a_terminal(self):
        # Windows writes to a console as characters (WriteConsoleW), which wine shows on the
        # terminal in UTF-8; written as bytes, the name would pass through the console's code
        # page. On Linux a terminal takes the bytes of the name.
        status, written = run_on_terminal(harness.command(["пропущено αb.txt"]), self.dir)
        self.assertEqual(status, 1)
        self.assertIn("пропущено αb.txt: No such file or directory".encode(), written)
        directory = self.path("програма ξ 単")
        os.mkdir(directory)
        copy = os.path.join(directory, os.path.basename(harness.BINARY))
        shutil.copy2(harness.BINARY, copy)
        status, written = run_on_terminal([*harness.RUNNER, copy, "-h"], self.dir)
        self.assertEqual(status, 1)
        self.assertIn("програма ξ 単".encode(), written)
        self.assertIn(b"[-h] [fail...]", written)


class WindowsRecipes(TempDirTest):
    def test_every_document_gives_the_recipe_that_quotes_the_name(self):
        for document, recipes in windows_recipes().items():
            with self.subTest(document):
                self.assertEqual(recipes, ['for %f in (*.txt) do quorvel "%f"'])

    def type_at_the_prompt(self, recipes):
        """Types the one recipe that every document gives at the prompt of wine's cmd, in the
        test's directory, with quorvel.exe on the path."""
        recipe = {recipe for found in recipes.values() for recipe in found}
        self.assertEqual(len(recipe), 1)
        directory = "Z:" + os.path.dirname(harness.BINARY).replace("/", "\\")
        proc = subprocess.run([*harness.RUNNER, "cmd"], input=recipe.pop().encode() + b"\r\n",
                              cwd=self.dir, capture_output=True, env={**os.environ, "WINEPATH": directory})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_every_document_gives_one_recipe_for_powershell(self):
        for document, recipes in powershell_recipes().items():
            with self.subTest(document):
                self.assertEqual(recipes, ['cmd /c "quorvel < notes.txt > words.txt"'])

    def test_the_powershell_recipe_keeps_every_byte(self):
        # What PowerShell hands cmd, typed at the prompt of wine's cmd: the bytes go through
        # cmd's redirections untouched, in both directions.
        skip_unless(harness.TARGET.name == "windows", "the recipe is for Windows PowerShell")
        given = b"caf\xc3\xa9  \xe3\x80\x80x\r\n\xff\xfe b\n"
        write(self.path("notes.txt"), given)
        self.type_at_the_prompt(powershell_recipes())
        self.assertEqual(read(self.path("words.txt")), words_of(given))

    def test_the_recipe_converts_names_with_blanks_and_in_any_script(self):
        # Typed at the prompt of wine's cmd, as a user types it. (With cmd /c from a Linux shell
        # the quotes would not arrive as typed: wine writes a quote in an argument as \".)
        skip_unless(harness.TARGET.name == "windows", "the recipe is for the Windows command prompt")
        inputs = {"my notes.txt": b"a  b", "слова ü.txt": b"c d", "my": b"not to be read",
                  "my.wrd": b"not to be written"}
        for name, data in inputs.items():
            write(self.path(name), data)
        self.type_at_the_prompt(windows_recipes())
        self.assertEqual(self.files(), {**inputs, "my notes.wrd": lines(b"a\nb"),
                                        "слова ü.wrd": lines(b"c\nd")})


if __name__ == "__main__":
    harness.main(__doc__)

#!/usr/bin/env python3
"""End-to-end tests of the Windows program, run under wine: every stream in text mode.

Usage: test_windows.py --binary quorvel.exe --runner wine [unittest arguments]

What Windows does differently from the other hosts: CR LF is read as LF and 0x1A ends the input;
every LF written (standard output, failure reports, .wrd files) is stored as CR LF; wildcards
reach the program unexpanded and are no file name; names ignore letter case. The suite runs in
a wine prefix of its own, made in a temporary directory once per run.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import TempDirTest, read, run, write

CHUNK = 128 * 1024  # the program's read size: CR LF pairs are put across this boundary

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

_prefix = None


def setUpModule():
    """A fresh wine prefix for this run, made once (the first start takes a while), with a
    server that outlives each run of the program by 30 seconds, so the next one starts quickly
    and an interrupted suite leaves nothing running for long."""
    global _prefix
    _prefix = tempfile.mkdtemp(prefix="quorvel-wine-")
    os.environ.update(WINEPREFIX=_prefix, WINEDEBUG="-all",
                      # No offer to install Mono or Gecko while the prefix is made.
                      WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run(["wineserver", "-p30"], check=True)
    boot = subprocess.run([*harness.RUNNER, "wineboot", "--init"], capture_output=True, timeout=600)
    if boot.returncode != 0:
        raise RuntimeError("wineboot failed: " + boot.stderr.decode(errors="replace"))


def tearDownModule():
    subprocess.run(["wineserver", "-k"])
    subprocess.run(["wineserver", "-w"])
    shutil.rmtree(_prefix, ignore_errors=True)


def through_a_file(given, function):
    """Runs function(stdin_file=...) with `given` as standard input read from a file."""
    with tempfile.TemporaryFile() as source:
        source.write(given)
        source.seek(0)
        return function(stdin_file=source)


class StandardStreams(unittest.TestCase):
    CASES = [
        # name, stdin, expected stdout
        ("empty input", b"", b""),
        ("separators only", b" \t\r\n\n\0  \r\n", b""),
        ("as a user tries it", b"a  b\n", b"a\r\nb"),
        ("blanks, words and CR LF", b"  alpha beta\r\n", b"alpha\r\nbeta"),
        ("lone CRs separate words", b"x\r\ny\r\rz\r", b"x\r\ny\r\nz"),
        ("punctuation, vertical tab and form feed stay", b"Hello, a\vb\fc", b"Hello,\r\na\vb\fc"),
        ("high bytes unchanged", b"\xe4\xf5\xfc \x80\xff", b"\xe4\xf5\xfc\r\n\x80\xff"),
        ("0x1A ends the input", b"one two\x1athree four", b"one\r\ntwo"),
        ("0x1A first: nothing", b"\x1aword", b""),
        ("0x1A after separators", b"a \r\n\x1a b", b"a"),
        ("0x1A right after a CR", b"a\r\x1ab", b"a"),
    ]

    def test_conversion_table_from_a_pipe_and_from_a_file(self):
        for name, given, expected in self.CASES:
            with self.subTest(name, source="pipe"):
                self.assertEqual(run(stdin=given), (0, expected, b""))
            with self.subTest(name, source="file"):
                self.assertEqual(through_a_file(given, run), (0, expected, b""))

    def test_line_ends_across_the_read_size(self):
        # The runtime settles a CR at the end of its buffer by reading one byte ahead: a CR LF
        # split there is one LF, a lone CR stays a separator, and a read that leaves only an LF
        # is not the end of the input.
        pad = b"p" * (CHUNK - 1)
        cases = [
            ("CR LF across the boundary", pad + b"\r\nnext", pad + b"\r\nnext"),
            ("lone CR at the boundary", pad + b"\rnext", pad + b"\r\nnext"),
            ("CR at the boundary, then 0x1A", pad + b"\r\x1anext", pad),
            ("only CR LF pairs, then a word", b"\r\n" * (CHUNK + 7) + b"last", b"last"),
            ("words on CR LF lines", b"ab cd\r\n" * 60000, b"\r\n".join([b"ab", b"cd"] * 60000)),
        ]
        for name, given, expected in cases:
            with self.subTest(name, source="file"):
                self.assertEqual(through_a_file(given, run), (0, expected, b""))
            with self.subTest(name, source="pipe"):
                self.assertEqual(run(stdin=given), (0, expected, b""))

    def test_help_has_crlf_line_ends(self):
        status, out, err = run(["-h", "notes.txt"], stdin=b"not read")
        self.assertEqual((status, err), (1, b""))
        lines = out.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        program = lines[1][len(b"   "):-len(b" [-h] [fail...]")]
        self.assertTrue(program.lower().endswith(b"quorvel.exe"), program)
        self.assertEqual(out, b"".join(line.replace(b"%s", program) + b"\r\n" for line in USAGE_LINES))


class StandardStreamFaults(unittest.TestCase):
    def test_full_disk_is_reported(self):
        for size in (3, 100000):
            with self.subTest(size=size), open("/dev/full", "wb") as full:
                proc = subprocess.run(harness.command(), input=b"w " * size, stdout=full,
                                      stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr),
                                 (1, b"quorvel:: No space left on device\r\n"))

    def test_reader_closing_the_pipe_is_a_reported_failure(self):
        # There is no SIGPIPE: the write fails. Under wine, WriteFile answers
        # ERROR_PIPE_NOT_CONNECTED, which the runtime turns into EINVAL, "Invalid argument".
        with tempfile.TemporaryFile() as source:
            source.write(b"word " * 2000000)
            source.seek(0)
            proc = subprocess.Popen(harness.command(), stdin=source, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.stderr.close()
            self.assertEqual((proc.wait(timeout=60), err), (1, b"quorvel:: Invalid argument\r\n"))

    def test_closed_standard_output(self):
        proc = subprocess.run(harness.command(), input=b"a b", stderr=subprocess.PIPE,
                              preexec_fn=lambda: os.close(1))
        self.assertEqual((proc.returncode, proc.stderr), (1, b"quorvel:: Bad file descriptor\r\n"))

    def test_missing_standard_input(self):
        # Started from Linux, wine gives the program a handle even for a closed descriptor 0,
        # so a small Windows program starts quorvel without any standard input handle.
        launcher = os.environ.get("QUORVEL_RUN_WITHOUT_INPUT")
        if not launcher:
            self.skipTest("QUORVEL_RUN_WITHOUT_INPUT does not name the helper that starts a "
                          "program without standard input (ctest sets it)")
        program = "Z:" + harness.BINARY.replace("/", "\\")  # wine's drive Z: is the root
        proc = subprocess.run([*harness.RUNNER, launcher, program], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (1, b"", b"quorvel:: Bad file descriptor\r\n"))


class FileMode(TempDirTest):
    def test_outputs_have_crlf_and_0x1a_ends_each_input(self):
        write(self.path("a.txt"), b"  one two\r\n")
        write(self.path("b"), b"three\x1a four")
        write(self.path("c.d.e"), b"\r\n\r\nfour\tfive\rsix\r\n")
        self.assertEqual(self.run_here(["a.txt", "b", "c.d.e"]), (0, b"", b""))
        self.assertEqual(self.files(), {
            "a.txt": b"  one two\r\n", "a.wrd": b"one\r\ntwo",
            "b": b"three\x1a four", "b.wrd": b"three",
            "c.d.e": b"\r\n\r\nfour\tfive\rsix\r\n", "c.d.wrd": b"four\r\nfive\r\nsix"})

    def test_backslash_and_slash_both_separate_directories(self):
        os.mkdir(self.path("src.bak"))
        os.mkdir(self.path("sub"))
        write(self.path("src.bak/text"), b"a b")
        write(self.path("src.bak/more"), b"c d")
        write(self.path("x.y.txt"), b"e f")
        args = ["src.bak\\text", "src.bak/more", "sub\\..\\x.y.txt"]
        self.assertEqual(self.run_here(args), (0, b"", b""))
        self.assertEqual(read(self.path("src.bak/text.wrd")), b"a\r\nb")
        self.assertEqual(read(self.path("src.bak/more.wrd")), b"c\r\nd")
        self.assertEqual(read(self.path("x.y.wrd")), b"e\r\nf")
        self.assertFalse(os.path.exists(self.path("src.wrd")))

    def test_open_failures_end_the_run_with_crlf_reports(self):
        os.mkdir(self.path("folder"))
        os.mkdir(self.path("taken.wrd"))
        write(self.path("taken.txt"), b"x")
        write(self.path("first.txt"), b"1 2")
        write(self.path("third.txt"), b"3 4")
        cases = [
            ("missing file", "missing.txt", b"missing.txt: No such file or directory\r\n"),
            ("wildcard taken literally", "*.txt", b"*.txt: Invalid argument\r\n"),
            ("question mark", "t?ird.txt", b"t?ird.txt: Invalid argument\r\n"),
            ("the other help switch is a file name", "/?", b"/?: Invalid argument\r\n"),
            ("directory as input", "folder", b"folder: Permission denied\r\n"),
            ("directory named like the output", "taken.txt", b"taken.txt: Permission denied\r\n"),
            ("empty argument", "", b"No such file or directory\r\n"),
            ("over-long name", "x" * 300, b"x" * 300 + b": File name too long\r\n"),
        ]
        for name, argument, report in cases:
            with self.subTest(name):
                for leftover in ("first.wrd", "third.wrd"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.assertEqual(self.run_here(["first.txt", argument, "third.txt"]),
                                 (1, b"", report))
                self.assertEqual(read(self.path("first.wrd")), b"1\r\n2")
                self.assertFalse(os.path.exists(self.path("third.wrd")))
        self.assertFalse(os.path.exists(self.path("folder.wrd")))
        self.assertEqual(os.listdir(self.path("taken.wrd")), [])

    def test_read_only_output_is_reported_under_the_input(self):
        if os.geteuid() == 0:
            self.skipTest("run as root: wine stores a file's read-only state in its Unix "
                          "permissions, which do not stop root, so the output opens for writing")
        write(self.path("in.txt"), b"b")
        write(self.path("in.wrd"), b"protected")
        os.chmod(self.path("in.wrd"), 0o444)
        self.assertEqual(self.run_here(["in.txt"]), (1, b"", b"in.txt: Permission denied\r\n"))
        self.assertEqual(read(self.path("in.wrd")), b"protected")

    def test_input_is_never_its_own_output_whatever_the_letter_case(self):
        original = b"keep  these\r\nwords\r\n"
        write(self.path("notes.wrd"), original)
        write(self.path("linked.txt"), original)
        os.link(self.path("linked.txt"), self.path("linked.wrd"))
        write(self.path("later.txt"), b"x y")
        for argument in ("notes.wrd", "NOTES.WRD", "Notes.Wrd", ".\\notes.wrd", "linked.txt"):
            with self.subTest(argument=argument):
                self.assertEqual(self.run_here([argument, "later.txt"]),
                                 (1, b"", argument.encode() + b": Input and output are the same file\r\n"))
                self.assertFalse(os.path.exists(self.path("later.wrd")))
        self.assertEqual(read(self.path("notes.wrd")), original)
        self.assertEqual(read(self.path("linked.txt")), original)

    def test_name_differing_in_case_writes_the_existing_output(self):
        write(self.path("Report.TXT"), b"a b")
        write(self.path("report.wrd"), b"old")
        self.assertEqual(self.run_here(["REPORT.txt"]), (0, b"", b""))
        self.assertEqual(self.files(), {"Report.TXT": b"a b", "report.wrd": b"a\r\nb"})

    def test_closed_standard_error_never_lands_in_an_output(self):
        write(self.path("a.txt"), b"alpha beta")
        status, out, err = self.run_here(["a.txt", "missing"], preexec=lambda: os.close(2))
        self.assertEqual((status, out, err), (1, b"", b""))
        self.assertEqual(self.files(), {"a.txt": b"alpha beta", "a.wrd": b"alpha\r\nbeta"})


if __name__ == "__main__":
    harness.main(__doc__)

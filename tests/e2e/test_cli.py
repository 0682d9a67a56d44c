#!/usr/bin/env python3
"""End-to-end tests: run the built quorvel as a process and check bytes, reports, status and files.

Usage: test_cli.py --binary PATH [unittest arguments]
"""
import os
import re
import subprocess
import tempfile
import unittest

import harness
from harness import TempDirTest, limit_file_size, read, run, write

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


class StandardStreams(unittest.TestCase):
    CASES = [
        # name, stdin, expected stdout
        ("empty input", b"", b""),
        ("separators only", b" \t\r\n\n\0  \r\n", b""),
        ("blanks, words and CR LF", b"  alpha beta\r\n", b"alpha\nbeta"),
        ("two blanks, one, two, blanks, line end", b"  one two  \n", b"one\ntwo"),
        ("every mixture is one break", b"a \t\r\n\r\n \0\0 b\n\nc", b"a\nb\nc"),
        ("punctuation stays", b"Hello, world. it's well-known", b"Hello,\nworld.\nit's\nwell-known"),
        ("vertical tab, form feed and 0x1A are word bytes", b"a\vb\fc\x1Ad e", b"a\vb\fc\x1Ad\ne"),
        ("high bytes unchanged", b"\xe4\xf5\xfc \x80\xff", b"\xe4\xf5\xfc\n\x80\xff"),
    ]

    def test_conversion_table(self):
        for name, given, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(run(stdin=given), (0, expected, b""))

    def test_every_byte_value(self):
        given = bytes(range(256)) * 3
        words = [w for w in re.split(rb"[ \t\n\r\0]+", given) if w]
        self.assertEqual(run(stdin=given), (0, b"\n".join(words), b""))

    def test_word_of_several_megabytes(self):
        word = bytes(b"abcdefghij"[i % 10] for i in range(5 * 1024 * 1024 + 3))
        self.assertEqual(run(stdin=b"\n " + word + b" \n" + word + b"\t"),
                         (0, word + b"\n" + word, b""))

    def test_long_input_of_short_words(self):
        given = b"ab  c\td\r\n" * 200000
        self.assertEqual(run(stdin=given), (0, b"\n".join([b"ab", b"c", b"d"] * 200000), b""))

    def test_output_of_a_line_comes_before_the_input_ends(self):
        proc = subprocess.Popen([harness.BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"  alpha beta\n")
            proc.stdin.flush()
            self.assertEqual(os.read(proc.stdout.fileno(), 100), b"alpha\nbeta")
            proc.stdin.write(b"gamma\n")
            proc.stdin.close()
            self.assertEqual(proc.stdout.read(), b"\ngamma")
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()


class Help(TempDirTest):
    def usage(self, program):
        return b"".join(line.replace(b"%s", program) + b"\n" for line in USAGE_LINES)

    def test_help_prints_usage_with_argv0_as_received(self):
        for argv0 in ["quorvel", "./some dir/Q.EXE", "%s%d"]:
            with self.subTest(argv0=argv0):
                self.assertEqual(run(["-h"], stdin=b"words here", argv0=argv0),
                                 (1, self.usage(argv0.encode()), b""))

    def test_help_ignores_later_arguments_and_reads_nothing(self):
        write(self.path("notes.txt"), b"a b")
        status, out, err = self.run_here(["-h", "notes.txt"])
        self.assertEqual((status, err), (1, b""))
        self.assertEqual(self.files(), {"notes.txt": b"a b"})

    def test_only_exact_dash_h_as_first_argument_is_help(self):
        for args in (["-H"], ["--help"], ["/?"], ["-h "]):
            with self.subTest(args=args):
                expected = args[0].encode() + b": No such file or directory\n"
                self.assertEqual(self.run_here(args), (1, b"", expected))
        write(self.path("a.txt"), b"x y")
        self.assertEqual(self.run_here(["a.txt", "-h"]),
                         (1, b"", b"-h: No such file or directory\n"))
        self.assertEqual(read(self.path("a.wrd")), b"x\ny")


def close_descriptor(fd):
    return lambda: os.close(fd)


class StandardStreamFaults(unittest.TestCase):
    def test_full_disk_is_reported_for_small_and_large_output(self):
        for size in (3, 4096, 4097, 1 << 20):
            with self.subTest(size=size), open("/dev/full", "wb") as full:
                proc = subprocess.run([harness.BINARY], input=b"w" * size, stdout=full,
                                      stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr),
                                 (1, b"quorvel:: No space left on device\n"))

    def test_input_without_words_succeeds_even_to_a_full_disk(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([harness.BINARY], input=b" \n\t ", stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def test_closed_standard_input(self):
        self.assertEqual(run(preexec=close_descriptor(0), stdin_file=subprocess.DEVNULL),
                         (1, b"", b"quorvel:: Bad file descriptor\n"))

    def test_closed_standard_output(self):
        proc = subprocess.run([harness.BINARY], input=b"a b", stderr=subprocess.PIPE,
                              preexec_fn=close_descriptor(1))
        self.assertEqual((proc.returncode, proc.stderr), (1, b"quorvel:: Bad file descriptor\n"))

    def test_reader_closing_the_pipe_is_a_reported_failure(self):
        with tempfile.TemporaryFile() as source:
            source.write(b"word " * 2000000)
            source.seek(0)
            proc = subprocess.Popen([harness.BINARY], stdin=source, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.stderr.close()
            self.assertEqual((proc.wait(timeout=60), err), (1, b"quorvel:: Broken pipe\n"))

    def test_read_error_is_reported(self):
        with tempfile.TemporaryDirectory() as directory:
            fd = os.open(directory, os.O_RDONLY)
            try:
                status, out, err = run(stdin_file=fd)
            finally:
                os.close(fd)
        self.assertEqual((status, out, err), (1, b"", b"quorvel:: Permission denied\n"))


class FileMode(TempDirTest):
    def test_three_files_in_order(self):
        write(self.path("a.txt"), b"  one two\r\n")
        write(self.path("b"), b"three")
        write(self.path("c.d.e"), b"\n\nfour\tfive\n")
        self.assertEqual(self.run_here(["a.txt", "b", "c.d.e"]), (0, b"", b""))
        self.assertEqual(self.files(), {
            "a.txt": b"  one two\r\n", "a.wrd": b"one\ntwo",
            "b": b"three", "b.wrd": b"three",
            "c.d.e": b"\n\nfour\tfive\n", "c.d.wrd": b"four\nfive"})

    def test_outputs_are_written_in_argument_order(self):
        write(self.path("notes.txt"), b"from txt")
        write(self.path("notes.doc"), b"from doc")
        self.assertEqual(self.run_here(["notes.txt", "notes.doc"]), (0, b"", b""))
        self.assertEqual(read(self.path("notes.wrd")), b"from\ndoc")
        self.assertEqual(self.run_here(["notes.doc", "notes.txt", "notes.txt"]), (0, b"", b""))
        self.assertEqual(read(self.path("notes.wrd")), b"from\ntxt")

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
                         (1, b"", b"src.bak/text: No such file or directory\n"))
        self.assertEqual(self.run_here(["src.bak/text", "./notes", "sub/../sub/x.txt"]),
                         (0, b"", b""))
        self.assertEqual(read(self.path("src.bak/text.wrd")), b"a\nb")
        self.assertEqual(read(self.path("notes.wrd")), b"c\nd")
        self.assertEqual(read(self.path("sub/x.wrd")), b"e\nf")
        self.assertFalse(os.path.exists(self.path("src.wrd")))

    def test_open_failures_end_the_run(self):
        os.mkdir(self.path("folder"))
        os.mkdir(self.path("taken.wrd"))
        write(self.path("taken.txt"), b"x")
        write(self.path("first.txt"), b"1 2")
        write(self.path("third.txt"), b"3 4")
        cases = [
            ("missing file", "missing.txt", b"missing.txt: No such file or directory\n"),
            ("directory as input", "folder", b"folder: Permission denied\n"),
            ("directory named like the output", "taken.txt", b"taken.txt: Permission denied\n"),
            ("wildcard taken literally", "*.txt", b"*.txt: No such file or directory\n"),
            ("empty argument", "", b"No such file or directory\n"),
            ("path through a file", "first.txt/x", b"first.txt/x: No such file or directory\n"),
        ]
        for name, argument, report in cases:
            with self.subTest(name):
                for leftover in ("first.wrd", "third.wrd"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.assertEqual(self.run_here(["first.txt", argument, "third.txt"]),
                                 (1, b"", report))
                self.assertEqual(read(self.path("first.wrd")), b"1\n2")
                self.assertFalse(os.path.exists(self.path("third.wrd")))
        self.assertFalse(os.path.exists(self.path("folder.wrd")))
        self.assertFalse(os.path.exists(self.path("missing.wrd")))
        self.assertEqual(os.listdir(self.path("taken.wrd")), [])

    def test_unwritable_place_is_reported_under_the_input(self):
        # Root writes anywhere, so as root the program runs as nobody for this case.
        as_other_user = (lambda: os.setuid(65534)) if os.geteuid() == 0 else None
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("locked"))
        write(self.path("locked/in.txt"), b"a")
        write(self.path("in.txt"), b"b")
        write(self.path("in.wrd"), b"protected")
        os.chmod(self.path("in.wrd"), 0o444)
        os.chmod(self.path("locked"), 0o555)
        for argument in ("locked/in.txt", "in.txt"):
            with self.subTest(argument=argument):
                self.assertEqual(self.run_here([argument], preexec=as_other_user),
                                 (1, b"", argument.encode() + b": Permission denied\n"))
        self.assertEqual(os.listdir(self.path("locked")), ["in.txt"])
        self.assertEqual(read(self.path("in.wrd")), b"protected")
        os.chmod(self.path("locked"), 0o755)

    def test_input_is_never_its_own_output(self):
        original = b"keep  these\nwords\r\n"
        write(self.path("words.wrd"), original)
        write(self.path("linked.txt"), original)
        os.link(self.path("linked.txt"), self.path("linked.wrd"))
        write(self.path("sym.txt"), original)
        os.symlink("sym.txt", self.path("sym.wrd"))
        write(self.path("later.txt"), b"x y")
        for argument in ("words.wrd", "./words.wrd", "linked.txt", "sym.txt"):
            with self.subTest(argument=argument):
                self.assertEqual(self.run_here([argument, "later.txt"]),
                                 (1, b"", argument.encode() + b": Input and output are the same file\n"))
                self.assertFalse(os.path.exists(self.path("later.wrd")))
        self.assertEqual(read(self.path("words.wrd")), original)
        self.assertEqual(read(self.path("linked.txt")), original)
        self.assertEqual(read(self.path("sym.txt")), original)

    def test_over_long_names_are_refused(self):
        os.mkdir(self.path("d" * 100))
        fits = "d" * 100 + "/" + "f" * 155 + ".txt"        # 260 bytes, and so is its output
        write(self.path(fits), b"long name")
        too_long = "d" * 100 + "/" + "f" * 156 + ".txt"    # 261 bytes
        output_too_long = "d" * 100 + "/" + "f" * 159      # 260 bytes, output 264
        write(self.path(output_too_long), b"x")
        self.assertEqual(len(fits), 260)
        self.assertEqual(self.run_here([fits]), (0, b"", b""))
        self.assertEqual(read(self.path(fits[:-4] + ".wrd")), b"long\nname")
        for argument in (too_long, output_too_long, "x" * 5000):
            with self.subTest(length=len(argument)):
                before = self.files()
                self.assertEqual(self.run_here([argument]),
                                 (1, b"", argument.encode() + b": File name too long\n"))
                self.assertEqual(self.files(), before)

    def test_disk_filling_midway_fails_that_file_and_goes_on(self):
        write(self.path("big.txt"), b"word " * 40000)
        write(self.path("small.txt"), b"a b c")
        status, out, err = self.run_here(["big.txt", "small.txt"], preexec=limit_file_size(50000))
        self.assertEqual((status, out, err), (1, b"", b"big.txt: File too large\n"))
        self.assertEqual(read(self.path("big.wrd")), (b"word\n" * 10000)[:50000])
        self.assertEqual(read(self.path("small.wrd")), b"a\nb\nc")

    def test_full_device_as_output_fails_that_file_and_goes_on(self):
        for size in (3, 100000):
            with self.subTest(size=size):
                write(self.path("a.txt"), b"w " * size)
                write(self.path("b.txt"), b"ok")
                if not os.path.islink(self.path("a.wrd")):
                    os.symlink("/dev/full", self.path("a.wrd"))
                self.assertEqual(self.run_here(["a.txt", "b.txt"]),
                                 (1, b"", b"a.txt: No space left on device\n"))
                self.assertEqual(read(self.path("b.wrd")), b"ok")
                self.assertEqual(read(self.path("a.txt")), b"w " * size)

    def test_closed_standard_error_never_lands_in_an_output(self):
        write(self.path("a.txt"), b"alpha beta")
        write(self.path("b.txt"), b"gamma")
        os.symlink("/dev/full", self.path("b.wrd"))
        status, out, err = self.run_here(["a.txt", "b.txt", "missing"],
                                         preexec=close_descriptor(2))
        self.assertEqual((status, out, err), (1, b"", b""))
        self.assertEqual(read(self.path("a.wrd")), b"alpha\nbeta")
        self.assertEqual(read(self.path("a.txt")), b"alpha beta")


if __name__ == "__main__":
    harness.main(__doc__)

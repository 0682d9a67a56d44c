#!/usr/bin/env python3
"""Package tests: build the Debian package with CPack, check it with lintian, unpack it into a
scratch root with dpkg -x, and run what a user gets: the program and its manual page.

Usage: test_package.py --cpack CPACK --build-dir DIR --source-dir DIR --version X.Y.Z.W
                       --architecture ARCH [--runner "PROGRAM ARGS..."] [unittest arguments]

The runner runs the installed program where this machine cannot (qemu-aarch64 for arm64).
"""
import argparse
import gzip
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

ARGS = None
RUNNER = []

USAGE_LINES = [
    "Su'ntaks:",
    "   %s [-h] [fail...]",
    "Ka'surea argumendid:",
    "   -h /? spikker ekraanile.",
    "   fail sisend- ja v'aljundfailinimi ei tohi olla pikkem kui 260 m'arki",
    "Toime:",
    "   Loeb sisendit, teisendab seal so~nade",
    "   vahelise 'white space'-i reavahetuseks ja kirjutab",
    "   tulemuse va'ljundisse (v'aljundfaili laiendiks saab '.wrd'. ",
]

# The files of the package, and nothing else.
PACKAGE_FILES = {
    "usr/bin/quorvel",
    "usr/share/man/man1/quorvel.1.gz",
    "usr/share/doc/quorvel/copyright",
    "usr/share/doc/quorvel/changelog.gz",
}

# Every heading of the manual page, in order.
MANUAL_HEADINGS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                   "EXAMPLES", "DIAGNOSTICS", "NOTES", "BUGS", "SEE ALSO"]


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          **kwargs)


def words_of(data):
    return b"\n".join(w for w in re.split(rb"[ \t\n\r\0]+", data) if w)


def man_environment():
    """man run as a user would in a pipe: no pager, a fixed width, plain text."""
    env = dict(os.environ, MANWIDTH="80", PAGER="cat", MANPAGER="cat", LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    return env


def render_page(path):
    """The page as groff renders it for a terminal, without any bold or underlining."""
    proc = run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou", path])
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def usage_block(rendered):
    """The nine lines of the usage text as the page shows them, without the page's indent."""
    lines = rendered.splitlines()
    first = next(i for i, line in enumerate(lines) if line.strip() == "Su'ntaks:")
    indent = len(lines[first]) - len(lines[first].lstrip())
    return [line[indent:] for line in lines[first:first + len(USAGE_LINES)]]


class ManualPageSource(unittest.TestCase):
    """docs/quorvel.1 as it is in the repository."""

    def setUp(self):
        self.page = os.path.join(ARGS.source_dir, "docs", "quorvel.1")

    def test_renders_without_any_warning(self):
        status, out, err = render_page(self.page)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("quorvel - write every word of the input on a line of its own", out)

    def test_shows_the_usage_text_as_the_program_prints_it(self):
        _, out, _ = render_page(self.page)
        # A terminal shows no trailing blank, so line 9's last blank is not compared.
        expected = [line.replace("%s", "quorvel").rstrip() for line in USAGE_LINES]
        self.assertEqual([line.rstrip() for line in usage_block(out)], expected)


class DebianPackage(unittest.TestCase):
    """The .deb that `cpack -G DEB` makes from the build, unpacked with dpkg -x."""

    @classmethod
    def setUpClass(cls):
        cls._scratch = tempfile.TemporaryDirectory(prefix="quorvel-package-")
        cls.scratch = cls._scratch.name
        out_dir = os.path.join(cls.scratch, "out")
        proc = run([ARGS.cpack, "-G", "DEB", "-B", out_dir,
                    "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake")])
        if proc.returncode != 0:
            cls._scratch.cleanup()
            raise AssertionError("cpack failed:\n" + proc.stdout.decode() + proc.stderr.decode())
        cls.deb = os.path.join(out_dir, f"quorvel_{ARGS.version}_{ARGS.architecture}.deb")
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr/bin/quorvel")

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.decode().strip()

    def test_control_fields(self):
        expected = {"Package": "quorvel", "Version": ARGS.version, "Architecture": ARGS.architecture,
                    "Section": "utils", "Priority": "optional"}
        self.assertEqual({name: self.field(name) for name in expected}, expected)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        self.assertRegex(self.field("Depends"), r"(^|, )libc6 \(>= [0-9.]+\)")
        description = self.field("Description").splitlines()
        self.assertEqual(description[0], "write every word of the input on a line of its own")
        self.assertGreater(len(description), 1, "the long description is missing")

    def test_holds_the_program_its_page_and_its_documents(self):
        found = set()
        for base, _, names in os.walk(self.root):
            found.update(os.path.relpath(os.path.join(base, n), self.root) for n in names)
        self.assertEqual(found, PACKAGE_FILES)
        self.assertTrue(os.access(self.program, os.X_OK))

    def test_changelog_names_this_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/quorvel/changelog.gz")) as f:
            first = f.readline().decode()
        self.assertTrue(first.startswith(f"quorvel ({ARGS.version}) "), first)

    def test_lintian_finds_no_error(self):
        proc = run(["lintian", "--fail-on", "error", "--pedantic", "-I", self.deb])
        report = proc.stdout.decode()
        sys.stderr.write(report)  # warnings and notes are shown, errors fail
        self.assertEqual([line for line in report.splitlines() if line.startswith("E:")], [])
        self.assertEqual(proc.returncode, 0, report + proc.stderr.decode())

    def test_installed_program_converts_a_real_input(self):
        with open(os.path.join(ARGS.source_dir, "examples", "sample.txt"), "rb") as f:
            sample = f.read()
        proc = run([*RUNNER, self.program], input=sample)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, words_of(sample), b""))
        with tempfile.TemporaryDirectory(dir=self.scratch) as work:
            with open(os.path.join(work, "sample.txt"), "wb") as f:
                f.write(sample)
            proc = run([*RUNNER, self.program, "sample.txt"], cwd=work)
            self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
            with open(os.path.join(work, "sample.wrd"), "rb") as f:
                self.assertEqual(f.read(), words_of(sample))

    def test_installed_program_shows_its_usage(self):
        if RUNNER:  # qemu-user passes its -0 argument on as argument 0
            proc = run([*RUNNER, "-0", "quorvel", self.program, "-h"])
        else:
            proc = subprocess.run(["quorvel", "-h"], executable=self.program,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        expected = "".join(line.replace("%s", "quorvel") + "\n" for line in USAGE_LINES)
        self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr), (1, expected, b""))

    def test_man_shows_the_installed_page(self):
        page = os.path.join(self.root, "usr/share/man/man1/quorvel.1.gz")
        proc = run(["man", "--warnings", "-l", page], env=man_environment())
        out = proc.stdout.decode()
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        headings = [line for line in out.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
        self.assertEqual(headings, MANUAL_HEADINGS)
        self.assertRegex(out.splitlines()[-1], rf"^quorvel {re.escape(ARGS.version)} +2\d\d\d-")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--architecture", required=True)
    parser.add_argument("--runner", default="")
    ARGS, rest = parser.parse_known_args()
    RUNNER.extend(shlex.split(ARGS.runner))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

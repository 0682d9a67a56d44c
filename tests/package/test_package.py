#!/usr/bin/env python3
"""Package tests: build the Debian package with CPack, check it with lintian, unpack it into a
scratch root with dpkg -x, and run what a user gets: the program and its manual page; check
its copyright file against the licence and the code that the linker's map shows inside the
program, and its dates against the build's.

Usage: test_package.py --cpack CPACK --build-dir DIR --source-dir DIR --version X.Y.Z.W
                       --architecture ARCH --link-map MAP --source-date-epoch SECONDS
                       [--runner "PROGRAM ARGS..."] [unittest arguments]

The runner runs the installed program where this machine cannot (qemu-aarch64 for arm64).
"""
import argparse
import gzip
import io
import json
import os
import re
import shlex
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import notices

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

# The copyright file's paragraphs for Highway, when the program holds its kernels.
HIGHWAY_PARAGRAPHS = [
    {"Files": "hwy/*", "Copyright": "2019-2022 Google LLC", "License": "Apache-2.0"},
    {"License": "Apache-2.0"},
]

# Every heading of the manual page, in order.
MANUAL_HEADINGS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                   "EXAMPLES", "DIAGNOSTICS", "NOTES", "BUGS", "SEE ALSO"]


# lintian's findings that stay, each with its reason.
LINTIAN_EXPLAINED = {
    # The program is compiled with -D_FORTIFY_SOURCE=2, but each of its libc calls that takes a
    # buffer (read, memcpy, memmove, poll) gets it through a pointer whose size the compiler
    # cannot see there, or with a size it proves safe: nothing is left for glibc to check, so
    # no __*_chk function is linked, and lintian (like hardening-check) counts that as "no".
    "hardening-no-fortify-functions",
}

# What hardening-check must say of the installed program: the start of each answer.
HARDENING_EXPECTED = {
    "Position Independent Executable": "yes",
    "Stack protected": "yes",
    # As for lintian's hardening-no-fortify-functions above; the flag itself is checked in the
    # compile commands.
    "Fortify Source functions": ("yes", "no, only unprotected functions found!"),
    "Read-only relocations": "yes",
    "Immediate binding": "yes",
    # Probes are only needed for frames over a page; every frame of quorvel is kept under 4 KiB
    # (-Wframe-larger-than), so there is no probe to find.
    "Stack clash protection": ("yes", "unknown, no -fstack-clash-protection instructions found"),
    # The linker marks a program as protected only when every object in it is: Debian 12's
    # start-up files (Scrt1.o, crti.o) are not, so no program built here carries the mark (and
    # hardening-check looks for the x86 mark alone). Every function of quorvel's own code has its
    # landing pad (-fcf-protection; -mbranch-protection on Arm).
    "Control flow integrity": ("yes", "no, not found!"),
}


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          **kwargs)


def words_of(data):
    return b"\n".join(w for w in re.split(rb"[ \t\n\r\0]+", data) if w)


def licence_text(path):
    """The licence without its title and copyright line, as the copyright file quotes it."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("Permission is hereby"))
    return "\n".join(lines[first:])


def ar_members(path):
    """(name, mtime, data) of each member of an ar archive such as a .deb."""
    with open(path, "rb") as f:
        archive = f.read()
    assert archive.startswith(b"!<arch>\n"), path
    offset, members = 8, []
    while offset < len(archive):
        header = archive[offset:offset + 60]
        size = int(header[48:58])
        name = header[:16].decode().strip().rstrip("/")
        members.append((name, int(header[16:28]), archive[offset + 60:offset + 60 + size]))
        offset += 60 + size + size % 2
    return members


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file: field name -> first line, and the
    continuation lines of each field under "NAME+" (" ." lines as empty lines)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = {}
        name = None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                body = line[1:]
                fields[name + "+"] = fields.get(name + "+", []) + ["" if body == "." else body]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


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
        # Packed under the strictest umask: the package's modes must not depend on it.
        proc = run([ARGS.cpack, "-G", "DEB", "-B", out_dir,
                    "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake")],
                   preexec_fn=lambda: os.umask(0o077))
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

    def copyright_paragraphs(self):
        with open(os.path.join(self.root, "usr/share/doc/quorvel/copyright"),
                  encoding="utf-8") as f:
            return dep5_paragraphs(f.read())

    def test_copyright_file_says_the_licence_is_mit(self):
        header, files, *rest = self.copyright_paragraphs()
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual((header["Upstream-Name"], files["Files"], files["License"]),
                         ("quorvel", "*", "Expat"))
        self.assertEqual(files["Copyright"], "2026 the quorvel developers")
        licence = [p for p in rest if p.get("License") == "Expat" and "Files" not in p]
        self.assertEqual(len(licence), 1, "no stand-alone Expat licence paragraph")
        self.assertEqual("\n".join(licence[0]["License+"]),
                         licence_text(os.path.join(ARGS.source_dir, "LICENSE")))

    def test_copyright_file_carries_the_notices_that_the_program_owes(self):
        with open(ARGS.link_map, encoding="utf-8", errors="replace") as f:
            owed = notices.owed_notices(f.read())
        self.assertLessEqual(owed, {"highway"}, "the copyright file has no place for these")
        third_party = [{k: v for k, v in p.items() if not k.endswith("+") and k != "Comment"}
                       for p in self.copyright_paragraphs()[3:]]
        self.assertEqual(third_party, HIGHWAY_PARAGRAPHS if "highway" in owed else [])
        if "highway" in owed:
            apache = "\n".join(self.copyright_paragraphs()[-1]["License+"])
            self.assertIn('"/usr/share/common-licenses/Apache-2.0"', apache)

    def test_dates_come_from_the_build(self):
        epoch = ARGS.source_date_epoch
        day = time.strftime("%Y-%m-%d", time.gmtime(epoch))
        page = os.path.join(self.root, "usr/share/man/man1/quorvel.1.gz")
        with gzip.open(page) as f:
            title = next(line for line in f.read().decode().splitlines() if line.startswith(".TH"))
        self.assertEqual(title, f'.TH QUORVEL 1 {day} "quorvel {ARGS.version}" "User Commands"')
        with gzip.open(os.path.join(self.root, "usr/share/doc/quorvel/changelog.gz")) as f:
            trailer = f.read().decode().splitlines()[-1]
        stamp = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(epoch))
        self.assertTrue(trailer.startswith(" -- ") and trailer.endswith("  " + stamp), trailer)
        # Every member of the package, and every file in its two archives, has the build's time.
        for name, mtime, data in ar_members(self.deb):
            self.assertEqual(mtime, epoch, name)
            if name.startswith(("control.tar", "data.tar")):
                with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                    self.assertEqual({m.mtime for m in tar.getmembers()}, {epoch}, name)

    def test_files_have_the_modes_and_owner_of_a_system_package(self):
        data = next(d for name, _, d in ar_members(self.deb) if name.startswith("data.tar"))
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for member in tar.getmembers():
                executable = member.isdir() or member.name == "./usr/bin/quorvel"
                self.assertEqual((member.mode, member.uid, member.gid),
                                 (0o755 if executable else 0o644, 0, 0), member.name)

    def test_lintian_finds_nothing_left_unexplained(self):
        proc = run(["lintian", "--pedantic", "-I", self.deb])
        report = proc.stdout.decode()
        sys.stderr.write(report)
        tags = [line for line in report.splitlines() if re.match(r"^[EWIPXO]: ", line)]
        unexplained = [tag for tag in tags if tag.split()[2] not in LINTIAN_EXPLAINED]
        self.assertEqual(unexplained, [], report + proc.stderr.decode())
        self.assertIn(proc.returncode, (0, 2), report + proc.stderr.decode())

    def test_program_is_hardened(self):
        if not ARGS.hardened:
            self.skipTest("this build is not fully hardened (Debug or sanitized: no "
                          "_FORTIFY_SOURCE); the release, clang and Arm builds are checked")
        proc = run(["hardening-check", "--verbose", self.program])
        report = proc.stdout.decode()
        sys.stderr.write(report)
        found = dict(line.strip().split(": ", 1) for line in report.splitlines()[1:]
                     if ": " in line and not line.startswith("\t"))
        for check, allowed in HARDENING_EXPECTED.items():
            with self.subTest(check):
                self.assertTrue(found.get(check, "").startswith(allowed), f"{check}: {found.get(check)}")
        # What hardening-check cannot see in the program is checked where it is decided: every
        # source of the program is compiled with the flags.
        with open(os.path.join(ARGS.build_dir, "compile_commands.json")) as f:
            commands = [entry["command"] for entry in json.load(f)
                        if "/src/" in entry["file"].replace(os.sep, "/")]
        self.assertTrue(commands)
        flags = ["-fstack-protector-strong", "-fstack-clash-protection", "-D_FORTIFY_SOURCE=2",
                 "-fcf-protection" if ARGS.architecture == "amd64" else "-mbranch-protection=standard"]
        for command in commands:
            for flag in flags:
                self.assertIn(flag, command.split())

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
    parser.add_argument("--link-map", required=True)
    parser.add_argument("--source-date-epoch", type=int, required=True)
    parser.add_argument("--runner", default="")
    parser.add_argument("--hardened", type=lambda value: value == "1", default=False,
                        help="1 when the build has every hardening flag, so that the program "
                             "must show them; 0 otherwise")
    ARGS, rest = parser.parse_known_args()
    RUNNER.extend(shlex.split(ARGS.runner))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

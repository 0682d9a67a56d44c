#!/usr/bin/env python3
"""Package tests: build the Debian packages as Debian's builders do (dpkg-buildpackage -us -uc
-b in a clean Debian 12 chroot with nothing but the Build-Depends installed, build-time tests
included; see debian_build.py), run their autopkgtest in another clean chroot, check the .deb
and the .changes with lintian, unpack the package into a scratch root with dpkg -x, and run
what a user gets: the program and its manual page; check its hardening, its copyright file
against the code that the linker's map shows inside the program (the notices it owes), its
dates against debian/changelog's, and its debug symbols. What debian/ says and lintian and dh
check already (control fields, the changelog and copyright installed, file modes) is not
checked again. Make the source release and the Debian source package from it, and build the
release as a user does. Cross-build the arm64 package (dpkg-buildpackage -a arm64
-Pcross,nocheck) and run its program under qemu-user.

Usage: test_package.py [--source-dir DIR] [--out-dir DIR] [unittest arguments]

--out-dir keeps the packages and the .changes there.
"""
import argparse
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from email.utils import parsedate_to_datetime

import debian_build
import notices

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from output_model import words_of  # noqa: E402

ARGS = None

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

# The files of the package, and nothing else (dh installs the changelog as changelog.Debian.gz,
# and no other, and the lintian overrides with their reasons).
PACKAGE_FILES = {
    "usr/bin/quorvel",
    "usr/share/man/man1/quorvel.1.gz",
    "usr/share/doc/quorvel/copyright",
    "usr/share/doc/quorvel/changelog.Debian.gz",
    "usr/share/lintian/overrides/quorvel",
}

# The files of quorvel-dask: the command and its page; and those of python3-quorvel-dask beside
# its Python modules (and the metadata of its distribution) in Debian's dist-packages.
DASK_PACKAGE_FILES = {
    "usr/bin/quorvel-dask",
    "usr/share/man/man1/quorvel-dask.1.gz",
    "usr/share/doc/quorvel-dask/copyright",
    "usr/share/doc/quorvel-dask/changelog.Debian.gz",
    "usr/share/lintian/overrides/quorvel-dask",
}
DASK_MODULE_PACKAGE_FILES = {
    "usr/share/doc/python3-quorvel-dask/copyright",
    "usr/share/doc/python3-quorvel-dask/changelog.Debian.gz",
    "usr/share/lintian/overrides/python3-quorvel-dask",
}
DIST_PACKAGES = "usr/lib/python3/dist-packages"

# Every heading of the manual page, in order.
MANUAL_HEADINGS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                   "EXAMPLES", "DIAGNOSTICS", "NOTES", "BUGS", "SEE ALSO"]


# lintian's findings that stay: each is overridden, with its reason, in
# debian/PACKAGE.lintian-overrides.
LINTIAN_OVERRIDDEN = {"quorvel": {"initial-upload-closes-no-bugs", "unknown-field"},
                      "quorvel-dask": {"initial-upload-closes-no-bugs"},
                      "python3-quorvel-dask": {"initial-upload-closes-no-bugs"}}
# Debian 12's lintian does not know Static-Built-Using (see debian/quorvel.lintian-overrides);
# debhelper copies the field to the -dbgsym package too, which carries no overrides.
LINTIAN_DBGSYM_UNKNOWN_FIELD = "W: quorvel-dbgsym: unknown-field Static-Built-Using"
# Informational and pedantic tags on the source package for an upstream location that quorvel
# does not have yet: no public homepage, repository, bug tracker or download page to watch.
LINTIAN_NO_UPSTREAM_LOCATION = {
    "debian-watch-file-is-missing", "no-homepage-field", "upstream-metadata-file-is-missing",
    "upstream-metadata-missing-bug-tracking", "upstream-metadata-missing-repository",
}

# What hardening-check must say of the installed program: the start of each answer.
HARDENING_EXPECTED = {
    "Position Independent Executable": "yes",
    "Stack protected": "yes",
    # The program formats descriptor paths with snprintf, which glibc checks; the flag itself is
    # also checked in the compile commands.
    "Fortify Source functions": "yes",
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


def dask_modules():
    """The modules of quorvel-dask in the sources (python/quorvel_dask/), by name."""
    return {name for name in os.listdir(os.path.join(ARGS.source_dir, "python", "quorvel_dask"))
            if name.endswith(".py")}


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          **kwargs)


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


class DaskManualPageSource(unittest.TestCase):
    """python/quorvel-dask.1 as it is in the repository: every option of the command on it."""

    def test_renders_without_any_warning_and_names_every_option(self):
        status, out, err = render_page(os.path.join(ARGS.source_dir, "python", "quorvel-dask.1"))
        self.assertEqual((status, err), (0, ""))
        self.assertIn("quorvel-dask - run quorvel over a corpus on a Dask cluster", out)
        sys.path.insert(0, os.path.join(ARGS.source_dir, "python"))
        from quorvel_dask.cli import parser_of_options  # pylint: disable=import-outside-toplevel
        options = [each for action in parser_of_options()._actions  # pylint: disable=protected-access
                   for each in action.option_strings]
        self.assertIn("--scheduler-file", options)
        for option in [*options, "_SUCCESS", "_temporary", "DASK_SCHEDULER_ADDRESS"]:
            self.assertIn(option, out)


class SourceTree(unittest.TestCase):
    """debian/ as it is in the sources, before anything is built."""

    def test_news_begins_with_the_project_version(self):
        with open(os.path.join(ARGS.source_dir, "NEWS"), encoding="utf-8") as f:
            entries = re.findall(r"^quorvel ([0-9.]+) \(\d{4}-\d\d-\d\d\)$", f.read(), re.M)
        self.assertTrue(entries, "NEWS has no entry \"quorvel VERSION (YYYY-MM-DD)\"")
        self.assertEqual(entries[0], debian_build.project_version(ARGS.source_dir))

    def test_changelog_has_the_project_version_with_a_debian_revision(self):
        version = debian_build.changelog_field(ARGS.source_dir, "Version")
        upstream, _, revision = version.rpartition("-")
        self.assertEqual(upstream, debian_build.project_version(ARGS.source_dir),
                         "debian/changelog and project(VERSION) in CMakeLists.txt disagree")
        self.assertRegex(revision, r"^[0-9]+$")

    def test_copyright_names_only_files_that_exist(self):
        with open(os.path.join(ARGS.source_dir, "debian/copyright"), encoding="utf-8") as f:
            paragraphs = dep5_paragraphs(f.read())
        names = debian_build.source_files(ARGS.source_dir)
        patterns = [pattern for p in paragraphs if "Files" in p
                    for pattern in (p["Files"].split() + " ".join(p.get("Files+", [])).split())]
        self.assertTrue(patterns)
        for pattern in patterns:
            regex = re.escape(pattern).replace(r"\*", ".*").replace(r"\?", ".")
            self.assertTrue(any(re.fullmatch(regex, name) for name in names),
                            f"Files: {pattern} matches no file of the sources")


def lintian_tags(path):
    """lintian's tags on a package, an upload or a source package, pedantic ones and overridden
    ones included; the report goes to standard error."""
    proc = run(["lintian", "--pedantic", "-I", "-E", "--show-overrides", path])
    report = proc.stdout.decode()
    sys.stderr.write(report)
    if proc.returncode != 0:
        raise AssertionError(f"lintian {path}: status {proc.returncode}\n" + report
                             + proc.stderr.decode())
    return [line for line in report.splitlines() if re.match(r"^[EWIPXO]: ", line)]


class SourcePackage(unittest.TestCase):
    """The source release (scripts/source-release) and the Debian source package made from it
    (dpkg-buildpackage -S)."""

    def test_lintian_finds_only_the_missing_upstream_location(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-source-") as scratch:
            dsc = debian_build.build_source(ARGS.source_dir, scratch)
            tags = lintian_tags(dsc)
        # Experimental tags (X:) are left out: they find lines over 512 characters in the fuzz
        # corpora and in docs/reliability.md's tables, which are data.
        left = [tag for tag in tags if not tag.startswith("X: ")
                and not (tag[0] in "IP" and tag.split()[3] in LINTIAN_NO_UPSTREAM_LOCATION)]
        self.assertEqual(left, [])

    def test_release_holds_only_the_files_that_git_tracks(self):
        # What a build in the checkout leaves behind (the package's build tree, a note) stays
        # out of the release; the release's own date is in it.
        with tempfile.TemporaryDirectory(prefix="quorvel-release-") as scratch:
            copy = os.path.join(scratch, "quorvel")
            debian_build.copy_sources(ARGS.source_dir, copy, link_git=True)
            for name in ("obj-x86_64-linux-gnu/CMakeCache.txt", "notes.txt"):
                os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
                with open(os.path.join(copy, name), "w") as f:
                    f.write("left by a build\n")
            tarball = debian_build.source_release(copy, os.path.join(scratch, "out"))
            with tarfile.open(tarball) as archive:
                names = {n for n in archive.getnames()}
            top = os.path.basename(tarball)[:-len(".tar.xz")]
            tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ARGS.source_dir,
                                     stdout=subprocess.PIPE, check=True).stdout.decode().split("\0")
            expected = {f"{top}/{n}" for n in tracked
                        if n and not n.startswith("debian/")
                        and os.path.isfile(os.path.join(ARGS.source_dir, n))}
            self.assertEqual(names, expected | {f"{top}/SOURCE_DATE_EPOCH"})

    def test_release_builds_and_installs_without_debian(self):
        # A user's build of the release: configure, build and install, with no debian/ and no
        # git, and no SOURCE_DATE_EPOCH given: the release dates the build itself. The
        # documents installed are the project's NEWS and licence.
        with tempfile.TemporaryDirectory(prefix="quorvel-release-") as scratch:
            tarball = debian_build.source_release(ARGS.source_dir, scratch)
            with tarfile.open(tarball) as archive:
                names = archive.getnames()
                archive.extractall(scratch)
            top = os.path.basename(tarball)[:-len(".tar.xz")]
            self.assertFalse([n for n in names if not n.startswith(top + "/")
                              or n.startswith(top + "/debian/")], "outside the top or in debian/")
            sources, build, root = (os.path.join(scratch, n) for n in (top, "build", "root"))
            env = dict(os.environ)
            env.pop("SOURCE_DATE_EPOCH", None)
            for argv in (["cmake", "-S", sources, "-B", build, "-G", "Ninja",
                          "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                         ["cmake", "--build", build],
                         ["cmake", "--install", build, "--prefix", "/usr/local"]):
                proc = subprocess.run(argv, env=dict(env, DESTDIR=root), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT)
                self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
                self.assertNotIn("CMake Warning", proc.stdout.decode(errors="replace"))
            installed = {os.path.relpath(os.path.join(base, n), root)
                         for base, _, files in os.walk(root) for n in files}
            self.assertEqual(installed, {"usr/local/bin/quorvel",
                                         "usr/local/share/man/man1/quorvel.1.gz",
                                         "usr/local/share/doc/quorvel/NEWS",
                                         "usr/local/share/doc/quorvel/LICENSE"})
            released = int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ARGS.source_dir,
                                          stdout=subprocess.PIPE, check=True).stdout)
            with gzip.open(os.path.join(root, "usr/local/share/man/man1/quorvel.1.gz")) as f:
                title = next(line for line in f.read().decode().splitlines()
                             if line.startswith(".TH"))
            self.assertIn(time.strftime(" %Y-%m-%d ", time.gmtime(released)), title)


class DebianPackage(unittest.TestCase):
    """The packages that dpkg-buildpackage -us -uc -b makes in a clean Debian 12 chroot with
    nothing but the Build-Depends installed (debian_build.build_in_chroot), quorvel unpacked
    with dpkg -x; and their autopkgtest in another clean chroot."""

    @classmethod
    def setUpClass(cls):
        cls._scratch = tempfile.TemporaryDirectory(prefix="quorvel-package-")
        cls.scratch = cls._scratch.name
        cls.sources = os.path.join(cls.scratch, "quorvel")
        try:
            made, cls.log, seconds = debian_build.build_in_chroot(
                ARGS.source_dir, cls.scratch, cache_dir=cls.apt_cache())
        except AssertionError:
            cls._scratch.cleanup()
            raise
        sys.stderr.write(f"dpkg-buildpackage -us -uc -b in a clean chroot: {seconds:.1f} s\n")
        cls.debs = sorted(path for name, path in made.items() if name.endswith(".deb"))
        cls.version = debian_build.changelog_field(ARGS.source_dir, "Version")
        cls.architecture = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                                          check=True).stdout.decode().strip()
        suffix = f"_{cls.version}_{cls.architecture}"
        cls.deb = made[f"quorvel{suffix}.deb"]
        cls.dbgsym = made[f"quorvel-dbgsym{suffix}.deb"]
        cls.changes = made[f"quorvel{suffix}.changes"]
        cls.dask_deb = made[f"quorvel-dask_{cls.version}_all.deb"]
        cls.module_deb = made[f"python3-quorvel-dask_{cls.version}_all.deb"]
        if ARGS.out_dir:
            shutil.rmtree(ARGS.out_dir, ignore_errors=True)
            os.makedirs(ARGS.out_dir)
            for path in made.values():
                shutil.copy(path, ARGS.out_dir)
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr/bin/quorvel")
        cls.dask_root = os.path.join(cls.scratch, "dask-root")
        subprocess.run(["dpkg", "-x", cls.dask_deb, cls.dask_root], check=True)
        cls.module_root = os.path.join(cls.scratch, "module-root")
        subprocess.run(["dpkg", "-x", cls.module_deb, cls.module_root], check=True)
        cls.build_dir = os.path.join(cls.sources, "obj-" + subprocess.run(
            ["dpkg-architecture", "-qDEB_HOST_GNU_TYPE"], stdout=subprocess.PIPE,
            check=True).stdout.decode().strip())
        changelog_date = debian_build.changelog_field(ARGS.source_dir, "Date")
        cls.epoch = int(parsedate_to_datetime(changelog_date).timestamp())

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    @classmethod
    def apt_cache(cls):
        """The packages fetched for the clean chroots, kept for the next chroot of this run."""
        return os.path.join(cls.scratch, "apt-cache")

    def field(self, name, deb=None):
        return run(["dpkg-deb", "-f", deb or self.deb, name]).stdout.decode().strip()

    def test_autopkgtest_passes_in_a_clean_chroot(self):
        # The tests of debian/tests/control against these packages, on a system that has only
        # what the tests declare: an undeclared dependency fails here.
        out_dir = os.path.join(self.scratch, "autopkgtest")
        debian_build.copy_sources(ARGS.source_dir, os.path.join(out_dir, "quorvel"))
        status, log, seconds = debian_build.autopkgtest_in_chroot(
            self.debs, os.path.join(out_dir, "quorvel"), out_dir, cache_dir=self.apt_cache())
        sys.stderr.write(f"autopkgtest in a clean chroot: {seconds:.1f} s\n")
        summary = log[log.find("@@@@@@@@@@@@@@@@@@@@ summary"):]
        self.assertEqual(status, 0, log[-8000:])
        self.assertNotIn("FAIL", summary, summary)

    def test_static_built_using_names_the_highway_it_was_built_with(self):
        # Static-Built-Using, not Built-Using: Highway's licence does not ask for its source
        # to be kept with the package.
        highway = run(["dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})",
                       f"libhwy-dev:{self.architecture}"]).stdout.decode()
        self.assertRegex(highway, r"^highway \(= \S+\)$")
        self.assertEqual((self.field("Static-Built-Using"), self.field("Built-Using")), (highway, ""))

    def test_holds_the_program_its_page_and_its_documents(self):
        found = set()
        for base, _, names in os.walk(self.root):
            found.update(os.path.relpath(os.path.join(base, n), self.root) for n in names)
        self.assertEqual(found, PACKAGE_FILES)
        self.assertTrue(os.access(self.program, os.X_OK))

    def test_dask_packages_hold_the_command_its_page_and_its_modules(self):
        found = set()
        for base, _, names in os.walk(self.dask_root):
            found.update(os.path.relpath(os.path.join(base, n), self.dask_root) for n in names)
        self.assertEqual(found, DASK_PACKAGE_FILES)
        found = set()
        for base, _, names in os.walk(self.module_root):
            found.update(os.path.relpath(os.path.join(base, n), self.module_root) for n in names)
        modules = {os.path.relpath(name, f"{DIST_PACKAGES}/quorvel_dask") for name in found
                   if name.startswith(f"{DIST_PACKAGES}/quorvel_dask/")}
        self.assertEqual(modules, dask_modules())
        metadata = {name for name in found if re.match(
            rf"{DIST_PACKAGES}/quorvel_dask-{re.escape(self.version.split('-')[0])}"
            r"\.dist-info/", name)}
        self.assertTrue(metadata, found)
        self.assertEqual(found - metadata - {f"{DIST_PACKAGES}/quorvel_dask/{name}"
                                             for name in modules}, DASK_MODULE_PACKAGE_FILES)
        # The command's package needs the module's of the same version; the module needs
        # quorvel from the same source; the progress bar is optional.
        self.assertIn(f"python3-quorvel-dask (= {self.version})",
                      self.field("Depends", self.dask_deb))
        depends = self.field("Depends", self.module_deb)
        self.assertIn(f"quorvel (>= {self.version})", depends)
        self.assertNotIn("tqdm", depends)
        self.assertIn("python3-tqdm", self.field("Recommends", self.module_deb))
        command = os.path.join(self.dask_root, "usr/bin/quorvel-dask")
        with open(command, "rb") as source:
            self.assertEqual(source.readline(), b"#!/usr/bin/python3\n")
        # The unpacked command answers its help, naming the modes, _SUCCESS and the join.
        proc = subprocess.run([command, "--help"], stdout=subprocess.PIPE, check=True,
                              env={**os.environ, "PYTHONPATH": os.path.join(self.module_root,
                                                                            DIST_PACKAGES)})
        for text in [b"file mode", b"words mode", b"parts mode", b"_SUCCESS", b"head -c -1"]:
            self.assertIn(text, proc.stdout)

    def test_debug_symbols_are_in_the_dbgsym_package(self):
        notes = run(["readelf", "-n", self.program]).stdout.decode()
        build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
        self.assertEqual(self.field("Build-Ids", self.dbgsym), build_id)
        self.assertEqual(self.field("Depends", self.dbgsym), f"quorvel (= {self.version})")
        listing = run(["dpkg-deb", "-c", self.dbgsym]).stdout.decode()
        self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", listing)
        sections = run(["readelf", "-S", self.program]).stdout.decode()
        self.assertNotIn(".debug_info", sections, "the packaged program is not stripped")

    def copyright_paragraphs(self):
        with open(os.path.join(self.root, "usr/share/doc/quorvel/copyright"),
                  encoding="utf-8") as f:
            return dep5_paragraphs(f.read())

    def test_copyright_file_carries_the_notices_that_the_program_owes(self):
        with open(os.path.join(self.build_dir, "src/quorvel.map"), encoding="utf-8",
                  errors="replace") as f:
            owed = notices.owed_notices(f.read())
        self.assertLessEqual(owed, {"highway"}, "the copyright file has no place for these")
        header, *rest = self.copyright_paragraphs()
        # No file of Highway is in the sources, so no Files paragraph can name it: the header
        # says where Highway's part of the program comes from and carries its notice.
        comment = "\n".join([header.get("Comment", ""), *header.get("Comment+", [])])
        self.assertEqual({p["License"] for p in rest}, {"Expat"})
        highway_notice = ["Copyright 2019-2022 Google LLC",
                          'Licensed under the Apache License, Version 2.0 (the "License");',
                          '"/usr/share/common-licenses/Apache-2.0"']
        for line in highway_notice:
            self.assertEqual(line in comment, "highway" in owed, line)

    def test_dates_come_from_debian_changelog(self):
        day = time.strftime("%Y-%m-%d", time.gmtime(self.epoch))
        page = os.path.join(self.root, "usr/share/man/man1/quorvel.1.gz")
        with gzip.open(page) as f:
            title = next(line for line in f.read().decode().splitlines() if line.startswith(".TH"))
        upstream = debian_build.project_version(ARGS.source_dir)
        self.assertEqual(title, f'.TH QUORVEL 1 {day} "quorvel {upstream}" "User Commands"')
        # Every file in the package's two archives has the changelog's time.
        for deb in (self.deb, self.dbgsym):
            for name, _, data in ar_members(deb):
                if name.startswith(("control.tar", "data.tar")):
                    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                        self.assertEqual({m.mtime for m in tar.getmembers()}, {self.epoch}, name)

    def test_lintian_finds_nothing_left_unexplained(self):
        # The .changes takes in every package. An overridden tag reads "O: PACKAGE: TAG ...".
        tags = lintian_tags(self.changes)
        unexplained = [tag for tag in tags
                       if not (tag.startswith("O: ") and tag.split()[2]
                               in LINTIAN_OVERRIDDEN.get(tag.split()[1].rstrip(":"), set()))
                       and tag != LINTIAN_DBGSYM_UNKNOWN_FIELD]
        self.assertEqual(unexplained, [])
        for package, expected in LINTIAN_OVERRIDDEN.items():
            with open(os.path.join(ARGS.source_dir, f"debian/{package}.lintian-overrides")) as f:
                overridden = {line.split()[0] for line in f if line.strip() and line[0] != "#"}
            self.assertEqual(overridden, expected, package)

    def test_program_is_hardened(self):
        proc = run(["hardening-check", "--verbose", self.program])
        report = proc.stdout.decode()
        sys.stderr.write(report)
        found = dict(line.strip().split(": ", 1) for line in report.splitlines()[1:]
                     if ": " in line and not line.startswith("\t"))
        for check, allowed in HARDENING_EXPECTED.items():
            with self.subTest(check):
                self.assertTrue(found.get(check, "").startswith(allowed), f"{check}: {found.get(check)}")

    def test_every_hardening_flag_is_given_once(self):
        # What hardening-check cannot see in the program is checked where it is decided: every
        # source of the program is compiled with each flag once, dpkg-buildflags' own or the
        # project's where dpkg-buildflags gives none of its kind.
        with open(os.path.join(self.build_dir, "compile_commands.json")) as f:
            commands = [entry["command"] for entry in json.load(f)
                        if "/src/" in entry["file"].replace(os.sep, "/")]
        self.assertTrue(commands)
        flags = ["-fstack-protector-strong", "-fstack-clash-protection", "-D_FORTIFY_SOURCE=2",
                 "-fcf-protection" if self.architecture == "amd64" else "-mbranch-protection=standard"]
        for command in commands:
            words = command.split()
            self.assertEqual({flag: words.count(flag) for flag in flags},
                             dict.fromkeys(flags, 1), command)
            # dpkg-buildflags' -O2 first, then the -O3 that debian/rules appends.
            self.assertEqual([w for w in words if re.fullmatch(r"-O[0-9s]", w)][-1], "-O3")
        link = next((line for line in self.log.splitlines() if " -o src/quorvel " in line), None)
        self.assertTrue(link, "the program's link command is not in the build's output")
        for flag in ("-Wl,-z,relro", "-Wl,-z,now"):
            self.assertEqual(link.split().count(flag), 1, link)

    def test_installed_program_converts_a_real_input(self):
        with open(os.path.join(ARGS.source_dir, "examples", "sample.txt"), "rb") as f:
            sample = f.read()
        proc = run([self.program], input=sample)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, words_of(sample), b""))
        with tempfile.TemporaryDirectory(dir=self.scratch) as work:
            with open(os.path.join(work, "sample.txt"), "wb") as f:
                f.write(sample)
            proc = run([self.program, "sample.txt"], cwd=work)
            self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
            with open(os.path.join(work, "sample.wrd"), "rb") as f:
                self.assertEqual(f.read(), words_of(sample))

    def test_installed_program_shows_its_usage(self):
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
        upstream = debian_build.project_version(ARGS.source_dir)
        self.assertRegex(out.splitlines()[-1], rf"^quorvel {re.escape(upstream)} +2\d\d\d-")


class CrossBuiltPackage(unittest.TestCase):
    """The package for 64-bit Arm, cross-built as a porter builds it (dpkg-buildpackage -a arm64
    -Pcross,nocheck -us -uc -b, with the arm64 Build-Depends installed), and its program run
    under qemu-user."""

    ARCHITECTURE = "arm64"
    EMULATOR = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu",
                "-E", "LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib"]

    @classmethod
    def setUpClass(cls):
        cls._scratch = tempfile.TemporaryDirectory(prefix="quorvel-cross-package-")
        cls.scratch = cls._scratch.name
        try:
            made, cls.log, seconds = debian_build.build(
                ARGS.source_dir, os.path.join(cls.scratch, "quorvel"),
                env=dict(os.environ, DEB_BUILD_OPTIONS="nocheck"),
                options=("-a", cls.ARCHITECTURE, "-Pcross,nocheck"))
        except AssertionError:
            cls._scratch.cleanup()
            raise
        sys.stderr.write(f"dpkg-buildpackage -a {cls.ARCHITECTURE} -Pcross,nocheck -us -uc -b: "
                         f"{seconds:.1f} s\n")
        version = debian_build.changelog_field(ARGS.source_dir, "Version")
        cls.deb = made[f"quorvel_{version}_{cls.ARCHITECTURE}.deb"]
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr/bin/quorvel")

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def test_is_built_for_its_architecture_with_its_highway(self):
        field = run(["dpkg-deb", "-f", self.deb, "Architecture", "Static-Built-Using"]).stdout.decode()
        highway = run(["dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})",
                       f"libhwy-dev:{self.ARCHITECTURE}"]).stdout.decode()
        self.assertEqual(field.splitlines(), [f"Architecture: {self.ARCHITECTURE}",
                                              f"Static-Built-Using: {highway}"])

    def test_program_converts_a_real_input_under_qemu(self):
        with open(os.path.join(ARGS.source_dir, "examples", "sample.txt"), "rb") as f:
            sample = f.read()
        proc = run([*self.EMULATOR, self.program], input=sample)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, words_of(sample), b""))


def main():
    global ARGS
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--out-dir")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

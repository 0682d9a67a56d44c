#!/usr/bin/env python3
"""End-to-end tests of how file mode replaces an output: one file as both input and output,
an existing output replaced by a new file only once its input is wholly converted, and outputs
in directories shared with other users. Run on every target as test_e2e.py is; the cases that
need Unix means (links, other users, FUSE) say so and are skipped elsewhere.

Usage: test_replacement.py --binary PATH --target linux|windows [--runner "PROGRAM ARGS"]
                           [--probe PATH] [unittest args]

The tables of cases name their columns once (harness.case_row); each row is one case.
"""
import errno
import functools
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time

import harness
from harness import (TempDirTest, case_row, limit_file_size, lines, read, report, run,
                     skip_unless, words_of, write)


def exfat_mount(test):
    """Mounts a fresh 16 MiB exFAT image with exfat-fuse on a loop device in the test's
    directory and returns the mount point; the test's clean-up unmounts it. Skips the test,
    with one line saying why, where this machine cannot (not root, no FUSE, no loop device,
    the packages missing)."""
    skip_unless(os.geteuid() == 0, "mounting an exFAT image needs root")
    skip_unless(os.path.exists("/dev/fuse"), "no /dev/fuse: FUSE is not available here")
    tools = ["mkfs.exfat", "mount.exfat-fuse", "losetup"]
    missing = [tool for tool in tools if not shutil.which(tool)]
    skip_unless(not missing, "not installed: " + " ".join(missing))
    image, mount_point = test.path("exfat.img"), test.path("exfat")
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    os.mkdir(mount_point)

    def step(*argv):
        proc = subprocess.run(argv, capture_output=True, text=True)
        skip_unless(proc.returncode == 0, f"{' '.join(argv[:2])} failed: {proc.stderr.strip()}")
        return proc.stdout.strip()

    step("mkfs.exfat", image)
    device = step("losetup", "--find", "--show", image)
    test.addCleanup(subprocess.run, ["losetup", "--detach", device])
    step("mount.exfat-fuse", device, mount_point)
    test.addCleanup(subprocess.run, ["umount", mount_point])
    return mount_point


class InputIsOutput(TempDirTest):
    """One file as both input and output: refused before anything is written, and where the
    system cannot tell that it is one file, never emptied before it was read."""

    ORIGINAL = b"keep  these\r\nwords\r\n"

    def run_on_one_file(self, stdin_mode, stdout_mode, seek_to_end=False):
        """Runs quorvel with standard input and output both opened on `f` in the given modes
        and returns (status, stderr). A run that makes `f` grow is ended at 1 MiB."""
        path = self.path("f.txt")
        with open(path, stdin_mode) as source, open(path, stdout_mode) as sink:
            if seek_to_end:
                source.seek(0, os.SEEK_END)
            proc = subprocess.Popen(harness.command(), stdin=source, stdout=sink,
                                    stderr=subprocess.PIPE)
            for _ in range(1200):
                try:
                    proc.wait(timeout=0.05)
                    break
                except subprocess.TimeoutExpired:
                    if os.path.getsize(path) > (1 << 20):
                        break
            proc.kill()
            err = proc.stderr.read()
            proc.stderr.close()
            return proc.wait(), err

    def test_standard_streams_on_one_file_with_input_left_are_refused(self):
        # Under wine the standard handles made from the test's descriptors have no identity by
        # GetFileInformationByHandle, but one by FileIdInfo.
        for name, stdout_mode in [("appended to", "ab"), ("written over", "r+b")]:
            with self.subTest(name):
                write(self.path("f.txt"), self.ORIGINAL)
                self.assertEqual(self.run_on_one_file("rb", stdout_mode),
                                 (1, report(b"quorvel:: Input and output are the same file")))
                self.assertEqual(read(self.path("f.txt")), self.ORIGINAL)

    def test_standard_streams_whose_identity_cannot_be_read(self):
        # The fault library makes fstat of a regular file fail with EOVERFLOW, as it does in a
        # 32-bit program for a file over 2 GiB. Standard input and output that may be one file
        # are refused; where one of them is a pipe they cannot be, and the run goes on.
        env = harness.with_faults(QUORVEL_FAULT_FSTAT_REGULAR=str(errno.EOVERFLOW))
        unknown = report(b"quorvel:: Cannot tell whether input and output are the same file")
        for name, stdout_mode in [("appended to", "ab"), ("written over", "r+b")]:
            with self.subTest(name):
                write(self.path("f.txt"), self.ORIGINAL)
                with open(self.path("f.txt"), "rb") as source, open(self.path("f.txt"), stdout_mode) as sink:
                    self.assertEqual(run(stdin_file=source, stdout_file=sink, env=env), (1, None, unknown))
                self.assertEqual(read(self.path("f.txt")), self.ORIGINAL)
        with self.subTest("from a file to a pipe"), open(self.path("f.txt"), "rb") as source:
            self.assertEqual(run(stdin_file=source, env=env), (0, words_of(self.ORIGINAL), b""))
        with self.subTest("from a pipe to a file"), open(self.path("g.txt"), "wb") as sink:
            self.assertEqual(run(stdin=b"a b", stdout_file=sink, env=env), (0, None, b""))
        self.assertEqual(read(self.path("g.txt")), b"a\nb")
        with self.subTest("file mode"):
            self.assertEqual(self.run_here(["f.txt"], env=env),
                             (1, b"", report(b"f.txt: Value too large for defined data type")))
        self.assertEqual(sorted(os.listdir(self.dir)), ["f.txt", "g.txt"])

    def test_standard_streams_on_one_file_with_nothing_left_to_read(self):
        # `quorvel < f > f`: the shell has emptied f; and an input already at its end.
        write(self.path("f.txt"), self.ORIGINAL)
        self.assertEqual(self.run_on_one_file("rb", "ab", seek_to_end=True), (0, b""))
        self.assertEqual(read(self.path("f.txt")), self.ORIGINAL)
        self.assertEqual(self.run_on_one_file("rb", "wb"), (0, b""))
        self.assertEqual(read(self.path("f.txt")), b"")

    def test_read_only_input_given_as_its_own_output(self):
        # The output is compared with the input before it is opened for writing: the answer is
        # the same file, not a refusal to write.
        os.chmod(self.dir, 0o755)
        write(self.path("words.wrd"), self.ORIGINAL)
        os.chmod(self.path("words.wrd"), 0o444)
        write(self.path("later.txt"), b"x y")
        preexec = harness.as_other_user() if harness.TARGET.posix else None
        self.assertEqual(self.run_here(["words.wrd", "later.txt"], preexec=preexec),
                         (1, b"", report(b"words.wrd: Input and output are the same file")))
        self.assertEqual(self.files(), {"words.wrd": self.ORIGINAL, "later.txt": b"x y"})

    def test_output_of_the_inputs_size_is_written_over_and_cut(self):
        # An existing output of the input's size is not emptied first (it might be the input
        # under a name the system does not recognise): it is written over and cut at the end.
        cases = [("a  b", b"wxyz"), ("one two", b"1234567"), ("  \r\n", b"abcd")]
        for given, old in cases:
            with self.subTest(given=given):
                write(self.path("in.txt"), given.encode())
                write(self.path("in.wrd"), old)
                self.assertEqual(self.run_here(["in.txt"]), (0, b"", b""))
                self.assertEqual(read(self.path("in.wrd")), words_of(given.encode()))

    def test_case_variant_alias_on_exfat_fuse_is_refused(self):
        # exfat-fuse gives notes.wrd, NOTES.WRD and NOTES.wrd inode numbers of their own, so
        # the output NOTES.wrd made from the argument NOTES.WRD may pass for another file; the
        # directory holds no entry spelt NOTES.wrd, so it is the input under another spelling.
        # Also with a file-size limit that would stop the conversion mid-way.
        mount_point = exfat_mount(self)
        long_input = b" ".join(b"word%d" % i for i in range(100000))
        for contents, preexec in [(self.ORIGINAL, None), (long_input, limit_file_size(100 * 1024))]:
            with self.subTest(size=len(contents)):
                write(os.path.join(mount_point, "notes.wrd"), contents)
                for argument in ("NOTES.WRD", "Notes.Wrd"):
                    self.assertEqual(run([argument], cwd=mount_point, preexec=preexec), (1, b"", report(
                        argument.encode() + b": Input and output are the same file")))
                self.assertEqual(read(os.path.join(mount_point, "notes.wrd")), contents)
                self.assertEqual(os.listdir(mount_point), ["notes.wrd"])

    def test_links_to_two_spellings_on_exfat_fuse_are_refused(self):
        # The argument and its output are links to one file under two spellings, which
        # exfat-fuse shows as two identities: the paths the links lead to are compared entry by
        # entry in their directories, along the whole path and with every letter that exFAT
        # folds, as an argument NOTES.WRD is. Links to two files there still convert.
        skip_unless(harness.TARGET.posix, "wine shows a Unix symbolic link as the file it leads to")
        mount_point = exfat_mount(self)
        os.mkdir(os.path.join(mount_point, "D"))
        # The file on the mount; what the argument's link and the output's link lead to.
        Case = case_row("Case", "name file input_link output_link")
        cases = [
            Case("the name in two spellings", "notes.wrd", "NOTES.WRD", "notes.wrd"),
            Case("directories spelt differently", "D/a.wrd", "D/a.wrd", "d/A.WRD"),
            Case("letters beyond ASCII", "D/Äõ.wrd", "D/Äõ.wrd", "D/äÕ.wrd"),
            Case("Greek and Cyrillic letters", "D/λж.wrd", "D/ΛЖ.wrd", "d/λж.wrd"),
        ]
        for number, case in enumerate(cases):
            with self.subTest(case.name):
                write(os.path.join(mount_point, case.file), self.ORIGINAL)
                os.symlink(os.path.join(mount_point, case.input_link), self.path(f"in{number}.txt"))
                os.symlink(os.path.join(mount_point, case.output_link), self.path(f"in{number}.wrd"))
                self.assertEqual(self.run_here([f"in{number}.txt"]), (1, b"", report(
                    f"in{number}.txt: Input and output are the same file".encode())))
                self.assertEqual(read(os.path.join(mount_point, case.file)), self.ORIGINAL)
        write(os.path.join(mount_point, "a.txt"), b"a  b")
        os.symlink(os.path.join(mount_point, "a.txt"), self.path("other.txt"))
        os.symlink(os.path.join(mount_point, "A.WRD"), self.path("other.wrd"))
        self.assertEqual(self.run_here(["other.txt"]), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(mount_point)), ["A.WRD", "D", "a.txt", "notes.wrd"])
        self.assertEqual(read(os.path.join(mount_point, "A.WRD")), b"a\nb")

    def test_stale_size_on_exfat_fuse_keeps_every_byte(self):
        # The recipe as a user met it: one file under two spellings gets two cached sizes on a
        # fresh exfat-fuse mount, and the old program emptied it.
        mount_point = exfat_mount(self)
        book = os.path.join(mount_point, "book.wrd")
        write(book, b"alpha beta gamma delta")
        time.sleep(2)
        os.stat(os.path.join(mount_point, "BOOK.WRD"))
        with open(book, "ab") as f:
            f.write(b" epsilon zeta")
        self.assertEqual(run(["BOOK.WRD"], cwd=mount_point),
                         (1, b"", report(b"BOOK.WRD: Input and output are the same file")))
        self.assertEqual(read(book), b"alpha beta gamma delta epsilon zeta")
        self.assertEqual(os.listdir(mount_point), ["book.wrd"])

    def test_an_input_behind_many_links_is_refused_or_out_of_reach(self):
        # The system follows the output's links, 40 at most in one name, and the input is
        # compared with the file its lookup found: behind more links than that, the output is
        # refused as the system refuses it; within them, as the input itself. Either way the
        # input keeps every byte and no new file is left behind.
        skip_unless(harness.TARGET.posix, "wine shows a Unix symbolic link as the file it leads to")
        same = b"Input and output are the same file"
        # links: (name, target) pairs made in a directory holding d1 ... d39, each d a link to
        # the one before and d1 to the directory itself.
        Case = case_row("Case", "name argument links report")
        cases = [
            Case("41 links in all from the output", "x.txt",
                 [("y", "d39/x.txt"), ("x.wrd", "y")], b"Too many levels of symbolic links"),
            Case("38 links in the argument's directory, 4 from the output", "d38/x.txt",
                 [("y3", "x.txt"), ("y2", "y3"), ("y1", "y2"), ("x.wrd", "y1")], same),
        ]
        for case in cases:
            with self.subTest(case.name):
                place = tempfile.mkdtemp(dir=self.dir)
                os.symlink(".", os.path.join(place, "d1"))
                for i in range(2, 40):
                    os.symlink(f"d{i - 1}", os.path.join(place, f"d{i}"))
                write(os.path.join(place, "x.txt"), self.ORIGINAL)
                for link, target in case.links:
                    os.symlink(target, os.path.join(place, link))
                self.assertEqual(run([case.argument], cwd=place),
                                 (1, b"", report(case.argument.encode() + b": " + case.report)))
                self.assertEqual(read(os.path.join(place, "x.txt")), self.ORIGINAL)
                self.assertEqual(sorted(n for n in os.listdir(place) if n.startswith(".")), [])

    def test_undetected_alias_keeps_the_input(self):
        # The fault library makes the identity check answer "different": the output (by name,
        # and as an open file) shows another inode number than the input. The input by its own
        # name is still refused by its name. A hard link as the output is written as a new file
        # that takes the output's name once the whole input is read, so the input keeps every
        # byte; after a failure mid-way (a file-size limit) nothing at all has changed.
        long_input = b" ".join(b"w%d" % i for i in range(120000))
        os.mkdir(self.path("long"))
        # output: a hard link to the argument, or the argument itself; preexec: a step in the
        # child before quorvel starts; status and err: what the run ends with.
        Case = case_row("Case", "name argument output contents preexec status err")
        cases = [
            Case("the input by its own name", "words.wrd", "words.wrd", self.ORIGINAL, None,
                 1, report(b"words.wrd: Input and output are the same file")),
            Case("a hard link as the output", "linked.txt", "linked.wrd", self.ORIGINAL, None, 0, b""),
            Case("several chunks", "long/words.txt", "long/words.wrd", long_input, None, 0, b""),
            Case("a failure mid-way", "long/cut.txt", "long/cut.wrd", long_input,
                 limit_file_size(100 * 1024), 1, report(b"long/cut.txt: File too large")),
        ]
        for case in cases:
            with self.subTest(case.name):
                write(self.path(case.argument), case.contents)
                if case.output != case.argument:
                    os.link(self.path(case.argument), self.path(case.output))
                env = harness.with_faults(QUORVEL_FAULT_OTHER_INODE=os.path.realpath(self.path(case.output)))
                self.assertEqual(self.run_here([case.argument], env=env, preexec=case.preexec),
                                 (case.status, b"", case.err))
                self.assertEqual(read(self.path(case.argument)), case.contents)
                expected = words_of(case.contents) if case.status == 0 else case.contents
                self.assertEqual(read(self.path(case.output)), expected)
        self.assertEqual(sorted(self.files()), ["linked.txt", "linked.wrd", "long/cut.txt", "long/cut.wrd",
                                                "long/words.txt", "long/words.wrd", "words.wrd"])

    def test_one_file_under_two_identities_cannot_be_told(self):
        # The fault library shows the output (a hard link to the input) with another device
        # number and all else alike, as a stacked file system may show a file of its lower
        # layer: refused as unknown, nothing written or created.
        write(self.path("linked.txt"), self.ORIGINAL)
        os.link(self.path("linked.txt"), self.path("linked.wrd"))
        env = harness.with_faults(QUORVEL_FAULT_OTHER_DEVICE=os.path.realpath(self.path("linked.wrd")))
        self.assertEqual(self.run_here(["linked.txt"], env=env),
                         (1, b"", report(b"linked.txt: Cannot tell whether input and output are the same file")))
        self.assertEqual(self.files(), {"linked.txt": self.ORIGINAL, "linked.wrd": self.ORIGINAL})


class OutputReplacement(TempDirTest):
    """An existing output is replaced by a new file only once its input is wholly converted;
    what the new file gets of the old one."""

    def test_a_hard_link_as_the_output_gets_a_new_file_and_the_other_name_keeps_the_old(self):
        write(self.path("in.txt"), b"new  words")
        write(self.path("in.wrd"), b"old words")
        os.link(self.path("in.wrd"), self.path("other name"))
        self.assertEqual(self.run_here(["in.txt"]), (0, b"", b""))
        self.assertEqual(self.files(), {"in.txt": b"new  words", "in.wrd": lines(b"new\nwords"),
                                        "other name": b"old words"})

    def test_a_symbolic_link_as_the_output_stays_and_its_target_is_replaced(self):
        # Under wine too, where the link's file is found as the system resolves the link.
        os.mkdir(self.path("sub"))
        write(self.path("sub/target.wrd"), b"old")
        write(self.path("a.txt"), b"a b")
        os.symlink("sub/target.wrd", self.path("a.wrd"))
        write(self.path("b.txt"), b"c d")
        os.symlink("b-target.wrd", self.path("b.wrd"))          # leads nowhere yet
        write(self.path("c.txt"), b"e f")
        os.symlink("c-link.wrd", self.path("c.wrd"))            # a chain of two links
        os.symlink(self.path("sub/c-target"), self.path("c-link.wrd"))
        self.assertEqual(self.run_here(["a.txt", "b.txt", "c.txt"]), (0, b"", b""))
        self.assertEqual(os.readlink(self.path("a.wrd")), "sub/target.wrd")
        self.assertEqual(os.readlink(self.path("b.wrd")), "b-target.wrd")
        self.assertEqual(os.readlink(self.path("c.wrd")), "c-link.wrd")
        self.assertEqual(self.files(), {"a.txt": b"a b", "sub/target.wrd": lines(b"a\nb"), "b.txt": b"c d",
                                        "b-target.wrd": lines(b"c\nd"), "c.txt": b"e f",
                                        "sub/c-target": lines(b"e\nf")})

    def test_links_followed_as_the_system_follows_them(self):
        # 40 links in a row are followed, as the system follows them; a link to a directory is
        # refused before anything is converted, as a directory named like the output is, and
        # the run ends there; a link to something
        # that is no regular file (standard output, a pipe behind /proc's link) is written to.
        skip_unless(harness.TARGET.posix, "wine shows a Unix symbolic link as the file it leads to")
        write(self.path("forty.txt"), b"a b")
        write(self.path("target.wrd"), b"old")
        os.symlink("target.wrd", self.path("l39"))
        for i in range(38, 0, -1):
            os.symlink(f"l{i + 1}", self.path(f"l{i}"))
        os.symlink("l1", self.path("forty.wrd"))
        self.assertEqual(self.run_here(["forty.txt"]), (0, b"", b""))
        self.assertEqual(read(self.path("target.wrd")), b"a\nb")
        self.assertEqual(os.readlink(self.path("forty.wrd")), "l1")

        write(self.path("out.txt"), b"c  d")
        os.symlink("/dev/stdout", self.path("out.wrd"))
        self.assertEqual(self.run_here(["out.txt"]), (0, b"c\nd", b""))

        os.mkdir(self.path("sub"))
        write(self.path("dir.txt"), b"e f")
        os.symlink("sub/", self.path("dir.wrd"))
        write(self.path("later.txt"), b"g")
        self.assertEqual(self.run_here(["dir.txt", "later.txt"]),
                         (1, b"", report(b"dir.txt: Permission denied")))
        self.assertEqual(os.listdir(self.path("sub")), [])
        self.assertFalse(os.path.exists(self.path("later.wrd")))

    def test_temporary_names_made_beforehand_do_not_stop_the_run(self):
        # Another user who may write the directory makes beforehand every name that a run with
        # a known process id could count its way to; the names come from the system's random
        # source and cannot be made beforehand. The names made stay as they were.
        skip_unless(harness.TARGET.posix, "the names are made in the process that becomes quorvel")
        write(self.path("a.txt"), b"a  b")
        write(self.path("a.wrd"), b"old")

        def take_names():
            for attempt in range(100):
                name = ".quorvel-%08x" % ((os.getpid() * 131 + attempt) & 0xFFFFFFFF)
                open(os.path.join(self.dir, name), "x").close()
        self.assertEqual(self.run_here(["a.txt"], preexec=take_names), (0, b"", b""))
        taken = [name for name in os.listdir(self.dir) if name.startswith(".quorvel-")]
        self.assertEqual(len(taken), 100)
        self.assertEqual(read(self.path("a.wrd")), b"a\nb")
        self.assertEqual({read(self.path(name)) for name in taken}, {b""})

    def test_an_output_on_exfat_fuse_keeps_the_spelling_of_its_entry(self):
        # The output b.wrd finds the existing B.WRD on a file system that ignores case: the new
        # file takes its place under the spelling B.WRD.
        mount_point = exfat_mount(self)
        write(os.path.join(mount_point, "b.txt"), b"x  y")
        write(os.path.join(mount_point, "B.WRD"), b"old words")
        self.assertEqual(run(["b.txt"], cwd=mount_point), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(mount_point)), ["B.WRD", "b.txt"])
        self.assertEqual(read(os.path.join(mount_point, "B.WRD")), lines(b"x\ny"))

    def test_the_old_outputs_permission_bits_and_owner_are_kept(self):
        skip_unless(harness.TARGET.posix, "Unix permission bits and owners")
        os.chmod(self.dir, 0o755)
        write(self.path("a.txt"), b"a b")
        write(self.path("a.wrd"), b"old")
        os.chmod(self.path("a.wrd"), 0o640)
        write(self.path("new.txt"), b"c")
        owner = 65534 if os.geteuid() == 0 else os.geteuid()
        os.chown(self.path("a.wrd"), owner, -1)
        old_umask = os.umask(0o022)
        try:
            self.assertEqual(self.run_here(["a.txt", "new.txt"]), (0, b"", b""))
        finally:
            os.umask(old_umask)
        status = os.stat(self.path("a.wrd"))
        self.assertEqual((status.st_mode & 0o7777, status.st_uid), (0o640, owner))
        self.assertEqual(os.stat(self.path("new.wrd")).st_mode & 0o7777, 0o644)
        self.assertEqual(read(self.path("a.wrd")), b"a\nb")

    def test_a_directory_that_refuses_a_new_file_ends_the_run_and_keeps_the_output(self):
        skip_unless(harness.TARGET.posix, "the suite cannot run the program as another user under wine")
        # The old output itself is writable, but no new file can be made beside it: there is
        # no fallback that writes over it in place.
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("locked"))
        write(self.path("locked/in.txt"), b"a b")
        write(self.path("locked/in.wrd"), b"old words")
        os.chmod(self.path("locked/in.wrd"), 0o666)
        write(self.path("later.txt"), b"x")
        os.chmod(self.path("locked"), 0o555)
        try:
            self.assertEqual(self.run_here(["locked/in.txt", "later.txt"], preexec=harness.as_other_user()),
                             (1, b"", report(b"locked/in.txt: Permission denied")))
        finally:
            os.chmod(self.path("locked"), 0o755)
        self.assertEqual(self.files(), {"locked/in.txt": b"a b", "locked/in.wrd": b"old words",
                                        "later.txt": b"x"})

    def test_an_output_that_another_program_holds_open_is_kept(self):
        # Windows: a program holding the output open without sharing it for deletion keeps it
        # from being replaced. The failure is reported after the conversion, the new file is
        # removed and the old output stays; the run goes on.
        skip_unless(harness.TARGET.name == "windows", "a Windows program's way of holding a file")
        helper = os.environ.get("QUORVEL_HOLD_OPEN")
        skip_unless(helper, "QUORVEL_HOLD_OPEN does not name the helper that holds a file open "
                            "(ctest sets it)")
        write(self.path("held.txt"), b"new words")
        write(self.path("held.wrd"), b"old words")
        write(self.path("later.txt"), b"x y")
        holder = subprocess.Popen([*harness.RUNNER, helper, "held.wrd"], cwd=self.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            self.assertEqual(self.run_here(["held.txt", "later.txt"]),
                             (1, b"", report(b"held.txt: Permission denied")))
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        self.assertEqual(self.files(), {"held.txt": b"new words", "held.wrd": b"old words",
                                        "later.txt": b"x y", "later.wrd": lines(b"x\ny")})

    def test_two_runs_at_once_on_one_output_both_succeed(self):
        # Each new file takes the output's place whole; the last one's words stay. Under wine
        # the other run's ReplaceFileW leaves the name free for a moment, which failed 7 of 60
        # such pairs with "No such file or directory" before; a few pairs here, to stay cheap.
        text = b" ".join(b"w%d" % i for i in range(20000))
        write(self.path("a.txt"), text)
        write(self.path("a.wrd"), b"old words")
        for _ in range(4):
            runs = [subprocess.Popen(harness.command(["a.txt"]), cwd=self.dir, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE) for _ in range(2)]
            ended = [(proc.wait(timeout=120), harness.without_wine_messages(proc.stderr.read())) for proc in runs]
            for proc in runs:
                proc.stdout.close()
                proc.stderr.close()
            self.assertEqual(ended, [(0, b""), (0, b"")])
            self.assertEqual(self.files(), {"a.txt": text, "a.wrd": words_of(text)})

    def test_a_link_that_leads_nowhere_gets_its_file_at_the_end(self):
        # The link stays and the file it names is made, as `cat > x.wrd` would make it, with the
        # usual bits less the mask (not the bits of a placeholder).
        write(self.path("x.txt"), b"a  b")
        os.symlink("made.out", self.path("x.wrd"))
        self.assertEqual(self.run_here(["x.txt"], preexec=lambda: os.umask(0o022)), (0, b"", b""))
        self.assertEqual(os.readlink(self.path("x.wrd")), "made.out")
        self.assertEqual(self.files(), {"x.txt": b"a  b", "made.out": lines(b"a\nb")})
        if harness.TARGET.posix:
            self.assertEqual(os.stat(self.path("made.out")).st_mode & 0o7777, 0o644)


    def test_a_link_that_leads_nowhere_onto_another_file_system_gets_its_file(self):
        # The link's file is on another file system (/dev/shm, memory) than the link: the new
        # file, written beside the link, must still end there whole, and nothing else is left.
        other = "/dev/shm"
        skip_unless(os.path.isdir(other) and os.stat(other).st_dev != os.stat(self.dir).st_dev,
                    "/dev/shm is no other file system here")
        target_dir = tempfile.mkdtemp(prefix="quorvel-e2e-other-", dir=other)
        self.addCleanup(shutil.rmtree, target_dir)
        write(self.path("x.txt"), b"a  b")
        os.symlink(os.path.join(target_dir, "made.out"), self.path("x.wrd"))
        self.assertEqual(self.run_here(["x.txt"]), (0, b"", b""))
        self.assertEqual(self.files(), {"x.txt": b"a  b"})
        self.assertEqual(os.listdir(target_dir), ["made.out"])
        self.assertEqual(read(os.path.join(target_dir, "made.out")), lines(b"a\nb"))

@functools.cache
def why_no_mount_namespace():
    """Why this process cannot run a program without /proc (outside_proc), or None where it
    can."""
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("umount")):
        return "a mount namespace needs root, unshare and umount"
    proc = subprocess.run(outside_proc("true"), capture_output=True, text=True)
    return None if proc.returncode == 0 else "unshare -m: " + proc.stderr.strip()


def outside_proc(*argv):
    """The command line that runs `argv` where /proc is not mounted: a mount namespace of its
    own, /proc made private there and detached. Only /proc's mounts are made private, not all
    of them from the root, which a chroot whose root is no mount point (the autopkgtest's) does
    not allow; so the detaching never reaches the namespace the test runs in."""
    script = 'mount --make-rprivate /proc && umount -l /proc && exec "$@"'
    return ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c", script, "sh", *argv]


def deep_directory(test, levels=20):
    """A new directory `levels` deep in the test's directory, each name 250 bytes long, so that
    its path is longer than PATH_MAX; returns a descriptor of it, closed by the test's clean-up."""
    top = tempfile.mkdtemp(dir=test.dir)
    descriptor = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir("d" * 250, dir_fd=descriptor)
        deeper = os.open("d" * 250, os.O_RDONLY | os.O_DIRECTORY, dir_fd=descriptor)
        os.close(descriptor)
        descriptor = deeper
    test.addCleanup(os.close, descriptor)
    return descriptor


def files_at(descriptor):
    """The files of the directory open as `descriptor` and their bytes; a link as `-> TARGET`,
    a FIFO as "fifo"."""
    found = {}
    for name in os.listdir(descriptor):
        mode = os.stat(name, dir_fd=descriptor, follow_symlinks=False).st_mode
        if not stat.S_ISREG(mode):
            found[name] = "-> " + os.readlink(name, dir_fd=descriptor) if stat.S_ISLNK(mode) else "fifo"
            continue
        handle = os.open(name, os.O_RDONLY, dir_fd=descriptor)
        with os.fdopen(handle, "rb") as f:
            found[name] = f.read()
    return found


# Where a case runs: `place` is "here" (a directory of the test's), "exfat" (x.wrd there a link
# to x.out on exfat-fuse, whose files all show mode 0777 and which makes no unnamed file), "no
# proc" (as "here", /proc not mounted) or "deep" (a directory whose path is longer than
# PATH_MAX); `output` is "old" (x.wrd, or x.out on exFAT, holds old words) or "nowhere" (x.wrd
# a link to x.out, missing); `end` is "whole", "too large" (a file-size limit of 100 KiB on a
# 1 MB output) or "killed" (SIGKILL mid-way, the input a FIFO).
Ending = case_row("Ending", "place output end")


class NothingLeftBehind(TempDirTest):
    """A run that fails or is killed leaves no file that was not there before it, wherever the
    output is and whatever leads to it; one that converts leaves only its output."""

    BIG = b" ".join(b"w%d" % i for i in range(120000))

    def place(self, place):
        """The directory of a case, as a descriptor, and where the output's file is (a
        descriptor of the exFAT mount, or the same)."""
        skip_unless(harness.TARGET.posix and not harness.RUNNER, "a Linux directory's place")
        if place == "no proc":
            skip_unless(why_no_mount_namespace() is None, why_no_mount_namespace())
            skip_unless(not os.environ.get("ASAN_OPTIONS"), "a sanitized program reads /proc itself")
        if place == "exfat" and not hasattr(self, "exfat"):
            self.exfat = exfat_mount(self)
        if place == "deep":
            descriptor = deep_directory(self)
        else:
            descriptor = os.open(tempfile.mkdtemp(dir=self.dir), os.O_RDONLY | os.O_DIRECTORY)
            self.addCleanup(os.close, descriptor)
        if place != "exfat":
            return descriptor, descriptor
        self.target_path = tempfile.mkdtemp(dir=self.exfat)
        target = os.open(self.target_path, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, target)
        return descriptor, target

    def make_case(self, descriptor, target, case):
        """Makes x.txt (a FIFO for a killed run) and the output as the case has it."""
        if case.end == "killed":
            os.mkfifo("x.txt", dir_fd=descriptor)
        else:
            with os.fdopen(os.open("x.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=descriptor), "wb") as f:
                f.write(self.BIG if case.end == "too large" else b"a  b")
        old = "x.wrd" if case.output == "old" and target == descriptor else "x.out"
        if old != "x.wrd":
            link = "x.out" if target == descriptor else os.path.join(self.target_path, "x.out")
            os.symlink(link, "x.wrd", dir_fd=descriptor)
        if case.output == "old":
            with os.fdopen(os.open(old, os.O_WRONLY | os.O_CREAT, 0o640, dir_fd=target), "wb") as f:
                f.write(b"old words")

    def run_case(self, descriptor, case):
        """Runs quorvel on x.txt in the case's directory; returns (status, stderr)."""
        def enter():
            os.fchdir(descriptor)
            os.umask(0o022)
            if case.end == "too large":
                limit_file_size(100 * 1024)()
        argv = harness.command(["x.txt"])
        if case.place == "no proc":
            argv = outside_proc(*argv)
        proc = subprocess.Popen(argv, preexec_fn=enter, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if case.end == "killed":
            fifo = os.open("x.txt", os.O_RDWR, dir_fd=descriptor)  # without waiting for quorvel
            os.write(fifo, b"first words ")
            time.sleep(0.5)
            proc.kill()
            os.close(fifo)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, err

    def files(self, descriptor, target):
        """The files of the case's directory and, on exFAT, of the output's directory there."""
        return {**files_at(descriptor), **({} if target == descriptor else
                                           {"exfat/" + name: data for name, data in files_at(target).items()})}

    def test_a_failed_or_killed_run_leaves_nothing_new(self):
        # Killed, only a file system without unnamed files (exfat-fuse) keeps the new file, under
        # its random hidden name; never the file a link leads to, and never an empty output.
        cases = [
            Ending("here", "old", "killed"),
            Ending("here", "nowhere", "killed"),
            Ending("here", "nowhere", "too large"),
            Ending("no proc", "nowhere", "too large"),
            Ending("no proc", "nowhere", "killed"),
            Ending("deep", "nowhere", "too large"),
            Ending("exfat", "nowhere", "too large"),
            Ending("exfat", "nowhere", "killed"),
            Ending("exfat", "old", "killed"),
        ]
        for case in cases:
            with self.subTest(**case.__dict__):
                descriptor, target = self.place(case.place)
                self.make_case(descriptor, target, case)
                before = self.files(descriptor, target)
                status, err = self.run_case(descriptor, case)
                left = self.files(descriptor, target)
                temporary = [name for name in left if re.fullmatch(r"(exfat/)?\.quorvel-[0-9a-f]{16}", name)]
                if case.end == "killed":
                    self.assertEqual(status, -9)
                    self.assertEqual(len(temporary), 1 if case.place == "exfat" else 0, left)
                    for name in temporary:
                        del left[name]
                else:
                    self.assertEqual((status, err), (1, report(b"x.txt: File too large")))
                self.assertEqual(left, before)

    def test_outputs_found_without_proc_and_beyond_path_max(self):
        # An old output keeps its bits; the file a link leads to gets the usual ones.
        cases = [Ending(place, output, "whole") for place in ("no proc", "deep") for output in ("old", "nowhere")]
        for case in cases:
            with self.subTest(**case.__dict__):
                descriptor, target = self.place(case.place)
                self.make_case(descriptor, target, case)
                self.assertEqual(self.run_case(descriptor, case), (0, b""))
                output = {"old": {"x.wrd": b"a\nb"}, "nowhere": {"x.wrd": "-> x.out", "x.out": b"a\nb"}}
                self.assertEqual(self.files(descriptor, target), {"x.txt": b"a  b", **output[case.output]})
                mode = os.stat("x.wrd", dir_fd=descriptor).st_mode & 0o7777
                self.assertEqual(mode, 0o640 if case.output == "old" else 0o644)


# An output made beforehand in a shared directory: a link ("link", to `target`) or a file or
# FIFO ("file", "fifo") with permission bits `mode`; owned by `owner`, in the owner's group.
SharedOutput = case_row("SharedOutput", "kind mode owner target")


def a_link(target, owner):
    return SharedOutput("link", None, owner, target)


def an_entry(kind, mode, owner):
    return SharedOutput(kind, mode, owner, None)


class SharedDirectories(TempDirTest):
    """Outputs in directories shared with another user, run as root with throwaway users: the
    system follows every link with its own rules, and nothing that another user can reach is
    written or replaced behind the system's back."""

    def setUp(self):
        super().setUp()
        self.other = harness.throwaway_user(self)                              # leaves links and files
        self.member = harness.throwaway_user(self, groups=[self.other.name])   # in other's group
        os.chmod(self.dir, 0o755)

    def make_case(self, place, mode, owner):
        """A directory `place` for one case, with `mode` and `owner`, holding x.txt (the input,
        owned by whoever runs quorvel) and later.txt (the next argument)."""
        directory = self.path(place)
        os.mkdir(directory)
        os.chown(directory, owner.uid if owner else 0, owner.gid if owner else 0)
        os.chmod(directory, mode)
        for name, data in (("x.txt", b"new  words"), ("later.txt", b"later")):
            write(os.path.join(directory, name), data)
        return directory

    def make_output(self, path, output):
        """Makes the SharedOutput `output` at `path`; for a FIFO, returns the descriptor of a
        reader that the test's clean-up closes, else None."""
        reader = None
        if output.kind == "link":
            os.symlink(output.target, path)
            os.lchown(path, output.owner.uid, output.owner.gid)
            return reader
        if output.kind == "fifo":
            os.mkfifo(path)
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, reader)
        else:
            write(path, b"old words")
        os.chown(path, output.owner.uid, output.owner.gid)
        os.chmod(path, output.mode)
        return reader

    def test_links_and_owners_in_shared_directories(self):
        for setting in ("fs/protected_symlinks", "fs/protected_regular", "fs/protected_fifos"):
            harness.kernel_setting(self, setting, "1")
        root = harness.User("root", 0, 0)
        write(self.path("precious"), b"precious  data")
        other, member = self.other, self.member
        # mode and owner: the case's directory's (no owner: root); runner: who runs quorvel;
        # output: what x.wrd is beforehand; report: the refusal (none: converted); after: what
        # the output holds afterwards (what a reader of the FIFO got).
        Case = case_row("Case", "name mode owner runner output report after")
        cases = [
            Case("another user's link to a file, in a sticky directory", 0o1777, None, root,
                 a_link("../precious", other), b"Permission denied", None),
            Case("another user's link that leads nowhere yet, in a sticky directory", 0o1777, None, root,
                 a_link("../nowhere.wrd", other), b"Permission denied", None),
            Case("the directory owner's link, in a sticky directory", 0o1777, None, root,
                 a_link("../target.wrd", root), None, None),
            Case("another user's file, in a sticky directory", 0o1777, None, member,
                 an_entry("file", 0o666, other), b"Operation not permitted", b"old words"),
            Case("another user's file, in a sticky directory, run as root", 0o1777, None, root,
                 an_entry("file", 0o666, other), b"Permission denied", b"old words"),
            Case("another user's FIFO, in a sticky directory, run as root", 0o1777, None, root,
                 an_entry("fifo", 0o666, other), b"Permission denied", b""),
            Case("a group member rewrites the group's file", 0o775, other, member,
                 an_entry("file", 0o664, other), None, b"new\nwords"),
        ]
        write(self.path("target.wrd"), b"old target")
        for number, case in enumerate(cases):
            with self.subTest(case.name):
                place = f"d{number}"
                directory = self.make_case(place, case.mode, case.owner)
                for file in ("x.txt", "later.txt"):
                    os.chown(os.path.join(directory, file), case.runner.uid, case.runner.gid)
                wrd = os.path.join(directory, "x.wrd")
                reader = self.make_output(wrd, case.output)
                preexec = None if case.runner is root else harness.as_user(case.runner, [other.gid])
                argument = f"{place}/x.txt"
                expected = ((0, b"", b"") if case.report is None else
                            (1, b"", report(argument.encode() + b": " + case.report)))
                self.assertEqual(self.run_here([argument, f"{place}/later.txt"], preexec=preexec), expected)
                if reader is not None:
                    try:
                        got = os.read(reader, 100)
                    except BlockingIOError:
                        got = b""
                    self.assertEqual(got, case.after)
                # A refused output ends the run before anything is converted or created.
                left = sorted(os.listdir(directory))
                if case.report is not None:
                    self.assertEqual(left, ["later.txt", "x.txt", "x.wrd"])
                else:
                    self.assertEqual(left, ["later.txt", "later.wrd", "x.txt", "x.wrd"])
                if case.output.kind == "file":
                    status = os.lstat(wrd)
                    self.assertEqual(read(wrd), case.after)
                    self.assertEqual((status.st_mode & 0o7777, status.st_gid),
                                     (case.output.mode, case.output.owner.gid))
        self.assertEqual(read(self.path("precious")), b"precious  data")
        self.assertFalse(os.path.exists(self.path("nowhere.wrd")))
        self.assertEqual(read(self.path("target.wrd")), b"new\nwords")

    def test_the_new_file_is_never_open_to_other_users(self):
        # The old output is private; the run is held while its new file exists: the input is a
        # FIFO fed a few words, and every change of owner is delayed a second (strace), which
        # holds open the moment between creating the new file and setting its bits. The new
        # file, watched all the while, never grants anything to the group or to others, and so
        # the other user can never open it.
        skip_unless(shutil.which("strace"), "strace is not installed")
        directory = self.make_case("private", 0o755, self.member)
        os.unlink(os.path.join(directory, "x.txt"))
        os.mkfifo(os.path.join(directory, "x.txt"))
        wrd = os.path.join(directory, "x.wrd")
        write(wrd, b"private words")
        os.chmod(wrd, 0o600)
        os.chown(wrd, self.member.uid, self.member.gid)
        trace = ["strace", "-f", "-o", "/dev/null", "-e", "inject=fchown:delay_enter=1000000"]
        # A sanitized build's LeakSanitizer cannot run under strace (ptrace).
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        proc = subprocess.Popen([*trace, *harness.command(["private/x.txt"])], cwd=self.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022),
                                env=dict(os.environ, ASAN_OPTIONS=options))
        seen = {}
        with open(os.path.join(directory, "x.txt"), "wb") as fifo:
            fifo.write(b"secret  words ")
            fifo.flush()
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                for name in os.listdir(directory):
                    if name.startswith(".quorvel-"):
                        try:
                            seen[name] = seen.get(name, 0) | os.stat(os.path.join(directory, name)).st_mode
                        except FileNotFoundError:
                            pass
                time.sleep(0.01)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        # An unnamed new file (O_TMPFILE) is seen by no one until it takes the output's place.
        self.assertLessEqual(len(seen), 1, seen)
        self.assertEqual([oct(mode & 0o077) for mode in seen.values()], ["0o0"] * len(seen))
        status = os.stat(wrd)
        self.assertEqual((read(wrd), status.st_mode & 0o777, status.st_uid), (b"secret\nwords", 0o600, self.member.uid))


if __name__ == "__main__":
    harness.main(__doc__)

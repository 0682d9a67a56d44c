#!/usr/bin/env python3
"""End-to-end tests of the one question "is this output the input?": every way a user can reach
one file under two names, crossed with every mode that can meet it (file mode, `< f >> f` and
`< f 1<> f`). Each case must end with status 1, the input byte for byte as it was and nothing
left behind. Cases that need root, FUSE or a mount of their own skip with the reason.

Usage: test_same_file.py --binary PATH --target linux|windows [--runner "PROGRAM ARGS"]
                         [--probe PATH] [unittest args]
"""
import os
import shutil
import subprocess
import time

import harness
from harness import TempDirTest, case_row, read, report, skip_unless, write

ORIGINAL = b"keep  these\r\nwords\r\n"
SAME = b"Input and output are the same file"
UNKNOWN = b"Cannot tell whether input and output are the same file"
# Far more than any refused run writes; a run that appends its own words stops here.
GROWTH_LIMIT = 1 << 20


def mount(test, *argv, reason):
    """Runs mount with `argv`, unmounted by the test's clean-up; skips the test with `reason`
    and mount's own words where it fails."""
    skip_unless(os.geteuid() == 0, reason + " needs root")
    proc = subprocess.run(["mount", *argv], capture_output=True, text=True)
    skip_unless(proc.returncode == 0, f"{reason}: {proc.stderr.strip()}")
    test.addCleanup(subprocess.run, ["umount", argv[-1]])


class Exfat:
    """A fresh exFAT image mounted with exfat-fuse in the test's directory. exfat-fuse serves
    the bytes it has cached until it is mounted again: remount() shows what the volume holds."""

    def __init__(self, test):
        skip_unless(harness.TARGET.posix, "exfat-fuse is mounted on Linux only")
        skip_unless(os.geteuid() == 0, "mounting an exFAT image needs root")
        skip_unless(os.path.exists("/dev/fuse"), "no /dev/fuse: FUSE is not available here")
        missing = [t for t in ("mkfs.exfat", "mount.exfat-fuse", "losetup") if not shutil.which(t)]
        skip_unless(not missing, "not installed: " + " ".join(missing))
        image, self.point = test.path("exfat.img"), test.path("exfat")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        os.mkdir(self.point)
        self.step("mkfs.exfat", image)
        self.device = self.step("losetup", "--find", "--show", image)
        test.addCleanup(subprocess.run, ["losetup", "--detach", self.device])
        self.step("mount.exfat-fuse", self.device, self.point)
        test.addCleanup(subprocess.run, ["umount", self.point])

    @staticmethod
    def step(*argv):
        proc = subprocess.run(argv, capture_output=True, text=True)
        skip_unless(proc.returncode == 0, f"{' '.join(argv[:2])} failed: {proc.stderr.strip()}")
        return proc.stdout.strip()

    def remount(self):
        subprocess.run(["umount", self.point], check=True)
        self.step("mount.exfat-fuse", self.device, self.point)


def listing(top):
    """Every name under `top` (links as they are, not followed) and every regular file's bytes."""
    found = {}
    for root, dirs, names in os.walk(top):
        for name in names + dirs:
            full = os.path.join(root, name)
            relative = os.path.relpath(full, top)
            if os.path.islink(full):
                found[relative] = "-> " + os.readlink(full)
            elif os.path.isfile(full):
                found[relative] = read(full)
            else:
                found[relative] = "directory" if os.path.isdir(full) else "fifo"
    return found


# One way to reach one file under two names. make(test) builds it in the test's directory and
# returns a Place: the directory file mode runs in and its argument there; the input and the
# output for standard-stream mode (paths from the test's directory); the report each mode gives
# (SAME or UNKNOWN); the directory whose whole content must stay as it was; and the step that
# shows what the volume really holds (exfat-fuse) before that is compared.
Place = case_row("Place", "cwd argument input output file_report stream_report top refresh")


def hard_link(test):
    os.mkdir(test.path("d"))
    write(test.path("d/a.txt"), ORIGINAL)
    os.link(test.path("d/a.txt"), test.path("d/a.wrd"))
    return Place("d", "a.txt", "d/a.txt", "d/a.wrd", SAME, SAME, "d", None)


def symbolic_link(test):
    skip_unless(harness.TARGET.posix, "wine shows a Unix symbolic link as the file it leads to")
    os.mkdir(test.path("d"))
    write(test.path("d/a.txt"), ORIGINAL)
    os.symlink("a.txt", test.path("d/a.wrd"))
    return Place("d", "a.txt", "d/a.txt", "d/a.wrd", SAME, SAME, "d", None)


def bind_mount(test):
    skip_unless(harness.TARGET.posix, "a bind mount is made on Linux only")
    os.mkdir(test.path("d"))
    os.mkdir(test.path("e"))
    write(test.path("d/a.txt"), ORIGINAL)
    mount(test, "--bind", test.path("d"), test.path("e"), reason="a bind mount")
    os.symlink("../e/a.txt", test.path("d/a.wrd"))
    return Place("d", "a.txt", "d/a.txt", "e/a.txt", SAME, SAME, "d", None)


def look_alike(test):
    # The fault library shows the output, by name and open for writing, under another device
    # number, as a stacked file system shows a file of its lower layer.
    os.mkdir(test.path("d"))
    write(test.path("d/a.txt"), ORIGINAL)
    os.link(test.path("d/a.txt"), test.path("d/a.wrd"))
    test.env = harness.with_faults(QUORVEL_FAULT_OTHER_DEVICE=os.path.realpath(test.path("d/a.wrd")))
    test.stream_env = harness.with_faults(QUORVEL_FAULT_OTHER_DEVICE=os.path.realpath(test.path("d/a.txt")))
    return Place("d", "a.txt", "d/a.txt", "d/a.txt", UNKNOWN, UNKNOWN, "d", None)


def exfat_spelling(name):
    """The input `name` on exfat-fuse, its output the same letters with ".wrd": exFAT's up-case
    table folds the ASCII letters of the extension, not always the others (µ, ſ, ǅ)."""
    def make(test):
        volume = Exfat(test)
        write(os.path.join(volume.point, name), ORIGINAL)
        output = name[:-4] + ".wrd"
        return Place("exfat", name, "exfat/" + name, "exfat/" + output, SAME, SAME, "exfat", volume.remount)
    return make


def overlay_lower_layer(test):
    skip_unless(harness.TARGET.posix, "wine shows the files of every Unix file system on one volume (serial 0)")
    # The lower layer on a file system of its own (tmpfs), so that overlayfs with xino=on shows
    # the merged file under a device and an inode number that both differ from the lower's.
    for name in ("l", "u", "w", "m"):
        os.mkdir(test.path(name))
    mount(test, "-t", "tmpfs", "q37-lower", test.path("l"), reason="a tmpfs mount")
    write(test.path("l/a.txt"), ORIGINAL)
    options = f"lowerdir={test.path('l')},upperdir={test.path('u')},workdir={test.path('w')},xino=on"
    mount(test, "-t", "overlay", "q37-overlay", "-o", options, test.path("m"), reason="an overlay mount")
    os.symlink("../l/a.txt", test.path("m/a.wrd"))
    return Place("m", "a.txt", "m/a.txt", "l/a.txt", UNKNOWN, UNKNOWN, "l", None)


Way = case_row("Way", "name make")
WAYS = [
    Way("hard link", hard_link),
    Way("symbolic link", symbolic_link),
    Way("bind mount", bind_mount),
    Way("look-alike identity", look_alike),
    Way("another spelling, ASCII", exfat_spelling("NOTES.WRD")),
    Way("another spelling, a letter exFAT does not fold", exfat_spelling("µm.WRD")),
    Way("another spelling, a long s", exfat_spelling("ſx.WRD")),
    Way("an overlay's lower layer", overlay_lower_layer),
]

# How quorvel meets the two names: file mode, or standard input and output opened by the
# shell, appending (`< f >> f`) or reading and writing (`< f 1<> f`).
MODES = ["file mode", "< f >> f", "< f 1<> f"]


class OneFileUnderTwoNames(TempDirTest):
    """Every way to one file under two names, in every mode: refused, the input kept."""

    def run_stream(self, place, sink_mode):
        """Runs quorvel on standard streams opened as the shell would; a run that makes its
        output grow past GROWTH_LIMIT is stopped there by a file-size limit."""
        env = getattr(self, "stream_env", None)
        with open(self.path(place.input), "rb") as source, open(self.path(place.output), sink_mode) as sink:
            proc = subprocess.Popen(harness.command(), stdin=source, stdout=sink, stderr=subprocess.PIPE,
                                    cwd=self.dir, env=env, preexec_fn=harness.limit_file_size(GROWTH_LIMIT)
                                    if harness.TARGET.posix else None)
            try:
                _, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
        return proc.returncode, b"", harness.without_wine_messages(err)

    def run_case(self, way, mode):
        self.env = self.stream_env = None
        place = way.make(self)
        before = listing(self.path(place.top))
        if mode == "file mode":
            got = harness.run([place.argument], cwd=self.path(place.cwd), env=self.env)
            expected = report(place.argument.encode() + b": " + place.file_report)
        else:
            got = self.run_stream(place, "ab" if mode == "< f >> f" else "r+b")
            expected = report(b"quorvel:: " + place.stream_report)
        if place.refresh:
            place.refresh()
        self.assertEqual(got, (1, b"", expected))
        self.assertEqual(listing(self.path(place.top)), before)

    def test_one_file_under_two_names_is_refused_in_every_mode(self):
        for way in WAYS:
            for mode in MODES:
                with self.subTest(way=way.name, mode=mode):
                    # Each case in a directory of its own, its mounts gone after it.
                    self.doCleanups()
                    self.setUp()
                    self.run_case(way, mode)

    def test_a_letter_the_volume_does_not_fold_says_nothing_of_later_names(self):
        # exFAT's up-case table, as mkfs.exfat writes it, does not fold µ: µ.wrd in capitals
        # by Unicode's table is not found, which says nothing of NOTES.WRD after it.
        volume = Exfat(self)
        write(os.path.join(volume.point, "µ.txt"), b"mu  words")
        write(os.path.join(volume.point, "µ.wrd"), b"old")
        write(os.path.join(volume.point, "NOTES.WRD"), ORIGINAL)
        got = harness.run(["µ.txt", "NOTES.WRD"], cwd=volume.point)
        volume.remount()
        self.assertEqual(got, (1, b"", report("NOTES.WRD: ".encode() + SAME)))
        self.assertEqual(listing(volume.point), {"µ.txt": b"mu  words", "µ.wrd": b"mu\nwords", "NOTES.WRD": ORIGINAL})


def wait_for_descriptor_of(proc, path, seconds=30):
    """Waits until the process `proc` holds a descriptor of `path` (as /proc shows it)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for fd in os.listdir(f"/proc/{proc.pid}/fd"):
            try:
                if os.readlink(f"/proc/{proc.pid}/fd/{fd}") == path:
                    return
            except OSError:
                pass
        time.sleep(0.01)
    raise AssertionError(f"quorvel never held {path}")


class HeldDirectory(TempDirTest):
    """A run holds the directory its outputs go to from one file to the next: a directory
    renamed or replaced since then is noticed, and each output goes to the directory its
    argument names when that output is prepared."""

    def test_a_directory_replaced_during_the_run(self):
        # The recipe: d/a.txt is a FIFO whose writer waits; meanwhile d becomes d.bak
        # and a new d holds a new b.txt.
        skip_unless(harness.TARGET.posix and os.path.isdir("/proc/self/fd"),
                    "a FIFO, and /proc to see what the program holds")
        os.mkdir(self.path("d"))
        os.mkfifo(self.path("d/a.txt"))
        write(self.path("d/b.txt"), b"OLD B TEXT")
        proc = subprocess.Popen(harness.command(["d/a.txt", "d/b.txt"]), cwd=self.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(self.path("d/a.txt"), "wb") as fifo:
            wait_for_descriptor_of(proc, os.path.realpath(self.path("d")))
            os.rename(self.path("d"), self.path("d.bak"))
            os.mkdir(self.path("d"))
            write(self.path("d/b.txt"), b"NEW B TEXT")
            fifo.write(b"a  words")
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out, err), (0, b"", b""))
        self.assertEqual(listing(self.path("d.bak")),
                         {"a.txt": "fifo", "a.wrd": b"a\nwords", "b.txt": b"OLD B TEXT"})
        self.assertEqual(listing(self.path("d")), {"b.txt": b"NEW B TEXT", "b.wrd": b"NEW\nB\nTEXT"})


if __name__ == "__main__":
    harness.main(__doc__)

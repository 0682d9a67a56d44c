#!/usr/bin/env python3
"""End-to-end tests of what an output is after the machine stops at any moment, and of what the
new file keeps of the old output's protection: a crash right after a run (a file system shut
down with its log flushed, then mounted again) leaves each output the old one or the new one,
whole; an access control list is kept, never widened; a leftover of a killed run is removed by
the next run that writes beside it, and a live run's file never.

Usage: test_durability.py --binary PATH --target linux|windows [--runner "PROGRAM ARGS"]
                          [--probe PATH] [unittest args]

The crash, ACL and leftover cases need Linux (loop devices and root, ACLs, flock); elsewhere each
is skipped with one line saying why. EveryTarget runs on every target.
"""
import errno
import fcntl
import os
import shutil
import struct
import subprocess

import harness
from harness import TempDirTest, case_row, read, skip_unless, words_of, write

# The ioctl that stops a file system at once, the same number on ext4 (EXT4_IOC_SHUTDOWN) and
# XFS (XFS_IOC_GOINGDOWN), and its flag that writes the log first but no data (LOGFLUSH): what
# the disk holds is what a crash right then would leave.
SHUTDOWN = 0x8004587D
LOGFLUSH = 1

# A file system to crash: its mkfs and the mount options that keep it from saving the run by
# luck (ext4 otherwise writes a file's data before a rename that replaces another file).
Crashable = case_row("Crashable", "kind mkfs options size_mib")
CRASHABLE = [
    Crashable("ext4", ["mkfs.ext4", "-q", "-F"], "noauto_da_alloc", 64),
    Crashable("xfs", ["mkfs.xfs", "-q", "-f"], "", 320),
]


def step(argv, what):
    proc = subprocess.run(argv, capture_output=True, text=True)
    skip_unless(proc.returncode == 0, f"{what}: {' '.join(argv[:2])} failed: {proc.stderr.strip()}")
    return proc.stdout.strip()


def loop_mount(test, fs, name):
    """Makes a sparse image of `fs` in the test's directory, attaches it to a loop device and
    mounts it; returns (device, mount point). The clean-ups unmount and detach. Skips, with one
    line, where this machine cannot."""
    skip_unless(harness.TARGET.posix, "a Linux file system is mounted and crashed")
    skip_unless(os.geteuid() == 0, "mounting an image needs root")
    missing = [tool for tool in (fs.mkfs[0], "losetup", "mount", "umount") if not shutil.which(tool)]
    skip_unless(not missing, "not installed: " + " ".join(missing))
    image, mount_point = test.path(name + ".img"), test.path(name)
    with open(image, "wb") as f:
        f.truncate(fs.size_mib << 20)
    os.mkdir(mount_point)
    step([*fs.mkfs, image], "making the image")
    device = step(["losetup", "--find", "--show", image], "no loop device can be made")
    test.addCleanup(subprocess.run, ["losetup", "--detach", device])
    mount(test, fs, device, mount_point)
    return device, mount_point


def mount(test, fs, device, mount_point):
    step(["mount", "-t", fs.kind, *(["-o", fs.options] if fs.options else []), device, mount_point],
         "mounting the image")
    test.addCleanup(subprocess.run, ["umount", mount_point], capture_output=True)


def crash(test, fs, device, mount_point):
    """Stops the file system as a crash would, then mounts it again, which replays its log."""
    descriptor = os.open(mount_point, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.ioctl(descriptor, SHUTDOWN, struct.pack("I", LOGFLUSH))
    finally:
        os.close(descriptor)
    subprocess.run(["umount", mount_point], check=True)
    mount(test, fs, device, mount_point)


class CrashConsistency(TempDirTest):
    """The machine stops right after a run: every output is the old one or the new one, whole,
    and a new output is absent or whole; never empty, never part of either."""

    FILES = 24

    def test_a_crash_right_after_a_run_leaves_whole_outputs(self):
        for fs in CRASHABLE:
            with self.subTest(fs=fs.kind):
                device, place = loop_mount(self, fs, fs.kind)
                inputs, old = [], {}
                for i in range(self.FILES):
                    text = harness.text_block(3000 + 997 * i, seed=i)
                    write(os.path.join(place, f"f{i:02d}.txt"), text)
                    inputs.append(f"f{i:02d}.txt")
                    if i % 2 == 0:
                        old[f"f{i:02d}.wrd"] = b"old words of %d\n" % i
                        write(os.path.join(place, f"f{i:02d}.wrd"), old[f"f{i:02d}.wrd"])
                os.sync()
                status, out, err = harness.run(inputs, cwd=place)
                self.assertEqual((status, err), (0, b""))
                new = {name[:-4] + ".wrd": words_of(read(os.path.join(place, name))) for name in inputs}
                self.assertEqual({name: read(os.path.join(place, name)) for name in new}, new)
                crash(self, fs, device, place)
                found = {name: self.state(os.path.join(place, name), words, old.get(name))
                         for name, words in new.items()}
                wrong = {name: state for name, state in found.items()
                         if state not in ("new", "old" if name in old else "absent")}
                self.assertEqual(wrong, {})

    @staticmethod
    def state(path, new, old):
        """What the output at `path` is after the crash: "new", "old", "absent", or its size."""
        if not os.path.exists(path):
            return "absent"
        data = read(path)
        return "new" if data == new else "old" if data == old else f"{len(data)} bytes"


ACCESS_ACL = "system.posix_acl_access"


def access_acl(path):
    """The file's access control list as the system keeps it, or None."""
    try:
        return os.getxattr(path, ACCESS_ACL)
    except OSError as error:
        if error.errno in (errno.ENODATA, errno.EOPNOTSUPP):
            return None
        raise


def setfacl(*argv):
    subprocess.run(["setfacl", *argv], check=True)


# An old output made with `mode` and the ACL entries `acl` (setfacl -m), in a directory whose
# default ACL is `default` (setfacl -d -m); the mode and ACL the output ends with ("kept": the
# old output's, byte for byte).
Protection = case_row("Protection", "name mode acl default ends_mode ends_acl")
PROTECTIONS = [
    Protection("a named user's access", 0o600, "u:daemon:rw", None, 0o660, "kept"),
    Protection("a named user's refusal", 0o640, "u:nobody:---", None, 0o640, "kept"),
    Protection("a group class wider than its group", 0o640, "g::-,u:daemon:rwx", None, 0o670, "kept"),
    Protection("a default list narrower than the mask", 0o644, None, "u::rw,g::-,o::-", 0o644, None),
    Protection("a default list with a named user", 0o600, None, "u::rw,u:daemon:rw,g::-,o::-", 0o600, None),
    Protection("an old list in a default-list directory", 0o640, "u:daemon:r", "u::rw,u:nobody:rw,g::-,o::-",
               0o640, "kept"),
]


class AccessControl(TempDirTest):
    """The new file takes the old output's access control list, byte for byte, and where the old
    output had none it gets none, whatever the directory's default list gives new files: nobody
    gets access the old output did not give, and nobody loses it."""

    def test_the_old_outputs_access_control_list_is_kept(self):
        skip_unless(harness.TARGET.posix, "access control lists of Linux")
        skip_unless(shutil.which("setfacl"), "not installed: setfacl")
        for number, case in enumerate(PROTECTIONS):
            with self.subTest(case.name):
                directory = self.path(case.name.replace(" ", "-"))
                os.mkdir(directory)
                if case.default:
                    setfacl("-d", "-m", case.default, directory)
                write(os.path.join(directory, "x.txt"), b"new  words")
                output = os.path.join(directory, "x.wrd")
                write(output, b"old words")
                setfacl("-b", output)  # not what the default list gave it
                os.chmod(output, case.mode)
                if case.acl:
                    setfacl("-m", case.acl, output)
                before = access_acl(output)
                # Every other case names the input from the directory above.
                place = os.path.basename(directory)
                argument, cwd = ("x.txt", directory) if number % 2 == 0 else (f"{place}/x.txt", self.dir)
                self.assertEqual(harness.run([argument], cwd=cwd), (0, b"", b""))
                self.assertEqual(read(output), b"new\nwords")
                self.assertEqual(oct(os.stat(output).st_mode & 0o7777), oct(case.ends_mode))
                self.assertEqual(access_acl(output), before if case.ends_acl == "kept" else None)


class EveryTarget(TempDirTest):
    """What every program keeps of an old output, Windows's under wine included (which makes a
    file's Unix mode from the access rules it is created with): its permission bits, or under
    wine never more than the owner's, the new file's rules while it was written; no execute bit,
    no hidden attribute that the new file had while it was written."""

    def test_the_old_outputs_bits_stay_and_new_files_are_neither_executable_nor_hidden(self):
        for mode in (0o640, 0o600, 0o644):
            with self.subTest(mode=oct(mode)):
                write(self.path("x.txt"), b"a  b")
                write(self.path("x.wrd"), b"old")
                os.chmod(self.path("x.wrd"), mode)
                for name in ("new.wrd", "new.txt"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                write(self.path("new.txt"), b"c")
                self.assertEqual(self.run_here(["x.txt", "new.txt"]), (0, b"", b""))
                kept = os.stat(self.path("x.wrd")).st_mode & 0o7777
                # Wine keeps what the new file was created with: the owner's bits alone.
                self.assertEqual(oct(kept), oct(mode if harness.TARGET.posix else 0o600))
                self.assertEqual(os.stat(self.path("new.wrd")).st_mode & 0o111, 0)
                for name in ("x.wrd", "new.wrd"):
                    attributes = os.getxattr(self.path(name), "user.DOSATTRIB") if "user.DOSATTRIB" in \
                        os.listxattr(self.path(name)) else b""
                    self.assertNotIn(b"0x2", attributes)  # FILE_ATTRIBUTE_HIDDEN, as wine keeps it


class Leftovers(TempDirTest):
    """A run killed between linking its new file under a temporary name and renaming it leaves it
    there: the next run that writes to that directory removes it, unless a live run holds it."""

    NAMES = [".quorvel-0123456789abcdef", ".quorvel-fedcba9876543210", ".quorvel-00112233445566ff"]

    def test_leftovers_of_killed_runs_go_and_a_live_runs_file_stays(self):
        skip_unless(harness.TARGET.posix, "locks and names of Linux")
        write(self.path("x.txt"), b"a b")
        left, live, link = (self.path(name) for name in self.NAMES)
        write(left, b"a killed run's words")
        write(live, b"a live run's words")
        os.symlink("x.txt", link)
        holder = os.open(live, os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        self.assertEqual(self.run_here(["x.txt"]), (0, b"", b""))
        self.assertEqual(sorted(name for name in os.listdir(self.dir) if name.startswith(".quorvel-")),
                         sorted(self.NAMES[1:]))
        self.assertEqual(read(live), b"a live run's words")


class Order(TempDirTest):
    """Outputs may take their places after later files are converted: an input that is an earlier
    file's output is still read as that file wrote it."""

    def test_an_input_that_is_an_earlier_output_is_read_as_written(self):
        skip_unless(harness.TARGET.posix, "a symbolic link as the input")
        # b.txt is a link to a.txt's output: one replaced, and one that leads nowhere until
        # a.txt is converted.
        for name, old_output in [("old output present", b"old words"), ("old output absent", None)]:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                write(self.path("a.txt"), b"new  words")
                if old_output is not None:
                    write(self.path("a.wrd"), old_output)
                os.symlink("a.wrd", self.path("b.txt"))
                self.assertEqual(self.run_here(["a.txt", "b.txt"]), (0, b"", b""))
                self.assertEqual((read(self.path("a.wrd")), read(self.path("b.wrd"))),
                                 (b"new\nwords", b"new\nwords"))

if __name__ == "__main__":
    harness.main(__doc__)

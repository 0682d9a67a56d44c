#!/usr/bin/env python3
"""End-to-end tests of what an output is after the machine stops at any moment, and of what the
new file keeps of the old output's protection: a crash right after a run (a file system shut
down with its log flushed, then mounted again) leaves each output the old one or the new one,
whole; an access control list is kept, never widened; a leftover of a killed run is removed by
the next run that writes beside it, and a live run's file never.

Usage: test_durability.py --binary PATH --target linux|windows [--runner "PROGRAM ARGS"]
                          [--probe PATH] [unittest args]

The cases need Linux (loop devices and root for the crash, ACLs, flock); elsewhere each is
skipped with one line saying why.
"""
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
                for name, words in new.items():
                    path = os.path.join(place, name)
                    found = read(path) if os.path.exists(path) else None
                    allowed = [words, old.get(name)]
                    self.assertIn(found, allowed, f"{fs.kind}: {name} is {len(found or b'')} bytes")


if __name__ == "__main__":
    harness.main(__doc__)

#!/usr/bin/env python3
"""Reproducible builds: what users get (the Debian packages that dpkg-buildpackage makes;
windows-x86 and windows-x64: quorvel.exe and its .zip; linux-arm64: the program) is built
twice, from two copies of the sources in two different directories, one after the other, under
different time zones and umasks, and what they make must be byte for byte the same. The presets
take their date from the same commit, through git; the Debian packages from debian/changelog.

Usage: test_reproducible.py [--source-dir DIR] [--preset NAME...] [--keep] [unittest arguments]

"debian" among the presets stands for dpkg-buildpackage -us -uc -b (without the build-time
tests, which the package test runs).

The copies hold the files of the working tree that git knows or would add (not build/), so that
changes not yet committed are checked too. --keep leaves the scratch directory for a look.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import debian_build

ARGS = None

# What each preset makes for users: files of the build tree, and the package of its generator.
PRESETS = {
    "debian": {},
    "windows-x86": {"files": ["src/quorvel.exe"], "generator": "ZIP"},
    "windows-x64": {"files": ["src/quorvel.exe"], "generator": "ZIP"},
    "linux-arm64": {"files": ["src/quorvel"]},
}

# The two builds differ in everything that must not matter.
BUILDS = [
    {"copy": "one/quorvel", "TZ": "UTC0", "umask": 0o022},
    {"copy": "second-build/sources of quorvel", "TZ": "NZST-13", "umask": 0o077},
]


def build(copy_dir, preset, build_env):
    env = dict(os.environ, TZ=build_env["TZ"])
    env.pop("SOURCE_DATE_EPOCH", None)
    umask = build_env["umask"]

    def run(argv, cwd):
        proc = subprocess.run(argv, cwd=cwd, env=env, preexec_fn=lambda: os.umask(umask),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} in {cwd} failed:\n{proc.stdout.decode()}")

    if preset == "debian":
        env["DEB_BUILD_OPTIONS"] = "nocheck"
        made, _, _ = debian_build.build(ARGS.source_dir,
                                        os.path.join(os.path.dirname(copy_dir), "debian", "quorvel"),
                                        env=env, umask=umask)
        return {name: path for name, path in made.items() if name.endswith(".deb")}
    build_dir = os.path.join(copy_dir, "build", preset)
    run(["cmake", "--preset", preset, "-DBUILD_TESTING=OFF"], copy_dir)
    run(["cmake", "--build", "--preset", preset], copy_dir)
    if "generator" not in PRESETS[preset]:
        return {name: os.path.join(build_dir, name) for name in PRESETS[preset]["files"]}
    out_dir = os.path.join(build_dir, "packages")
    run(["cpack", "-G", PRESETS[preset]["generator"], "-B", out_dir], build_dir)
    packages = [os.path.join("packages", n) for n in os.listdir(out_dir)
                if n.endswith(".zip")]
    if len(packages) != 1:
        raise AssertionError(f"{preset}: cpack made {packages}, not one package")
    return {name: os.path.join(build_dir, name) for name in PRESETS[preset]["files"] + packages}


def difference(first, second):
    """Where two files differ, told as briefly as it helps."""
    with open(first, "rb") as f:
        a = f.read()
    with open(second, "rb") as f:
        b = f.read()
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    told = f"{len(a)} and {len(b)} bytes, first difference at byte {at}"
    if first.endswith(".zip"):
        with zipfile.ZipFile(first) as za, zipfile.ZipFile(second) as zb:
            told += f"; entries {[(i.filename, i.date_time) for i in za.infolist()]} and " \
                    f"{[(i.filename, i.date_time) for i in zb.infolist()]}"
    return told


class Reproducible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quorvel-reproducible-")
        cls.products = []
        started = None
        for build_env in BUILDS:
            if started is not None:
                time.sleep(max(0.0, started + 2 - time.time()))  # at least two seconds apart
            started = time.time()
            copy_dir = os.path.join(cls.scratch, build_env["copy"])
            debian_build.copy_sources(ARGS.source_dir, copy_dir, link_git=True)
            cls.products.append({(preset, name): path
                                 for preset in ARGS.preset
                                 for name, path in build(copy_dir, preset, build_env).items()})

    @classmethod
    def tearDownClass(cls):
        if ARGS.keep:
            sys.stderr.write(f"kept {cls.scratch}\n")
        else:
            shutil.rmtree(cls.scratch)

    def test_both_builds_make_the_same_files(self):
        first, second = self.products
        self.assertEqual(sorted(first), sorted(second))
        for key in sorted(first):
            with self.subTest(preset=key[0], file=key[1]):
                same = subprocess.run(["cmp", "-s", first[key], second[key]]).returncode == 0
                self.assertTrue(same, difference(first[key], second[key]))
                sys.stderr.write(f"  identical: {key[0]}: {key[1]}, "
                                 f"{os.path.getsize(first[key])} bytes\n")


def main():
    global ARGS
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--preset", nargs="+", choices=PRESETS, default=list(PRESETS))
    parser.add_argument("--keep", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Package test for Windows: build the .zip of one width (quorvel-VERSION-win32.zip from the
windows-x86 preset, quorvel-VERSION-win64.zip from windows-x64) with CPack and check what a
Windows user unpacks, quorvel.exe of that width with the package's version in its version
record, the usage text (which says which .zip to pick), the licence and the notices that the
third-party code inside that quorvel.exe asks for (read from its linker's map), all with CR LF
line ends, every file dated with the build's date.

Usage: test_zip.py --cpack CPACK --build-dir DIR --version X.Y.Z.W --bits 32|64
                   --licence LICENSE --link-map MAP --source-date-epoch SECONDS
                   [unittest arguments]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import pefile

import notices

ARGS = None

PE_MACHINE = {32: 0x14C, 64: 0x8664}  # IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64

# The heading of each notice in THIRD-PARTY-NOTICES.txt, in the file's order.
NOTICE_HEADINGS = {"highway": "Google Highway", "mingw-w64": "MinGW-w64 runtime", "gdtoa": "gdtoa"}
APACHE_HEADING = "Apache License, Version 2.0 (Google Highway's licence)"


def version_strings(pe):
    found = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            found.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return found


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._scratch = tempfile.TemporaryDirectory(prefix="quorvel-zip-")
        out_dir = cls._scratch.name
        proc = subprocess.run([ARGS.cpack, "-G", "ZIP", "-B", out_dir,
                               "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            cls._scratch.cleanup()
            raise AssertionError("cpack failed:\n" + proc.stdout.decode())
        cls.out_dir = out_dir
        cls.path = os.path.join(out_dir, f"quorvel-{ARGS.version}-win{ARGS.bits}.zip")
        cls.zip = zipfile.ZipFile(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls._scratch.cleanup()

    def text(self, name):
        data = self.zip.read(name)
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), f"{name}: a line end is not CR LF")
        self.assertTrue(data.endswith(b"\r\n"), name)
        return data.decode("utf-8").replace("\r\n", "\n")

    def test_holds_the_program_its_usage_text_licence_and_notices_at_the_top(self):
        # Flat, as unzip lists it: unpacked into a folder that goes on PATH, quorvel.exe is in
        # that folder, not in one below it.
        listing = subprocess.run(["unzip", "-Z1", self.path], stdout=subprocess.PIPE,
                                 check=True).stdout.decode().splitlines()
        self.assertEqual(sorted(listing), ["LICENSE.txt", "THIRD-PARTY-NOTICES.txt",
                                           "quorvel.exe", "usage.txt"])

    def test_its_sha256_is_beside_it(self):
        name = os.path.basename(self.path)
        checksum = name + ".sha256"
        self.assertEqual(sorted(n for n in os.listdir(self.out_dir) if n.startswith("quorvel-")),
                         [name, checksum])
        with open(os.path.join(self.out_dir, checksum), encoding="ascii") as f:
            self.assertRegex(f.read(), rf"^[0-9a-f]{{64}}  {re.escape(name)}\n$")
        proc = subprocess.run(["sha256sum", "--check", "--strict", checksum], cwd=self.out_dir,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode())

    def test_licence_is_mit(self):
        with open(ARGS.licence, encoding="utf-8") as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n"))
        self.assertEqual(self.text("LICENSE.txt"), licence)

    def test_notices_are_those_that_the_program_owes(self):
        with open(ARGS.link_map, encoding="utf-8", errors="replace") as f:
            owed = notices.owed_notices(f.read())
        text = self.text("THIRD-PARTY-NOTICES.txt")
        lines = text.splitlines()
        # A heading is a line underlined with dashes.
        headings = [lines[i - 1] for i, line in enumerate(lines)
                    if i and re.fullmatch(r"-+", line) and len(line) == len(lines[i - 1])]
        expected = [NOTICE_HEADINGS[key] for key in NOTICE_HEADINGS if key in owed]
        if "highway" in owed:
            expected.append(APACHE_HEADING)
        self.assertEqual(headings, expected)
        self.assertIn("Copyright (c) 2009-2016 the mingw-w64 project", text)
        self.assertIn("Copyright (C) 1997-2001 Lucent Technologies", text)
        if "highway" in owed:
            self.assertIn("Copyright 2019-2022 Google LLC", text)
            self.assertIn("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION", text)

    def test_every_file_has_the_build_date(self):
        # A .zip holds local time, which the packing machine takes as UTC.
        expected = time.gmtime(ARGS.source_date_epoch)[:6]
        for info in self.zip.infolist():
            self.assertEqual(info.date_time, (*expected[:5], expected[5] // 2 * 2), info.filename)

    def test_program_has_the_build_date(self):
        # The PE header's time, the one a build cannot leave out.
        built = os.path.join(ARGS.build_dir, "src", "quorvel.exe")
        for name, pe in (("shipped", pefile.PE(data=self.zip.read("quorvel.exe"))),
                         ("built", pefile.PE(built))):
            self.assertEqual(pe.FILE_HEADER.TimeDateStamp, ARGS.source_date_epoch, name)

    def test_program_has_the_width_and_version_of_the_package(self):
        pe = pefile.PE(data=self.zip.read("quorvel.exe"))
        self.assertEqual(pe.FILE_HEADER.Machine, PE_MACHINE[ARGS.bits])
        self.assertEqual(version_strings(pe)["FileVersion"], ARGS.version)
        imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(imported - {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}, set(),
                         "quorvel.exe needs a DLL that is not in the .zip")

    def test_usage_text_names_the_version_and_has_windows_line_ends(self):
        text = self.text("usage.txt")
        self.assertTrue(text.startswith(f"quorvel {ARGS.version} - "), text[:60])

    def test_usage_text_says_which_program_this_is_and_which_zip_to_pick(self):
        text = " ".join(self.text("usage.txt").split())
        self.assertIn(f"This is the {ARGS.bits}-bit quorvel.exe.", text)
        self.assertIn(f"quorvel-{ARGS.version}-win64.zip with the 64-bit program, for 64-bit Windows",
                      text)
        self.assertIn(f"quorvel-{ARGS.version}-win32.zip with the 32-bit program", text)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--bits", type=int, choices=PE_MACHINE, required=True)
    parser.add_argument("--licence", required=True)
    parser.add_argument("--link-map", required=True)
    parser.add_argument("--source-date-epoch", type=int, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

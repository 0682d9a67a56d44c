#!/usr/bin/env python3
"""Package test for Windows: build the .zip with CPack and check what a Windows user unpacks,
quorvel.exe of the right width with the package's version in its version record, and the
usage text with CR LF line ends.

Usage: test_zip.py --cpack CPACK --build-dir DIR --version X.Y.Z.W --bits 32|64
                   [unittest arguments]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

import pefile

ARGS = None

PE_MACHINE = {32: 0x14C, 64: 0x8664}  # IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64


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
        cls.top = f"quorvel-{ARGS.version}-win{ARGS.bits}"
        cls.zip = zipfile.ZipFile(os.path.join(out_dir, cls.top + ".zip"))

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls._scratch.cleanup()

    def test_holds_the_program_and_its_usage_text(self):
        names = {n for n in self.zip.namelist() if not n.endswith("/")}
        self.assertEqual(names, {f"{self.top}/quorvel.exe", f"{self.top}/usage.txt"})

    def test_program_has_the_width_and_version_of_the_package(self):
        pe = pefile.PE(data=self.zip.read(f"{self.top}/quorvel.exe"))
        self.assertEqual(pe.FILE_HEADER.Machine, PE_MACHINE[ARGS.bits])
        self.assertEqual(version_strings(pe)["FileVersion"], ARGS.version)
        imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(imported - {"kernel32.dll", "msvcrt.dll"}, set(),
                         "quorvel.exe needs a DLL that is not in the .zip")

    def test_usage_text_names_the_version_and_has_windows_line_ends(self):
        text = self.zip.read(f"{self.top}/usage.txt")
        self.assertTrue(text.startswith(f"quorvel {ARGS.version} - ".encode()), text[:60])
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
        self.assertTrue(text.endswith(b"\r\n"))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--bits", type=int, choices=PE_MACHINE, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

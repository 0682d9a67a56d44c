#!/usr/bin/env python3
"""Reads the resources back from a built quorvel.exe: the version record, the icon and the
application manifest; and checks from its imports that names and arguments go through the wide
interfaces of Windows (under wine a console, which WriteConsoleW serves, cannot be made).

Usage: test_resources.py --binary quorvel.exe --icon quorvel.ico --bits 32|64
                         --file-version A.B.C.D --product-version A.B.C.D [unittest arguments]

The versions are the project's (CMake passes them in); the icon file is the one make_icon.py
drew for this build, which must be what went into the executable.
"""
import argparse
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

ARGS = None

ESTONIAN = (0x25, 0x01)  # LANG_ESTONIAN, SUBLANG_ESTONIAN_ESTONIA: language 0x0425
UNICODE_CODE_PAGE = 1200
VFT_APP = 1
VOS_NT_WINDOWS32 = 0x40004
CONSOLE_SUBSYSTEM = 3
# Part of every Windows: advapi32 holds the access rules a new output is written under.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}
RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def version_words(text):
    """A version such as 0.0.1.19 as the two 32-bit words of a version record."""
    a, b, c, d = (int(part) for part in text.split("."))
    return (a << 16) | b, (c << 16) | d


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(ARGS.binary)

    def resources(self, type_id):
        """The (id, language, data) of every resource of one type."""
        found = []
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id != type_id:
                continue
            for entry in kind.directory.entries:
                for language in entry.directory.entries:
                    data = self.pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                    found.append((entry.id, (language.data.lang, language.data.sublang), data))
        return found

    def test_console_program_of_the_expected_width_needing_no_mingw_dll(self):
        magic = {32: 0x10B, 64: 0x20B}[ARGS.bits]
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, magic)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, CONSOLE_SUBSYSTEM)
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imported, SYSTEM_DLLS)

    def imported_names(self):
        return {imported.name.decode() for entry in self.pe.DIRECTORY_ENTRY_IMPORT
                for imported in entry.imports if imported.name}

    def test_names_and_arguments_through_the_wide_interfaces(self):
        # Arguments from the wide command line (wmain), names opened with _wopen, reports to a
        # console with WriteConsoleW; nothing that takes a name through the ANSI code page.
        imported = self.imported_names()
        self.assertLessEqual({"__wgetmainargs", "_wopen", "WriteConsoleW", "GetConsoleMode"}, imported)
        self.assertEqual(imported & {"__getmainargs", "_open", "_sopen", "fopen", "CreateFileA",
                                     "GetCommandLineA", "CommandLineToArgvA"}, set())

    def test_manifest_runs_as_invoker_on_the_supported_windows_versions(self):
        (manifest_id, language, data), = self.resources(RT_MANIFEST)
        self.assertEqual((manifest_id, language), (1, (0, 0)))
        assembly = ElementTree.fromstring(data)
        self.assertEqual((assembly.tag, assembly.get("manifestVersion")), (ASM_V1 + "assembly", "1.0"))
        levels = assembly.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                                  f"{ASM_V3}requestedExecutionLevel")
        self.assertEqual([(level.get("level"), level.get("uiAccess")) for level in levels],
                         [("asInvoker", "false")])
        systems = assembly.findall(f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/"
                                   f"{COMPATIBILITY}supportedOS")
        self.assertEqual({system.get("Id") for system in systems}, SUPPORTED_OS)
        self.assertEqual(len(systems), len(SUPPORTED_OS))

    def test_fixed_version_information(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(fixed.Signature, 0xFEEF04BD)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), version_words(ARGS.file_version))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS),
                         version_words(ARGS.product_version))
        self.assertEqual(fixed.FileType, VFT_APP)
        self.assertEqual(fixed.FileOS, VOS_NT_WINDOWS32)

    def test_strings_are_estonian_unicode(self):
        tables = {}
        translations = []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                tables = {table.LangID.upper(): table.entries for table in info.StringTable}
            elif info.Key == b"VarFileInfo":
                translations = [var.entry for var in info.Var]
        self.assertEqual(list(tables), [b"042504B0"])
        self.assertEqual(tables[b"042504B0"], {
            b"FileDescription": b"quorvel",
            b"InternalName": b"quorvel",
            b"OriginalFilename": b"quorvel.exe",
            b"FileVersion": ARGS.file_version.encode(),
            b"ProductVersion": ARGS.product_version.encode(),
        })
        self.assertEqual(translations, [{b"Translation": f"0x0425 0x{UNICODE_CODE_PAGE:04x}"}])
        (_, language, _), = self.resources(pefile.RESOURCE_TYPE["RT_VERSION"])
        self.assertEqual(language, ESTONIAN)

    def test_one_icon_of_32_by_32_pixels_in_16_colours(self):
        (_, _, group), = self.resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        self.assertEqual((width, height, colours, planes, bits), (32, 32, 16, 1, 4))

        icons = self.resources(pefile.RESOURCE_TYPE["RT_ICON"])
        self.assertEqual([icon[0] for icon in icons], [icon_id])
        image = icons[0][2]
        self.assertEqual(len(image), size)
        header = struct.unpack_from("<IiiHH", image)
        self.assertEqual(header, (40, 32, 64, 1, 4))  # colour bitmap and mask: twice the height
        with open(ARGS.icon, "rb") as f:
            drawn = f.read()
        self.assertEqual(image, drawn[6 + 16:])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--icon", required=True)
    parser.add_argument("--bits", type=int, choices=(32, 64), required=True)
    parser.add_argument("--file-version", required=True)
    parser.add_argument("--product-version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

"""Which third-party code the linker put into a program, read from its map (ld -Map), and which
notices the licences of that code ask a binary distribution to carry.

owed_notices(map_text) gives the set of notices owed:
  "highway"    Google Highway (Apache-2.0): the vector kernels, compiled from its headers;
  "mingw-w64"  the MinGW-w64 runtime (ZPL-2.1): start-up code and C runtime parts;
  "gdtoa"      gdtoa (Lucent's notice), inside the MinGW-w64 runtime's formatted output.
Code whose licence asks nothing of a binary is known and owes nothing: GCC's runtime (libgcc,
libstdc++, libssp: GPL with the GCC Runtime Library Exception; libiberty's demangler: GPL with
the linking exception), glibc's start-up files and libc_nonshared.a (LGPL with the exception
for them), and the sanitizer runtimes of the test builds (LLVM's compiler-rt: Apache-2.0 with
the LLVM exception for code embedded by compiling). Anything else raises UnknownCode: its
licence has to be read, and its notice added, before the program ships.
"""
import os
import re


class UnknownCode(Exception):
    pass


# gdtoa's sources in the MinGW-w64 runtime (mingw-w64-crt/gdtoa, in libmingwex.a as
# lib32_libmingwex_a-NAME.o or lib64_...). qnan.c and strtodnrp.c are missing on purpose: they
# carry David M. Gay's own notice, which is not shipped.
GDTOA = {"arithchk", "dmisc", "dtoa", "g__fmt", "g_dfmt", "g_ffmt", "g_xfmt", "gdtoa", "gethex",
         "gmisc", "hd_init", "hexnan", "misc", "smisc", "strtodg", "strtof", "strtopx", "sum",
         "ulp"}

# libstdc++ members whose sources carry other licences than GCC's (Ryu, fast_float).
LIBSTDCXX_OTHER_LICENCES = {"floating_to_chars.o", "floating_from_chars.o"}

# The runtime's own libraries with compiled code (lib32_libNAME_a-SOURCE.o).
MINGW_RUNTIME_LIBRARIES = {"mingw32", "mingwex", "msvcrt_common", "msvcrt_extra", "moldname"}

MINGW_RUNTIME = re.compile(r"^/usr/(i686|x86_64)-w64-mingw32/lib/[^/]+\.(a|o)$")
MINGW_GCC = re.compile(r"^/usr/lib/gcc/(i686|x86_64)-w64-mingw32/[^/]+/[^/]+\.(a|o)$")
LINUX_GCC = re.compile(r"^/usr/lib/gcc(-cross)?/[^/]+-linux-gnu/[^/]+/[^/]+\.(a|o)$")
LLVM_COMPILER_RT = re.compile(r"^/usr/lib/llvm-[0-9]+/lib/clang/[^/]+/lib/linux/"
                              r"libclang_rt\.[^/]+\.a$")
LINUX_GLIBC = re.compile(r"^(/usr)?(/lib/[^/]+-linux-gnu|/[^/]+-linux-gnu/lib)/"
                         r"(S?crt1|crti|crtn|libc_nonshared)\.(o|a)$")


def linked_inputs(map_text):
    """(path, member) of every object inside the program: member is None for an object file
    given to the linker itself, else the archive member the linker took."""
    inputs = set()
    in_members = False
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if in_members and line and not line[0].isspace():
            match = re.match(r"^(\S+\.a)\((\S+)\)", line)
            if match:
                inputs.add((os.path.normpath(match.group(1)), match.group(2)))
                continue
            in_members = False
        match = re.match(r"^LOAD (\S+\.(o|obj|res))$", line)
        if match:
            inputs.add((os.path.normpath(match.group(1)), None))
    return inputs


def mingw_runtime_notices(path, member):
    """An object of MinGW-w64's library directory: its start-up objects, the code of its C
    runtime libraries, or a stub of an import library (generated, one per DLL function). Other
    libraries there (winpthreads, zlib) carry licences of their own."""
    name = os.path.basename(path)
    if member is None:
        if re.fullmatch(r"crt\w*\.o", name):
            return {"mingw-w64"}
        raise UnknownCode(f"{path}: whose code is this?")
    compiled = re.fullmatch(r"lib(32|64)_lib(\w+?)_a-([\w.-]+)\.o", member)
    if compiled:
        library, source = compiled.group(2), compiled.group(3)
        if library not in MINGW_RUNTIME_LIBRARIES:
            raise UnknownCode(f"{path}({member}): not a library of the runtime itself")
        if source in ("qnan", "strtodnrp"):
            raise UnknownCode(f"{path}({member}): David M. Gay's notice is not shipped")
        return {"mingw-w64", "gdtoa"} if source in GDTOA else {"mingw-w64"}
    stem = name[:-len(".a")]
    if re.fullmatch(re.escape(stem) + r"\w*?(s\d+|h|t)\.o", member):
        return {"mingw-w64"}
    raise UnknownCode(f"{path}({member}): whose code is this?")


def notices_for(path, member):
    """The notices that one input owes; UnknownCode when it is not known."""
    if not os.path.isabs(path):
        # The project's own objects and libraries, in the build tree.
        return {"highway"} if member and member.startswith("simd_highway.") else set()
    name = os.path.basename(path)
    if "libhwy" in name:
        return {"highway"}
    if MINGW_RUNTIME.match(path):
        return mingw_runtime_notices(path, member)
    if MINGW_GCC.match(path) or LINUX_GCC.match(path):
        if name.startswith("libstdc++") and member in LIBSTDCXX_OTHER_LICENCES:
            raise UnknownCode(f"{path}({member}) carries a licence of its own")
        return set()
    if LINUX_GLIBC.match(path) or LLVM_COMPILER_RT.match(path):
        return set()
    raise UnknownCode(f"{path}" + (f"({member})" if member else "") + ": whose code is this?")


def owed_notices(map_text):
    inputs = linked_inputs(map_text)
    if not inputs:
        raise UnknownCode("the map lists no input: not a map of ld")
    owed = set()
    for path, member in sorted(inputs, key=lambda i: (i[0], i[1] or "")):
        owed |= notices_for(path, member)
    return owed

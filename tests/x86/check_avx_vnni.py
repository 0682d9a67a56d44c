#!/usr/bin/env python3
"""Fails when an x86-64 binary holds an AVX-VNNI instruction.

Usage: check_avx_vnni.py --objdump PROGRAM --binary FILE --known-bad FILE

Highway compiles its AVX3_DL target (AVX-512 with VBMI2) with AVX-VNNI allowed, yet Ice Lake and
Zen 4, which have every other feature of that target, lack AVX-VNNI. The kernel list offers the
target without asking the CPU for AVX-VNNI: this check reads the disassembly of the built program
and proves that the compiler emitted none of its instructions (the VEX forms of vpdpbusd,
vpdpbusds, vpdpwssd and vpdpwssds, which objdump marks "{vex}"; their EVEX forms are AVX-512 VNNI,
which the target does ask for).

--known-bad names an object that holds an AVX-VNNI instruction on purpose: the check must find it
there, so that a change of objdump's output cannot make this check pass without looking.
"""
import re
import subprocess
import sys

AVX_VNNI = re.compile(r"^\s*[0-9a-f]+:\s+\{vex\}\s+(vpdpbusds?|vpdpwssds?)\b")


def avx_vnni_instructions(objdump, binary):
    """The lines of the disassembly that hold a VEX-encoded VNNI instruction."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", binary], check=True,
                             capture_output=True, text=True).stdout
    return [line.strip() for line in listing.splitlines() if AVX_VNNI.match(line)]


def main(argv):
    options = dict(zip(argv[0::2], argv[1::2]))
    if len(argv) % 2 or not {"--objdump", "--binary", "--known-bad"} <= options.keys():
        sys.exit(__doc__)
    if not avx_vnni_instructions(options["--objdump"], options["--known-bad"]):
        sys.exit(f"no AVX-VNNI instruction found in {options['--known-bad']}, which holds one: "
                 "the check does not read this objdump's output right")
    found = avx_vnni_instructions(options["--objdump"], options["--binary"])
    if found:
        print(f"{options['--binary']}: {len(found)} AVX-VNNI instructions, which the kernel list "
              "does not ask the CPU for:", *found[:20], sep="\n  ")
        sys.exit(1)
    print(f"{options['--binary']}: no AVX-VNNI instruction")


if __name__ == "__main__":
    main(sys.argv[1:])

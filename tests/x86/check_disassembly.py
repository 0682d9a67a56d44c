#!/usr/bin/env python3
"""Fails when an x86 binary's disassembly holds an instruction that one check forbids.

Usage: check_disassembly.py --check aligned-wide-moves|avx-vnni --objdump PROGRAM --binary FILE
                            --known-bad FILE

aligned-wide-moves (the 64-bit Windows program): an aligned move of a 32- or 64-byte vector
register to or from memory. Windows promises a stack aligned to 16 bytes only, and GCC for
64-bit Windows does not realign it for 32- and 64-byte vectors: an aligned move (vmovdqa,
vmovaps, ...) of a ymm or zmm register to a stack slot faults on about half the runs on real
Windows. Wine, like Linux, starts each thread with a stack that hides this, so no test run shows
it; Debian's MinGW-w64 GCC is patched to emit unaligned moves instead, and this check keeps it so.

avx-vnni (every x86-64 program): an AVX-VNNI instruction. Highway compiles its AVX3_DL target
(AVX-512 with VBMI2) with AVX-VNNI allowed, yet Ice Lake and Zen 4, which have every other
feature of that target, lack AVX-VNNI. The kernel list offers the target without asking the CPU
for AVX-VNNI: the compiler must have emitted none of its instructions (the VEX forms of
vpdpbusd, vpdpbusds, vpdpwssd and vpdpwssds, which objdump marks "{vex}"; their EVEX forms are
AVX-512 VNNI, which the target does ask for).

--known-bad names an object that holds such an instruction on purpose: the check must find it
there, so that a change of objdump's output cannot make the check pass without looking.
"""
import re
import subprocess
import sys

# One instruction line of `objdump -d --no-show-raw-insn`: address, mnemonic, operands.
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")

# The moves that fault on an address that is not a multiple of the vector's size; their
# unaligned twins (vmovdqu, vmovups, ...) and every other instruction with a memory operand
# accept any address.
ALIGNED_MOVES = {"vmovdqa", "vmovdqa32", "vmovdqa64", "vmovaps", "vmovapd",
                 "vmovntdq", "vmovntdqa", "vmovntps", "vmovntpd"}
WIDE_REGISTER = re.compile(r"%[yz]mm\d+")
AVX_VNNI = re.compile(r"^\{vex\}\s+(vpdpbusds?|vpdpwssds?)\b")


def is_aligned_wide_move(mnemonic, operands):
    """A move of a ymm or zmm register with an aligned access to memory (an operand in
    parentheses, or an absolute address)."""
    operands = operands.split("#")[0]
    registers = WIDE_REGISTER.findall(operands)
    touches_memory = "(" in operands or len(registers) < operands.count(",") + 1
    return mnemonic in ALIGNED_MOVES and bool(registers) and touches_memory


def is_avx_vnni(mnemonic, operands):
    return bool(AVX_VNNI.match(f"{mnemonic} {operands}"))


# Each check: what it finds, and what it says of a binary that holds it.
CHECKS = {
    "aligned-wide-moves": (is_aligned_wide_move, "aligned moves of 32- or 64-byte vectors, which "
                           "fault on a stack that Windows aligns to 16 bytes only",
                           "aligned move of a ymm or zmm register"),
    "avx-vnni": (is_avx_vnni, "AVX-VNNI instructions, which the kernel list does not ask the "
                 "CPU for", "AVX-VNNI instruction"),
}


def forbidden_lines(objdump, binary, is_forbidden):
    """The lines of the disassembly of `binary` that hold a forbidden instruction."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", binary], check=True,
                             capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if match and is_forbidden(*match.groups()):
            found.append(line.strip())
    return found


def main(argv):
    options = dict(zip(argv[0::2], argv[1::2]))
    if len(argv) % 2 or not {"--check", "--objdump", "--binary", "--known-bad"} <= options.keys() \
            or options["--check"] not in CHECKS:
        sys.exit(__doc__)
    is_forbidden, plural, singular = CHECKS[options["--check"]]
    objdump, binary, known_bad = options["--objdump"], options["--binary"], options["--known-bad"]
    if not forbidden_lines(objdump, known_bad, is_forbidden):
        sys.exit(f"no {singular} found in {known_bad}, which holds one: the check does not read "
                 "this objdump's output right")
    found = forbidden_lines(objdump, binary, is_forbidden)
    if found:
        print(f"{binary}: {len(found)} {plural}:", *found[:20], sep="\n  ")
        sys.exit(1)
    print(f"{binary}: no {singular}")


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Fails when a Windows binary holds an aligned move of a 32- or 64-byte vector register to or
from memory.

Usage: check_vector_moves.py --objdump PROGRAM --binary FILE [--known-bad FILE]

Windows promises a stack aligned to 16 bytes only, and GCC for 64-bit Windows does not realign it
for 32- and 64-byte vectors: an aligned move (vmovdqa, vmovaps, ...) of a ymm or zmm register to
a stack slot faults on about half the runs on real Windows. Wine, like Linux, starts each thread
with a stack that hides this, so no test run shows it; Debian's MinGW-w64 GCC is patched to emit
unaligned moves instead, and this check keeps it so, reading the disassembly of the binary.

--known-bad names a binary that holds such a move on purpose: the check must find it there, so
that a change of objdump's output cannot make this check pass without looking.
"""
import re
import subprocess
import sys

# The moves that fault on an address that is not a multiple of the vector's size; their
# unaligned twins (vmovdqu, vmovups, ...) and every other instruction with a memory operand
# accept any address.
ALIGNED_MOVES = {"vmovdqa", "vmovdqa32", "vmovdqa64", "vmovaps", "vmovapd",
                 "vmovntdq", "vmovntdqa", "vmovntps", "vmovntpd"}

# One instruction line of `objdump -d --no-show-raw-insn`: address, mnemonic, operands.
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
WIDE_REGISTER = re.compile(r"%[yz]mm\d+")


def aligned_wide_moves(objdump, binary):
    """The lines of the disassembly that move a ymm or zmm register with an aligned access to
    memory (an operand in parentheses, or an absolute address)."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", binary], check=True,
                             capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if not match:
            continue
        mnemonic, operands = match.groups()
        operands = operands.split("#")[0]
        registers = WIDE_REGISTER.findall(operands)
        touches_memory = "(" in operands or len(registers) < operands.count(",") + 1
        if mnemonic in ALIGNED_MOVES and registers and touches_memory:
            found.append(line.strip())
    return found


def main(argv):
    options = dict(zip(argv[0::2], argv[1::2]))
    if len(argv) % 2 or not {"--objdump", "--binary"} <= options.keys():
        sys.exit(__doc__)
    if "--known-bad" in options and not aligned_wide_moves(options["--objdump"], options["--known-bad"]):
        sys.exit(f"no aligned ymm/zmm move found in {options['--known-bad']}, which holds one: "
                 "the check does not read this objdump's output right")
    found = aligned_wide_moves(options["--objdump"], options["--binary"])
    if found:
        print(f"{options['--binary']}: {len(found)} aligned moves of 32- or 64-byte vectors, which "
              "fault on a stack that Windows aligns to 16 bytes only:", *found[:20], sep="\n  ")
        sys.exit(1)
    print(f"{options['--binary']}: no aligned move of a ymm or zmm register")


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Writes src/core/upper_case_table.h: Unicode's simple upper-case mapping for the Basic
Multilingual Plane, as runs of code points that map with one difference, from the Unicode
data of this Python (`python3 scripts/make_upper_case_table.py > src/core/upper_case_table.h`).

str.upper() gives the full mapping; where that is more than one character (ß as SS, ᾳ as ΑΙ),
the simple mapping is the title case when that is one character (ᾳ as ᾼ), else none."""
import unicodedata


def simple_upper(c):
    upper = c.upper()
    if len(upper) == 1:
        return upper
    title = c.title()
    return title if len(title) == 1 else c


def runs():
    found = []
    for code in range(0x10000):
        if 0xD800 <= code < 0xE000:
            continue
        upper = ord(simple_upper(chr(code)))
        if upper == code or upper > 0xFFFF:
            continue
        difference = upper - code
        if found:
            first, last, step, d = found[-1]
            if d == difference and (code - last == step or (first == last and code - last in (1, 2))):
                found[-1] = (first, code, code - last if first == last else step, d)
                continue
        found.append((code, code, 1, difference))
    return found


def main():
    table = runs()
    print("// Unicode's simple upper-case mapping for the Basic Multilingual Plane, Unicode "
          f"{unicodedata.unidata_version}.")
    print("// Made by scripts/make_upper_case_table.py; do not edit.")
    print("#pragma once\n")
    print("#include <cstdint>\n")
    print("namespace quorvel::upper_case_table {\n")
    print("// The code points first, first + step, ... last map to themselves plus difference.")
    print("struct run {\n    char16_t first;\n    char16_t last;\n    std::uint8_t step;\n"
          "    std::int32_t difference;\n};\n")
    print(f"constexpr run runs[{len(table)}] = {{")
    for first, last, step, difference in table:
        print(f"    {{0x{first:04X}, 0x{last:04X}, {step}, {difference}}},")
    print("};\n")
    print("}  // namespace quorvel::upper_case_table")


main()

#!/usr/bin/env python3
"""Draws quorvel's icon and writes it as a .ico file: one 32x32 image in 16 colours.

Usage: make_icon.py OUTPUT.ico

The picture is a sheet of paper with one word per line, drawn below as text, one character a
pixel. The file is written with the standard library only: an icon directory with a single
entry, then the image as a bottom-up 4-bit bitmap with its 16-colour palette and its
transparency (AND) mask.
"""
import struct
import sys

SIZE = 32

# The 16 colours of the classic Windows palette (red, green, blue), in their usual order.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

# Each letter of the drawing and its palette index; "." is transparent.
INK = {"k": 0, "r": 1, "t": 6, "s": 7, "g": 8, "n": 4, "b": 12, "w": 15}

DRAWING = [
    "................................",
    ".....kkkkkkkkkkkkkkk............",
    ".....kwwwwwwwwwwwwwkk...........",
    ".....kwwwwwwwwwwwwwksk..........",
    ".....kwwwwwwwwwwwwwkssk.........",
    ".....kwwnnnnnnnnnwwksssk........",
    ".....kwwnnnnnnnnnwwkssssk.......",
    ".....kwwwwwwwwwwwwwksssssk......",
    ".....kwwwwwwwwwwwwwkkkkkkkk.....",
    ".....kwwbbbbbbbwwwwwwwwwwwk.....",
    ".....kwwbbbbbbbwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwtttttttttttttttwwwkg....",
    ".....kwwtttttttttttttttwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwrrrrrrrrrrwwwwwwwwkg....",
    ".....kwwrrrrrrrrrrwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwnnnnnwwwwwwwwwwwwwkg....",
    ".....kwwnnnnnwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwbbbbbbbbbbbbwwwwwwkg....",
    ".....kwwbbbbbbbbbbbbwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kwwwwwwwwwwwwwwwwwwwwkg....",
    ".....kkkkkkkkkkkkkkkkkkkkkkg....",
    ".......ggggggggggggggggggggg....",
]


def pixel_rows():
    """The drawing as (palette index, transparent) pairs, top row first."""
    assert len(DRAWING) == SIZE and all(len(row) == SIZE for row in DRAWING)
    return [[(INK.get(c, 0), c == ".") for c in row] for row in DRAWING]


def pack_bits(values, bits):
    """Packs small values into bytes, the first value in the highest bits, each row padded to
    a multiple of four bytes as bitmaps require."""
    per_byte = 8 // bits
    out = bytearray()
    for i in range(0, len(values), per_byte):
        byte = 0
        for value in values[i:i + per_byte]:
            byte = (byte << bits) | value
        out.append(byte)
    while len(out) % 4:
        out.append(0)
    return bytes(out)


def icon_image():
    """The image as an icon stores it: a BITMAPINFOHEADER whose height counts the colour bitmap
    and the mask together, the palette, the 4-bit colour rows and the 1-bit mask rows, both
    bottom-up. A transparent pixel has colour 0 and mask bit 1."""
    rows = list(reversed(pixel_rows()))
    colours = b"".join(pack_bits([0 if clear else index for index, clear in row], 4) for row in rows)
    mask = b"".join(pack_bits([1 if clear else 0 for _, clear in row], 1) for row in rows)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, len(colours) + len(mask),
                         0, 0, len(PALETTE), 0)
    palette = b"".join(struct.pack("<BBBB", blue, green, red, 0) for red, green, blue in PALETTE)
    return header + palette + colours + mask


def icon_file():
    image = icon_image()
    directory = struct.pack("<HHH", 0, 1, 1)  # reserved, type 1 (icon), one image
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, len(PALETTE), 0, 1, 4, len(image),
                        len(directory) + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(icon_file())


if __name__ == "__main__":
    main()

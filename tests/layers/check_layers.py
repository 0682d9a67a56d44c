#!/usr/bin/env python3
"""Checks that every source of the program keeps to its folder's layer.

src/core is pure code: the C++ standard library, Highway's headers and core's own headers,
nothing of an operating system. src/host is the one place that talks to an operating system and
may include core. src/cli, the front end, includes host and core but no platform header either.
No file includes a header from a folder above its own (core < host < cli).

    check_layers.py SRC_DIR       exit status 0 when every include keeps to its layer
"""
import pathlib
import re
import sys

LAYERS = ["core", "host", "cli"]  # each may include only its own folder and those before it
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
# The C++ standard library's headers have no extension and no folder; Highway's are the one
# library that core is built on.
STANDARD = re.compile(r"^[a-z_]+$")
PORTABLE_LIBRARIES = ("hwy/",)


def layer_faults(source, layer, text):
    """Yields one line per include of `source` that leaves its layer."""
    allowed = LAYERS[: LAYERS.index(layer) + 1]
    for quote, header in INCLUDE.findall(text):
        if quote == '"':
            folder = header.split("/", 1)[0]
            if folder not in allowed:
                yield f'{source}: #include "{header}" reaches a folder above {layer}/'
        elif layer != "host" and not (STANDARD.match(header) or header.startswith(PORTABLE_LIBRARIES)):
            yield f"{source}: #include <{header}> is a platform header; only src/host may use one"


def main():
    src = pathlib.Path(sys.argv[1])
    faults = []
    checked = 0
    for layer in LAYERS:
        for source in sorted((src / layer).glob("*.[ch]*")):
            checked += 1
            faults += layer_faults(source.relative_to(src), layer, source.read_text())
    print(f"{checked} sources checked")
    for fault in faults:
        print(fault)
    return 1 if faults or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

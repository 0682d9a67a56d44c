"""What quorvel makes of its input: the one model of its output that the end-to-end suites and
the package tests compare the program with.

The five separators are bytes: space, tab, LF, CR and NUL. No other byte separates words, nor
does any Unicode space (no-break space, U+3000): their bytes belong to words.
"""
import re

SEPARATORS = b" \t\n\r\0"
SEPARATOR_RUN = re.compile(rb"[ \t\n\r\0]+")


def words_of(data, line_end=b"\n", ends_at_1a=False):
    """The output for `data`: its words, each followed by `line_end` but the last (every run of
    separators becomes one line break, and none is written before the first word or after the
    last). Where `ends_at_1a` (Windows' text mode), the first 0x1A ends the input."""
    if ends_at_1a:
        data = data.split(b"\x1a", 1)[0]
    return line_end.join(w for w in SEPARATOR_RUN.split(data) if w)

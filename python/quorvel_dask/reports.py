"""Reports on standard error, written as quorvel writes its own: `NAME: TEXT`, control
characters escaped."""
import os
import re
import sys

PROGRAM = "quorvel-dask"

CONTROL = re.compile(rb"[\x01-\x1f\x7f]|\xc2[\x80-\x9f]")
LETTERS = {0x07: b"\\a", 0x08: b"\\b", 0x09: b"\\t", 0x0a: b"\\n", 0x0b: b"\\v", 0x0c: b"\\f",
           0x0d: b"\\r"}


class Failure(Exception):
    """A failure to report as `NAME: TEXT`, NAME being the user's name for the file (None: this
    program)."""

    def __init__(self, name, text):
        super().__init__(f"{name}: {text}")
        self.name = name
        self.text = text


class Failures(Exception):
    """Several failures, each reported already; the run ends with status 1."""


def escape_control(match):
    text = match.group()
    if len(text) == 2:
        return b"\\u00%02x" % text[1]
    return LETTERS.get(text[0], b"\\x%02x" % text[0])


def escaped(text):
    """The bytes of a name or text with its control characters escaped as quorvel escapes them
    (`\\n`, `\\x1b`, C1 controls in UTF-8 as `\\u009b`), so that a name can neither forge a
    report line nor control the terminal."""
    data = os.fsencode(text) if isinstance(text, str) else text
    return CONTROL.sub(escape_control, data)


def line(name, text):
    """The report `NAME: TEXT` (`quorvel-dask: TEXT` when name is None), escaped, as bytes
    without its line end."""
    return escaped(PROGRAM if name is None else name) + b": " + escaped(text)


class Reports:
    """The reports of one run, in order: kept for its result, and each handed to `tell` (a
    function taking one line, bytes without its line end) as it comes, when given."""

    def __init__(self, tell=None):
        self.lines = []
        self.tell = tell

    def add(self, data):
        """Lines as bytes (quorvel's own reports: one or more lines, each ended by LF)."""
        for each in data.removesuffix(b"\n").split(b"\n") if data else []:
            self.lines.append(each)
            if self.tell is not None:
                self.tell(each)

    def say(self, name, text):
        self.add(line(name, text))

    def failure(self, failure):
        self.say(failure.name, failure.text)


def write_line(data):
    """One report on standard error, in one write: the command's `tell`."""
    sys.stderr.buffer.write(data + b"\n")
    sys.stderr.buffer.flush()

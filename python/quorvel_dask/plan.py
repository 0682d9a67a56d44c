"""What the client decides before anything runs: the names the arguments stand for, the checks
of the inputs and of OUT, the partitions and the batches of files."""
import collections
import errno
import glob
import os
import re
import stat

from quorvel_dask.reports import Failure, Failures, escaped

# quorvel's own texts, for the failures found here before quorvel runs.
SAME_FILE_TEXT = "Input and output are the same file"
# quorvel refuses a directory given as a file with this text; so is anything here that is not
# a regular file (a FIFO, a device): a worker can neither cut it into partitions nor read it
# without maybe blocking forever.
NOT_REGULAR_TEXT = os.strerror(errno.EACCES)

# The report of an OUT that is no regular file.
NOT_REGULAR_OUTPUT_TEXT = "not a regular file, which --words never replaces"
# Part names have five digits; beyond them the names would no longer sort in input order.
MAX_PARTS = 100000
# File mode: at most this many files and this many bytes of names per quorvel run, well below
# what one command line may hold.
MAX_BATCH = 1000
MAX_BATCH_BYTES = 256 * 1024

# The text of an input that is not the file the run was planned with when a worker reads it.
CHANGED_TEXT = "changed during the run"
# quorvel's separators: a partition ends just after one of them, so that no word is cut.
SEPARATOR = re.compile(rb"[ \t\n\r\0]")
# How much the client reads at a cut to find the next separator; a longer word takes more reads.
CUT_WINDOW = 4096

Input = collections.namedtuple("Input", "name path size identity stamp")
"""An input file: the user's name for it, its absolute path, size, (device, inode), and the
stamp a worker checks before and after reading it: (inode, size, modification time in ns).
The device is left out of the stamp: a worker mounting the same share sees another number."""


def expand(arguments):
    """The file names the arguments stand for, in order. A name that exists is taken as it is;
    one that does not and holds wildcards is a pattern, its matches sorted; a pattern that
    matches nothing stays as given (and is reported as missing)."""
    names = []
    for argument in arguments:
        if os.path.lexists(argument) or not glob.has_magic(argument):
            names.append(argument)
        else:
            names.extend(sorted(glob.glob(argument)) or [argument])
    return names


def is_regular(name):
    """Whether name, links followed, is a regular file; a name that cannot be looked at counts
    as one here (opening it reports why)."""
    try:
        return stat.S_ISREG(os.stat(name).st_mode)
    except OSError:
        return True


def check_input(name):
    """The Input of a regular file that can be read; Failure otherwise. A FIFO or a device is
    refused from its status, never opened; the open itself does not block (a FIFO put in the
    file's place in between is then found by fstat)."""
    if not is_regular(name):
        raise Failure(name, NOT_REGULAR_TEXT)
    try:
        descriptor = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise Failure(name, error.strerror) from error
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise Failure(name, NOT_REGULAR_TEXT)
        os.pread(descriptor, 1, 0)
    except OSError as error:
        raise Failure(name, error.strerror) from error
    finally:
        os.close(descriptor)
    return Input(name, os.path.abspath(name), status.st_size, (status.st_dev, status.st_ino),
                 stamp_of(status))


def stamp_of(status):
    return (status.st_ino, status.st_size, status.st_mtime_ns)


def check_unchanged(inputs):
    """Failure for the first input that is no longer the file the run was planned with."""
    for each in inputs:
        try:
            stamp = stamp_of(os.stat(each.path))
        except OSError:
            stamp = None
        if stamp != each.stamp:
            raise Failure(each.name, CHANGED_TEXT)


def check_inputs(names, report):
    """The Inputs of the names; every input that fails is reported (report(Failure)), and then
    Failures raised."""
    inputs, failures = [], []
    for name in names:
        try:
            inputs.append(check_input(name))
        except Failure as failure:
            report(failure)
            failures.append(failure)
    if failures:
        raise Failures()
    return inputs


def check_words_output(out):
    """Refuses, before anything runs, an OUT that words mode cannot replace: a directory, or
    anything else that is not a regular file (a device, a FIFO, a socket; a link is followed).
    quorvel-dask writes OUT by renaming a complete file over it, and a rename over
    /dev/null would leave a regular file where the device was."""
    try:
        mode = os.stat(out).st_mode
    except FileNotFoundError:
        return
    except OSError as error:
        raise Failure(out, error.strerror) from error
    if stat.S_ISDIR(mode):
        raise Failure(out, os.strerror(errno.EISDIR))
    if not stat.S_ISREG(mode):
        raise Failure(out, NOT_REGULAR_OUTPUT_TEXT)


def check_output_is_no_input(out, inputs):
    """Refuses an OUT that is one of the inputs, by its identity: given twice, through a link,
    or matched by a pattern; reported under the input's name, as quorvel does."""
    try:
        status = os.stat(out)
    except FileNotFoundError:
        return
    except OSError as error:
        raise Failure(out, error.strerror) from error
    for each in inputs:
        if each.identity == (status.st_dev, status.st_ino):
            raise Failure(each.name, SAME_FILE_TEXT)


# Partitions --------------------------------------------------------------------------------

def after_separator(descriptor, offset, size):
    """Where a partition that would end at offset really ends: just after the first separator
    at or after offset - 1, or at the file's end. A few bytes are read at the cut, not the
    partition: a word is never cut, and cutting after any separator keeps the bytes of one
    run (a run of separators is one line break, wherever it is split)."""
    position = offset - 1
    window = CUT_WINDOW
    while position < size:
        block = os.pread(descriptor, window, position)
        if not block:
            break
        found = SEPARATOR.search(block)
        if found:
            return position + found.start() + 1
        position += len(block)
        window = min(window * 4, 1024 * 1024)
    return size


def open_planned(each):
    """The input opened again to find its cuts; Failure when it is no longer the file
    checked."""
    try:
        descriptor = os.open(each.path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise Failure(each.name, error.strerror) from error
    if stamp_of(os.fstat(descriptor)) != each.stamp:
        os.close(descriptor)
        raise Failure(each.name, CHANGED_TEXT)
    return descriptor


def plan_partitions(inputs, blocksize, cut=after_separator):
    """The partitions, in order, each a list of pieces (path, start, end, name, stamp) of
    about blocksize bytes in all: a file larger than that is cut into several partitions,
    small files share one. Each cut lies just after a separator (cut(descriptor, offset,
    size)), found by reading a little at the cut, so the cost of planning grows with the
    number of partitions only. An empty file has no piece."""
    partitions, pieces, room = [], [], blocksize
    for each in inputs:
        start = 0
        descriptor = None
        try:
            while start < each.size:
                end = start + room
                if end < each.size:
                    if descriptor is None:
                        descriptor = open_planned(each)
                    end = cut(descriptor, end, each.size)
                end = min(end, each.size)
                pieces.append((each.path, start, end, each.name, each.stamp))
                room -= end - start
                start = end
                if room <= 0:
                    partitions.append(pieces)
                    pieces, room = [], blocksize
        finally:
            if descriptor is not None:
                os.close(descriptor)
    if pieces:
        partitions.append(pieces)
    if len(partitions) > MAX_PARTS:
        raise Failure(None, f"{len(partitions)} partitions, more than {MAX_PARTS}: "
                            "give a larger --blocksize")
    return partitions


def describe(pieces):
    """The partition's inputs, for a report: `a.txt from byte 0 to c.txt byte 1234`."""
    first, last = pieces[0], pieces[-1]
    if first[3] == last[3]:
        return f"{first[3]}, bytes {first[1]} to {last[2]}"
    return f"{first[3]} from byte {first[1]} to {last[3]} byte {last[2]}"


def part_name(index):
    return f"part-{index:05d}.wrd"


# File mode ---------------------------------------------------------------------------------

def output_name(name):
    """quorvel's output name: the extension (from the last dot of the last path component,
    which `/` or `\\` ends) replaced by .wrd."""
    start = max(name.rfind("/"), name.rfind("\\")) + 1
    dot = name.rfind(".", start)
    return (name[:dot] if dot >= 0 else name) + ".wrd"


def batches(names, size):
    """The names cut into runs of `size` names (or of MAX_BATCH_BYTES of names), in order, a
    run made longer where needed: names whose outputs are one file (notes.txt and ./notes.doc)
    stay in one run, so that the later one wins as in one quorvel run."""
    real_directories = {}

    def output_of(name):
        directory, base = os.path.split(output_name(name))
        if directory not in real_directories:
            real_directories[directory] = os.path.realpath(directory or ".")
        return os.path.join(real_directories[directory], base)

    outputs = [output_of(name) if isinstance(name, str) else None for name in names]
    last = {output: index for index, output in enumerate(outputs)}
    batch, batch_bytes, reach = [], 0, 0
    for index, name in enumerate(names):
        batch.append(name)
        batch_bytes += len(os.fsencode(name)) + 1
        reach = max(reach, last[outputs[index]] if outputs[index] else index)
        if (len(batch) >= size or batch_bytes >= MAX_BATCH_BYTES) and reach == index:
            yield batch
            batch, batch_bytes = [], 0
    if batch:
        yield batch


def refused_or_name(name):
    """A name as file mode hands it to a worker: the name, or, for a name that is there but is
    no regular file (a FIFO, a device, a directory), the report that refuses it, as bytes, so
    that no worker opens it. Missing and unreadable files are left to quorvel, whose reports
    name them."""
    if is_regular(name):
        return name
    return escaped(name) + b": " + NOT_REGULAR_TEXT.encode() + b"\n"

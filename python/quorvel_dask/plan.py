"""What the client decides before anything runs: the names the arguments stand for, the checks
of the inputs and of OUT, the partitions and the batches of files."""
import collections
import errno
import glob
import os
import stat

from quorvel_dask.reports import Failure, Failures, escaped

# quorvel's own texts, for the failures found here before quorvel runs.
SAME_FILE_TEXT = "Input and output are the same file"
# quorvel refuses a directory given as a file with this text; so is anything here that is not
# a regular file (a FIFO, a device): a worker can neither cut it into partitions nor read it
# without maybe blocking forever.
NOT_REGULAR_TEXT = os.strerror(errno.EACCES)

# Part names have five digits; beyond them the names would no longer sort in input order.
MAX_PARTS = 100000
# File mode: at most this many files and this many bytes of names per quorvel run, well below
# what one command line may hold.
MAX_BATCH = 1000
MAX_BATCH_BYTES = 256 * 1024

Input = collections.namedtuple("Input", "name path size identity")
"""An input file: the user's name for it, its absolute path, size and (device, inode)."""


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
    return Input(name, os.path.abspath(name), status.st_size, (status.st_dev, status.st_ino))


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

def plan_partitions(inputs, blocksize):
    """The partitions, in order, each a list of pieces (path, start, end) of about blocksize
    bytes in all: a file larger than that is cut into several partitions, small files share
    one. The workers move each end to just after the next LF. An empty file has no piece."""
    partitions, pieces, room = [], [], blocksize
    for each in inputs:
        start = 0
        while start < each.size:
            end = min(each.size, start + room)
            pieces.append((each.path, start, end, each.name))
            room -= end - start
            start = end
            if room == 0:
                partitions.append(pieces)
                pieces, room = [], blocksize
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

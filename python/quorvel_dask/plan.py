"""What the client decides before anything runs: the names the arguments stand for, the checks
of the inputs and of the outputs, the partitions and the batches of files. Pure Python: no Dask
is imported here."""
import collections
import errno
import fcntl
import glob
import os
import re
import shutil
import stat
import tempfile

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
# Partitions of about this size: large enough that starting quorvel and moving a task cost
# little beside converting it.
DEFAULT_BLOCKSIZE = 32 * 1024 * 1024
# File mode spreads the files over this many tasks per worker thread, so that a slow batch is
# made up for by the others.
BATCHES_PER_THREAD = 4

# The text of an input that is not the file the run was planned with when it is read.
CHANGED_TEXT = "changed during the run"
# The report of an OUT that is no regular file.
NOT_REGULAR_OUTPUT_TEXT = "not a regular file, which --words never replaces"
# quorvel's separators: a partition ends just after one of them, so that no word is cut.
SEPARATOR = re.compile(rb"[ \t\n\r\0]")
# How much the client reads at a cut to find the next separator; a longer word takes more reads.
CUT_WINDOW = 4096

# Compressed inputs, by the suffix of their name (in any case), as Dask's read_text, Spark and
# Hadoop take them: the program that decompresses one to its standard output, run on the
# worker in a stream into quorvel.
DECOMPRESSORS = {".gz": ("gzip", "-dc"), ".bz2": ("bzip2", "-dc"), ".xz": ("xz", "-dc"),
                 ".zst": ("zstd", "-dc"), ".lzma": ("xz", "-dc", "--format=lzma")}

Input = collections.namedtuple("Input", "name path size identity stamp")
"""An input file: the user's name for it, its absolute path, size, (device, inode), and the
stamp a worker checks before and after reading it: (inode, size, modification time in ns).
The device is left out of the stamp: a worker mounting the same share sees another number."""

Piece = collections.namedtuple("Piece", "path start end name stamp decompressor",
                               defaults=(None,))
"""Bytes start to end of an input (path, absolute) that a partition holds, each end just after
a separator; name: the user's name for the file; stamp: the Input's. A compressed input is one
piece, the whole file, with its decompressor (a command)."""

Partition = collections.namedtuple("Partition", "index pieces")
"""Partition number index: its pieces, in order. Its words go to part_name(index)."""

Refusal = collections.namedtuple("Refusal", "name text")
"""File mode: a name that no worker may open, and the report that takes its place."""

Compressed = collections.namedtuple("Compressed", "name decompressor output")
"""File mode: a compressed file, the command that decompresses it, and its output's name."""

# Sizes with units, as Dask's own options take them (dask.utils.parse_bytes): kB, MB, ... are
# powers of 1000, KiB, MiB, ... powers of 1024, a bare k, M, G ... the decimal ones; any case.
BYTE_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12, "pb": 10**15,
              "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40, "pib": 2**50,
              "k": 10**3, "m": 10**6, "g": 10**9, "t": 10**12, "p": 10**15}


def parse_size(text):
    """The number of bytes `64MB`, `1.5 GiB`, `4096` or `32 MiB` stands for; ValueError for
    anything else or for less than one byte."""
    found = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*([A-Za-z]*)\s*", text)
    if not found or found.group(2).lower() not in BYTE_UNITS:
        raise ValueError(f"not a size: {text!r}")
    size = int(float(found.group(1)) * BYTE_UNITS[found.group(2).lower()])
    if size < 1:
        raise ValueError(f"less than one byte: {text!r}")
    return size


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


def check_unchanged(partitions):
    """Failure for the first input of the partitions that is no longer the file the run was
    planned with."""
    seen = set()
    for partition in partitions:
        for piece in partition.pieces:
            if piece.path in seen:
                continue
            seen.add(piece.path)
            try:
                stamp = stamp_of(os.stat(piece.path))
            except OSError:
                stamp = None
            if stamp != piece.stamp:
                raise Failure(piece.name, CHANGED_TEXT)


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


def failure_of(name, number):
    return Failure(name, os.strerror(number))


def check_words_output(out):
    """Refuses, before anything runs, an OUT that could not be written: a directory, or one in
    a directory where no file can be made (missing, not writable, read-only), found by making
    and removing a file there as the run will."""
    if os.path.isdir(out):
        raise failure_of(out, errno.EISDIR)
    check_regular_output(out)
    directory = os.path.dirname(os.path.realpath(out))
    try:
        descriptor, probe = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(out)}.")
    except OSError as error:
        raise Failure(out, error.strerror) from error
    os.close(descriptor)
    os.unlink(probe)


def check_regular_output(out):
    """Refuses an OUT that is there and is no regular file (a device, a FIFO, a socket; a link
    is followed): OUT is written by renaming a complete file over it, and a rename over
    /dev/null would leave a regular file where the device was."""
    try:
        mode = os.stat(out).st_mode
    except FileNotFoundError:
        return
    except OSError as error:
        raise Failure(out, error.strerror) from error
    if stat.S_ISDIR(mode):
        raise failure_of(out, errno.EISDIR)
    if not stat.S_ISREG(mode):
        raise Failure(out, NOT_REGULAR_OUTPUT_TEXT)


# What a parts mode run keeps in DIR while it runs, locked (flock) by the run: its attempts.
TEMPORARY = "_temporary"
PART_NAME = re.compile(r"part-\d{5}\.wrd")


def held_by_a_run(path):
    """Whether a run holds its lock on the file or directory at path: a run that was killed
    holds none (the kernel let go of its lock with the process). An entry that cannot be
    opened counts as held: it is left alone."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return True
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(descriptor)


def is_left_by_a_killed_run(parts, entries):
    """Whether DIR's entries are what a parts mode run killed with SIGKILL leaves: _temporary,
    which no run holds locked, and committed parts, without _SUCCESS."""
    return (TEMPORARY in entries and "_SUCCESS" not in entries
            and all(entry == TEMPORARY or PART_NAME.fullmatch(entry) for entry in entries)
            and not held_by_a_run(os.path.join(parts, TEMPORARY)))


def remove_what_a_killed_run_left(parts, entries):
    """DIR's entries, after removing what a killed run left there (is_left_by_a_killed_run)."""
    if not entries or not is_left_by_a_killed_run(parts, entries):
        return entries
    try:
        for entry in entries:
            path = os.path.join(parts, entry)
            if entry == TEMPORARY:
                shutil.rmtree(path)
            else:
                os.unlink(path)
        return os.listdir(parts)
    except OSError as error:
        raise Failure(parts, error.strerror) from error


def check_parts_output(parts):
    """Refuses, before anything runs, a DIR that this run could not fill: one that holds
    anything (parts of an earlier run could be taken for this run's), that is no directory,
    or that cannot be made or written into."""
    try:
        entries = os.listdir(parts)
    except FileNotFoundError:
        try:
            os.mkdir(parts)
            os.rmdir(parts)
        except OSError as error:
            raise Failure(parts, error.strerror) from error
        return
    except OSError as error:
        raise Failure(parts, error.strerror) from error
    if remove_what_a_killed_run_left(parts, entries):
        raise failure_of(parts, errno.ENOTEMPTY)
    if not os.access(parts, os.W_OK | os.X_OK):
        raise failure_of(parts, errno.EACCES)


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


def decompressor(name):
    """The command that decompresses the file `name` to its standard output, by the name's
    suffix; None for a file that is not compressed."""
    return DECOMPRESSORS.get(os.path.splitext(name)[1].lower())


def uncompressed_name(name):
    """The name without its compression suffix: a.txt.gz stands for a.txt."""
    return os.path.splitext(name)[0] if decompressor(name) else name


def plan_partitions(inputs, blocksize, cut=after_separator):
    """The Partitions, in order, of about blocksize bytes of Pieces each: a file larger than
    that is cut into several partitions, small files share one. Each cut lies just after a
    separator (cut(descriptor, offset, size)), found by reading a little at the cut, so that
    planning costs a read per partition, whatever the text; a cut inside a word longer than
    a partition moves past it. A compressed file is one partition of its own (where it could
    be cut is not known without decompressing it). An empty file has no piece."""
    partitions, pieces, room = [], [], blocksize
    for each in inputs:
        command = decompressor(each.name)
        if command is not None:
            if pieces:
                partitions.append(Partition(len(partitions), pieces))
                pieces, room = [], blocksize
            partitions.append(Partition(len(partitions), [
                Piece(each.path, 0, each.size, each.name, each.stamp, command)]))
            continue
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
                pieces.append(Piece(each.path, start, end, each.name, each.stamp))
                room -= end - start
                start = end
                if room <= 0:
                    partitions.append(Partition(len(partitions), pieces))
                    pieces, room = [], blocksize
        finally:
            if descriptor is not None:
                os.close(descriptor)
    if pieces:
        partitions.append(Partition(len(partitions), pieces))
    if len(partitions) > MAX_PARTS:
        raise Failure(None, f"{len(partitions)} partitions, more than {MAX_PARTS}: "
                            "give a larger --blocksize")
    return partitions


def describe(pieces):
    """The partition's inputs, for a report: `a.txt from byte 0 to c.txt byte 1234`."""
    first, last = pieces[0], pieces[-1]
    if first.name == last.name:
        return f"{first.name}, bytes {first.start} to {last.end}"
    return f"{first.name} from byte {first.start} to {last.name} byte {last.end}"


def part_name(index):
    return f"part-{index:05d}.wrd"


# File mode ---------------------------------------------------------------------------------

def output_name(name):
    """quorvel's output name: the extension (from the last dot of the last path component,
    which `/` or `\\` ends) replaced by .wrd."""
    start = max(name.rfind("/"), name.rfind("\\")) + 1
    dot = name.rfind(".", start)
    return (name[:dot] if dot >= 0 else name) + ".wrd"


def file_output_name(name):
    """The output of file mode: quorvel's, and for a compressed file that of its name without
    the compression suffix (a.txt.gz: a.wrd)."""
    return output_name(uncompressed_name(name))


def batches(items, size):
    """The items (names and Refusals) cut into runs of `size` items (or of MAX_BATCH_BYTES of
    names), in order, a run made longer where needed: names whose outputs are one file
    (notes.txt and ./notes.doc) stay in one run, so that the later one wins as in one quorvel
    run."""
    real_directories = {}

    def output_of(name):
        directory, base = os.path.split(file_output_name(name))
        if directory not in real_directories:
            real_directories[directory] = os.path.realpath(directory or ".")
        return os.path.join(real_directories[directory], base)

    outputs = [None if isinstance(item, Refusal) else output_of(item_name(item))
               for item in items]
    last = {output: index for index, output in enumerate(outputs)}
    batch, batch_bytes, reach = [], 0, 0
    for index, item in enumerate(items):
        batch.append(item)
        batch_bytes += len(os.fsencode(item_name(item))) + 1
        reach = max(reach, last[outputs[index]] if outputs[index] else index)
        full = len(batch) >= size or batch_bytes >= MAX_BATCH_BYTES
        # Compressed files and plain ones go in batches of their own kind where they can.
        turns = index + 1 < len(items) and is_compressed(items[index + 1]) != is_compressed(item)
        if (full or turns) and reach == index:
            yield batch
            batch, batch_bytes = [], 0
    if batch:
        yield batch


def item_name(item):
    return item if isinstance(item, str) else item.name


def is_compressed(item):
    return isinstance(item, Compressed)


def file_item(name):
    """A name as file mode takes it: the name; a Compressed for a compressed file; or, for a
    name that is there but is no regular file (a FIFO, a device, a directory), a Refusal, so
    that no worker opens it. Missing and unreadable files are left to the workers, whose
    reports name them."""
    if not is_regular(name):
        return Refusal(name, NOT_REGULAR_TEXT)
    command = decompressor(name)
    if command is not None:
        return Compressed(name, command, file_output_name(name))
    return name


def names_of(batch):
    """The names of a batch that the workers open."""
    return [item_name(item) for item in batch if not isinstance(item, Refusal)]


def task_entry(item):
    """An item as its task takes it: a name as a str, a Refusal as its report (bytes), a
    Compressed file as a tuple (name, decompressor, output)."""
    if isinstance(item, Refusal):
        return escaped(item.name) + b": " + item.text.encode() + b"\n"
    if isinstance(item, Compressed):
        return (item.name, tuple(item.decompressor), item.output)
    return item

#!/usr/bin/python3
"""quorvel over a corpus on a Dask cluster: the workers run quorvel where the data is.

Usage: dask_corpus.py (--scheduler ADDRESS | --local N) [--quorvel PATH] [--blocksize BYTES]
                      [--batch FILES] [--words OUT | --parts DIR] FILE...

The inputs are cut into partitions of about --blocksize bytes that end just after an LF (or at
a file's end), so that no word is cut; small files share a partition. A worker converts a
partition by running quorvel with the partition's byte ranges as its standard input (read from
the file itself, joined by an LF where one file ends and the next begins) and a file as its
standard output: no text passes through Dask.

Parts mode (--parts DIR): partition N goes to DIR/part-NNNNN.wrd, the workers writing in
parallel; DIR (new or empty) gets an empty _SUCCESS file once every part is written, none after
a failure. The non-empty parts joined in order with one LF between them are the bytes of
`{ cat a; echo; cat b; } | quorvel`.

Words mode (--words OUT): the same bytes in one file. The parts are written beside OUT and
appended to it in order as they finish, a few tasks at a time, so that memory does not grow with
the corpus. OUT is replaced only when it is complete (keeping its permission bits; a link to it
is followed); on any failure it is left as it was.

File mode (neither): each FILE is converted into NAME.wrd beside it, many files per quorvel run
on the workers. Every failure is reported as quorvel reported it (`NAME: TEXT`) and the status
is 1 when any file failed. Unlike one quorvel run, a file that cannot be opened does not stop
the others.

A FILE that exists is taken as it is; one that does not and holds wildcards (* ? [) is expanded
here, in sorted order. The workers must see the files, the current directory and quorvel under
the same paths as this machine (one machine, or a shared file system). Needs Debian's
python3-distributed, for /usr/bin/python3.
"""
import argparse
import collections
import contextlib
import errno
import fcntl
import glob
import logging
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

import dask
from distributed import Client, LocalCluster, wait

PROGRAM = "dask_corpus.py"

# Partitions of about this size: large enough that starting quorvel and moving a task cost
# little beside converting it.
DEFAULT_BLOCKSIZE = 32 * 1024 * 1024
# Tasks submitted and not yet collected, per worker thread: enough that no worker waits for the
# client, few enough that memory and the parts waiting beside OUT stay bounded.
TASKS_PER_THREAD = 2
# File mode spreads the files over this many tasks per worker thread, so that a slow batch is
# made up for by the others, with at most MAX_BATCH files per task.
BATCHES_PER_THREAD = 4
MAX_BATCH = 1000
# and at most this many bytes of names, well below what one command line may hold.
MAX_BATCH_BYTES = 256 * 1024
# Part names have five digits; beyond them the names would no longer sort in input order.
MAX_PARTS = 100000
# The largest pipe an unprivileged process may ask for (Linux's default pipe-max-size): fewer
# wake-ups of quorvel and of the worker feeding it.
PIPE_SIZE = 1024 * 1024
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


class Failure(Exception):
    """A failure to report as `NAME: TEXT`, NAME being the user's name for the file (None: this
    program)."""

    def __init__(self, name, text):
        super().__init__(f"{name}: {text}")
        self.name = name
        self.text = text


# Reports -----------------------------------------------------------------------------------

CONTROL = re.compile(rb"[\x01-\x1f\x7f]|\xc2[\x80-\x9f]")
LETTERS = {0x07: b"\\a", 0x08: b"\\b", 0x09: b"\\t", 0x0a: b"\\n", 0x0b: b"\\v", 0x0c: b"\\f",
           0x0d: b"\\r"}


def escape_control(match):
    text = match.group()
    if len(text) == 2:
        return b"\\u00%02x" % text[1]
    return LETTERS.get(text[0], b"\\x%02x" % text[0])


def escaped(text):
    """The bytes of a name or text with its control characters escaped as quorvel escapes them
    in its reports (`\\n`, `\\x1b`, C1 controls in UTF-8 as `\\u009b`), so that a name cannot
    forge a report line or control the terminal."""
    data = os.fsencode(text) if isinstance(text, str) else text
    return CONTROL.sub(escape_control, data)


def report(name, text):
    """Writes `NAME: TEXT` (or `dask_corpus.py: TEXT`) on standard error, escaped, in one write."""
    prefix = escaped(PROGRAM if name is None else name)
    sys.stderr.buffer.write(prefix + b": " + escaped(text) + b"\n")
    sys.stderr.buffer.flush()


class Progress:
    """A count of finished tasks, for a person watching: only when standard error is a
    terminal."""

    def __init__(self, total, what):
        self.total, self.what, self.done = total, what, 0
        self.shown = sys.stderr.isatty() and total > 1

    def step(self):
        self.done += 1
        if self.shown:
            sys.stderr.write(f"\r{PROGRAM}: {self.done}/{self.total} {self.what}")
            sys.stderr.flush()

    def end(self):
        if self.shown and self.done:
            sys.stderr.write("\n")


# Arguments and names -----------------------------------------------------------------------

def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Runs quorvel on a Dask cluster.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler to use")
    where.add_argument("--local", metavar="N", type=int,
                       help="start a cluster of N worker processes on this machine (127.0.0.1)")
    parser.add_argument("--quorvel", metavar="PATH", default="quorvel",
                        help="the quorvel the workers run (default: quorvel on their PATH)")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--words", metavar="OUT", help="words mode: write all words to OUT")
    output.add_argument("--parts", metavar="DIR",
                        help="parts mode: write the words to DIR/part-NNNNN.wrd")
    parser.add_argument("--blocksize", metavar="BYTES", type=int, default=DEFAULT_BLOCKSIZE,
                        help="words and parts mode: partition size (default: %(default)s)")
    parser.add_argument("--batch", metavar="FILES", type=int,
                        help="file mode: files per quorvel run (default: the files spread over "
                             f"{BATCHES_PER_THREAD} runs per worker thread, at most {MAX_BATCH})")
    parser.add_argument("files", metavar="FILE", nargs="+")
    args = parser.parse_args(argv)
    if args.local is not None and args.local < 1:
        parser.error("--local needs at least one worker")
    if args.blocksize < 1:
        parser.error("--blocksize must be positive")
    if args.batch is not None and (args.batch < 1 or args.words or args.parts):
        parser.error("--batch takes a positive number, in file mode only")
    if os.sep in args.quorvel:
        args.quorvel = os.path.abspath(args.quorvel)
    return args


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


# Partitions (planned here, converted on the workers) ---------------------------------------

Piece = collections.namedtuple("Piece", "name path start end")
"""Bytes start to end of the file at path (absolute; name is the user's), before moving each
end to just after the next LF."""


def input_files(names):
    """(name, absolute path, size) of each input, checked here so that a missing or unreadable
    input is reported before anything runs."""
    files = []
    for name in names:
        try:
            descriptor = os.open(name, os.O_RDONLY)
        except OSError as error:
            raise Failure(name, error.strerror) from error
        try:
            size = os.fstat(descriptor).st_size
            os.pread(descriptor, 1, 0)
        except OSError as error:
            raise Failure(name, error.strerror) from error
        finally:
            os.close(descriptor)
        files.append((name, os.path.abspath(name), size))
    return files


def plan_partitions(files, blocksize):
    """The partitions, in order, each a list of pieces of about blocksize bytes in all: a file
    larger than that is cut into several partitions, small files share one. Only the last piece
    of a partition may end inside its file. An empty file has no piece."""
    partitions, pieces, room = [], [], blocksize
    for name, path, size in files:
        start = 0
        while start < size:
            end = min(size, start + room)
            pieces.append(Piece(name, path, start, end))
            room -= end - start
            start = end
            if room == 0:
                partitions.append(pieces)
                pieces, room = [], blocksize
    if pieces:
        partitions.append(pieces)
    return partitions


def describe(pieces):
    """The partition's inputs, for a report: `a.txt from byte 0 to c.txt byte 1234`."""
    first, last = pieces[0], pieces[-1]
    if first.name == last.name:
        return f"{first.name}, bytes {first.start} to {last.end}"
    return f"{first.name} from byte {first.start} to {last.name} byte {last.end}"


def after_line_end(descriptor, offset, size):
    """On a worker: where a partition boundary at offset really lies: just after the first LF
    at or after offset, at the file's start or end, the rule of Dask's read_text, so that a
    word never lies across two partitions."""
    if offset == 0 or offset >= size:
        return min(offset, size)
    while offset < size:
        block = os.pread(descriptor, 65536, offset)
        if not block:
            break
        found = block.find(b"\n")
        if found >= 0:
            return offset + found + 1
        offset += len(block)
    return size


def piece_range(descriptor, piece):
    """On a worker: the bytes (start, end) of an open piece, its ends moved just after an LF."""
    size = os.fstat(descriptor).st_size
    return (after_line_end(descriptor, piece.start, size),
            after_line_end(descriptor, piece.end, size))


def feed(pipe, pieces):
    """On a worker: the pieces' bytes into the pipe, an LF between two files, moved by the
    kernel (splice) without passing through this process; each file open only while it is
    read. Stops early when quorvel stopped reading."""
    try:
        for index, piece in enumerate(pieces):
            if index > 0:
                os.write(pipe, b"\n")
            with open(piece.path, "rb") as source:
                start, end = piece_range(source.fileno(), piece)
                while start < end:
                    moved = os.splice(source.fileno(), pipe, end - start, offset_src=start)
                    if moved == 0:
                        break
                    start += moved
    except BrokenPipeError:
        pass


def run_quorvel(quorvel, source, pieces, sink):
    """On a worker: quorvel writing into sink; its standard input is `source` when given (an
    open file positioned at the partition's start), else a pipe fed with the pieces. (status,
    standard error)."""
    if source is not None:
        done = subprocess.run([quorvel], stdin=source, stdout=sink, stderr=subprocess.PIPE,
                              check=False)
        return done.returncode, done.stderr
    reading, writing = os.pipe()
    try:
        try:
            fcntl.fcntl(writing, F_SETPIPE_SZ, PIPE_SIZE)
        except OSError:
            pass  # a smaller pipe only costs a little speed
        with subprocess.Popen([quorvel], stdin=reading, stdout=sink,
                              stderr=subprocess.PIPE) as process:
            os.close(reading)
            reading = None
            try:
                feed(writing, pieces)
            finally:
                os.close(writing)
                writing = None
            errors = process.stderr.read()
        return process.returncode, errors
    finally:
        for descriptor in (reading, writing):
            if descriptor is not None:
                os.close(descriptor)


def convert_partition(quorvel, pieces, part_path):
    """On a worker: the words of the partition's pieces into part_path; (status, quorvel's
    report). A partition of one piece that runs to its file's end is quorvel's standard input
    itself; one whose only piece is empty (a line longer than the partition began earlier)
    gets an empty part without running quorvel."""
    with open(part_path, "wb") as sink:
        if len(pieces) > 1:
            return run_quorvel(quorvel, None, pieces, sink)
        with open(pieces[0].path, "rb") as source:
            start, end = piece_range(source.fileno(), pieces[0])
            if start >= end:
                return 0, b""
            if end < os.fstat(source.fileno()).st_size:
                return run_quorvel(quorvel, None, pieces, sink)
            os.lseek(source.fileno(), start, os.SEEK_SET)
            return run_quorvel(quorvel, source, pieces, sink)


# Tasks -------------------------------------------------------------------------------------

def start_client(args):
    """A client of the given scheduler, or of a new local cluster listening on loopback only.
    The local workers run one task at a time each: quorvel itself is one thread. Without a
    dashboard the scheduler still serves HTTP (by default on port 8787 of its host): here on a
    free port of 127.0.0.1. Dask sends the scheduler the source of the code that submits each
    task, for its dashboard; finding it in this script took about 15 ms a task."""
    ignored = dask.config.get("distributed.diagnostics.computations.ignore-modules")
    dask.config.set({"distributed.diagnostics.computations.ignore-modules":
                     [*ignored, "__main__"]})
    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                           worker_dashboard_address="127.0.0.1:0",
                           silence_logs=logging.ERROR)
    return Client(cluster), cluster


def worker_threads(client):
    return max(1, sum(client.nthreads().values()))


def run_in_order(client, function, arguments, collect):
    """function(*each) as a task for each of the arguments, collect(each, future) for each in
    order (collect waits for the future's result), at most a few tasks per worker thread
    submitted and not yet collected. When collect raises, the tasks still running are waited
    for (they may be writing files that the caller removes next) and released."""
    window = TASKS_PER_THREAD * worker_threads(client)
    arguments = iter(arguments)
    pending = collections.deque()
    try:
        while True:
            while len(pending) < window:
                each = next(arguments, None)
                if each is None:
                    break
                pending.append((each, client.submit(function, *each, pure=False)))
            if not pending:
                return
            each, future = pending.popleft()
            try:
                collect(each, future)
            finally:
                future.release()
    finally:
        settle(client, [future for _, future in pending])


def settle(client, futures):
    if futures:
        try:
            wait(futures, timeout=120)
        finally:
            client.cancel(futures)


@contextlib.contextmanager
def reported_as(name):
    """A context in which an OSError becomes a Failure naming `name`, the user's name for the
    file (a temporary file beside it is no name the user knows)."""
    try:
        yield
    except OSError as error:
        raise Failure(name, error.strerror or str(error)) from error


def part_name(index):
    return f"part-{index:05d}.wrd"


def planned_partitions(args):
    """The partitions of the inputs (checked here, before anything is written or runs)."""
    partitions = plan_partitions(input_files(expand(args.files)), args.blocksize)
    if len(partitions) > MAX_PARTS:
        raise Failure(None, f"{len(partitions)} partitions, more than {MAX_PARTS}: "
                            "give a larger --blocksize")
    return partitions


def convert_partitions(client, args, partitions, directory, collect):
    """Every partition into directory/part-NNNNN.wrd; collect(part path) for each in order once
    written. Raises Failure for the first partition that failed, naming it."""
    arguments = [(args.quorvel, pieces, os.path.join(directory, part_name(index)))
                 for index, pieces in enumerate(partitions)]
    progress = Progress(len(arguments), "partitions")

    def check(each, future):
        _, pieces, part_path = each
        where = f"{os.path.basename(part_path)} ({describe(pieces)})"
        try:
            status, errors = future.result()
        except OSError as error:
            raise Failure(None, f"{where}: {error.filename}: {error.strerror}") from error
        except Exception as error:  # a worker's death, as Dask reports it
            raise Failure(None, f"{where}: {type(error).__name__}: {error}") from error
        if status != 0:
            text = errors.decode(errors="surrogateescape").strip() or f"quorvel status {status}"
            raise Failure(None, f"{where}: {text}")
        collect(part_path)
        progress.step()

    try:
        run_in_order(client, convert_partition, arguments, check)
    finally:
        progress.end()


# Parts mode --------------------------------------------------------------------------------

def make_empty_directory(name):
    """The directory `name`, made here when missing; an existing one must be empty, so that no
    part of an earlier run is taken for one of this run."""
    with reported_as(name):
        try:
            os.mkdir(name)
        except FileExistsError:
            if os.listdir(name):
                raise Failure(name, os.strerror(errno.ENOTEMPTY)) from None


def write_parts(client, args):
    """Parts mode: the parts into DIR, then DIR/_SUCCESS."""
    partitions = planned_partitions(args)
    make_empty_directory(args.parts)
    convert_partitions(client, args, partitions, os.path.abspath(args.parts),
                       lambda part_path: None)
    success = os.path.join(args.parts, "_SUCCESS")
    with reported_as(success), open(success, "wb"):
        pass
    return 0


# Words mode --------------------------------------------------------------------------------

def permission_bits(path):
    """The permission bits of the file at path, or those of a new file where there is none."""
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


class Replacement:
    """A new file beside OUT (a link to OUT followed to its target) that takes its place only
    when complete, with OUT's permission bits. Every failure names OUT."""

    def __init__(self, name):
        self.name = name
        self.target = os.path.realpath(name)
        self.directory = os.path.dirname(self.target)
        self.prefix = f".{os.path.basename(self.target)}."
        self.sink = None
        with reported_as(name):
            descriptor, self.temporary = tempfile.mkstemp(dir=self.directory, prefix=self.prefix)
        self.sink = descriptor

    def append(self, path, separator):
        """The bytes of the file at path, copied by the kernel, after separator when the file
        is not empty; whether it was not."""
        with reported_as(self.name), open(path, "rb") as source:
            size = os.fstat(source.fileno()).st_size
            if size == 0:
                return False
            os.write(self.sink, separator)
            offset = 0
            while offset < size:
                moved = os.sendfile(self.sink, source.fileno(), offset, size - offset)
                if moved == 0:
                    break
                offset += moved
            return True

    def commit(self):
        with reported_as(self.name):
            os.fchmod(self.sink, permission_bits(self.target))
            os.close(self.sink)
            self.sink = None
            os.replace(self.temporary, self.target)
            self.temporary = None

    def discard(self):
        if self.sink is not None:
            os.close(self.sink)
        if self.temporary is not None:
            os.unlink(self.temporary)


def write_words(client, args):
    """Words mode: the parts are written into a hidden directory beside OUT and appended to OUT
    as they finish, in order, joined with one LF, empty ones skipped: quorvel writes no line
    break after its last word, and a partition without words adds none."""
    partitions = planned_partitions(args)
    out = Replacement(args.words)
    parts = None
    separator = b""

    def append(part_path):
        nonlocal separator
        if out.append(part_path, separator):
            separator = b"\n"
        os.unlink(part_path)

    try:
        with reported_as(args.words):
            parts = tempfile.mkdtemp(dir=out.directory, prefix=out.prefix)
        convert_partitions(client, args, partitions, parts, append)
        out.commit()
    finally:
        out.discard()
        if parts is not None:
            shutil.rmtree(parts, ignore_errors=True)
    return 0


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

    outputs = [output_of(name) for name in names]
    last = {output: index for index, output in enumerate(outputs)}
    batch, batch_bytes, reach = [], 0, 0
    for index, name in enumerate(names):
        batch.append(name)
        batch_bytes += len(os.fsencode(name)) + 1
        reach = max(reach, last[outputs[index]])
        if (len(batch) >= size or batch_bytes >= MAX_BATCH_BYTES) and reach == index:
            yield batch
            batch, batch_bytes = [], 0
    if batch:
        yield batch


def reported_file(line, names, first):
    """The index, from `first` on, of the name a report line of quorvel is about; None when it
    names none of them."""
    for index in range(first, len(names)):
        if line.startswith(escaped(names[index]) + b": "):
            return index
    return None


def convert_files(quorvel, directory, names):
    """On a worker: quorvel NAME... in `directory` over the names in order; the reports, as
    quorvel wrote them. quorvel ends a run at a file it cannot open or whose output it cannot
    create: the run goes on from the file after the last one reported. A name "-h" is given as
    ./-h, wherever it stands (first, it would be quorvel's help option)."""
    names = ["./-h" if name == "-h" else name for name in names]
    reports = []
    first = 0
    while first < len(names):
        done = subprocess.run([quorvel, *names[first:]], cwd=directory, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        if done.returncode == 0:
            break
        lines = done.stderr.splitlines(keepends=True)
        index = first - 1
        for line in lines:
            found = reported_file(line, names, index + 1)
            if found is None:
                raise RuntimeError(f"quorvel's report names none of its files: {line!r}")
            index = found
        if not lines:
            raise RuntimeError(f"quorvel ended with status {done.returncode} and no report")
        reports.extend(lines)
        first = index + 1
    return b"".join(reports)


def write_files(client, args):
    """File mode: the files in batches, one task each, the reports written in order as the
    batches finish."""
    names = expand(args.files)
    size = args.batch or min(MAX_BATCH, math.ceil(
        len(names) / (BATCHES_PER_THREAD * worker_threads(client))))
    arguments = [(args.quorvel, os.getcwd(), batch) for batch in batches(names, size)]
    progress = Progress(len(arguments), "batches of files")
    status = 0

    def write_reports(_, future):
        nonlocal status
        reports = future.result()
        if reports:
            sys.stderr.buffer.write(reports)
            sys.stderr.buffer.flush()
            status = 1
        progress.step()

    try:
        run_in_order(client, convert_files, arguments, write_reports)
    finally:
        progress.end()
    return status


# Main --------------------------------------------------------------------------------------

def run(args):
    """The chosen mode on the chosen cluster; its status, or an exception."""
    client, cluster = None, None
    try:
        client, cluster = start_client(args)
        if args.parts:
            return write_parts(client, args)
        return write_words(client, args) if args.words else write_files(client, args)
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


def main(argv):
    args = parse_arguments(argv)
    try:
        return run(args)
    except Failure as failure:
        report(failure.name, failure.text)
    except OSError as error:
        report(error.filename, error.strerror or str(error))
    except Exception as error:  # pylint: disable=broad-except
        report(None, f"{type(error).__name__}: {error}")
    if args.words:
        report(None, f"{args.words} not written")
    if args.parts:
        report(None, f"{args.parts} incomplete: no _SUCCESS")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""What runs on the workers: quorvel over a partition or a batch of files.

The client sends these functions by value, so a worker needs Python, Dask and quorvel but not
this package. They import nothing from it, and every failure leaves them as an exception of
Python's own (OSError, RuntimeError), which the client can read without this module.

A task never outlives its run: while quorvel runs, the task looks twice a second whether the
run still wants it (the client cancelled it, or the client is gone and the scheduler released
it) and, when not, kills quorvel and gives the worker thread back.
"""
import fcntl
import os
import secrets
import select
import stat
import subprocess
import tempfile

# How often a task looks whether its run still wants it.
POLL_SECONDS = 0.5
# The largest pipe an unprivileged process may ask for (Linux's default pipe-max-size): fewer
# wake-ups of quorvel and of the worker feeding it.
PIPE_SIZE = 1024 * 1024
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
ABANDONED = "the run ended before this task"


def abandoned():
    """Whether the run that submitted this task has let it go: the worker then holds the task
    as cancelled, or no longer holds it. Outside a worker (a direct call), never."""
    try:
        from distributed import get_worker  # pylint: disable=import-outside-toplevel
        worker = get_worker()
        key = worker.get_current_task()
    except (ImportError, ValueError, KeyError):
        return False
    task = worker.state.tasks.get(key)
    return task is None or task.state in ("cancelled", "released", "forgotten")


def give_up_if_abandoned():
    if abandoned():
        raise RuntimeError(ABANDONED)


def wait_for(process):
    """process's status, as soon as it ends (a pidfd wakes the task then, where the kernel has
    them); kills it when the run lets the task go."""
    try:
        pidfd = os.pidfd_open(process.pid)
    except (AttributeError, OSError):
        pidfd = None
    try:
        while True:
            if pidfd is not None:
                select.select([pidfd], [], [], POLL_SECONDS)
                status = process.poll()
                if status is not None:
                    return status
            else:
                try:
                    return process.wait(timeout=POLL_SECONDS)
                except subprocess.TimeoutExpired:
                    pass
            if abandoned():
                process.kill()
                process.wait()
                raise RuntimeError(ABANDONED)
    finally:
        if pidfd is not None:
            os.close(pidfd)


def open_regular(path):
    """The file at path, opened for reading without blocking (a FIFO put in its place since the
    client looked is refused, not waited for): a file object."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise OSError(13, os.strerror(13), path)
    return os.fdopen(descriptor, "rb")


# Partitions --------------------------------------------------------------------------------

def after_line_end(descriptor, offset, size):
    """Where a partition boundary at offset really lies: just after the first LF at or after
    offset, or at the file's start or end, the rule of Dask's read_text, so that a word never
    lies across two partitions."""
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


def piece_range(source, piece):
    """The bytes (start, end) of a piece (path, start, end), its ends moved after an LF."""
    size = os.fstat(source.fileno()).st_size
    return (after_line_end(source.fileno(), piece[1], size),
            after_line_end(source.fileno(), piece[2], size))


def feed(pipe, pieces):
    """The pieces' bytes into the pipe, an LF between two files, moved by the kernel (splice);
    each file open only while it is read. Stops early when quorvel stopped reading."""
    try:
        for index, piece in enumerate(pieces):
            if index > 0:
                os.write(pipe, b"\n")
            with open_regular(piece[0]) as source:
                start, end = piece_range(source, piece)
                while start < end:
                    give_up_if_abandoned()
                    moved = os.splice(source.fileno(), pipe, end - start, offset_src=start)
                    if moved == 0:
                        break
                    start += moved
    except BrokenPipeError:
        pass


def run_quorvel(quorvel, source, pieces, sink, errors):
    """quorvel from `source` (an open file at the partition's start) or, when None, from a pipe
    fed with the pieces, into sink, its reports into errors; its status."""
    if source is not None:
        with subprocess.Popen([quorvel], stdin=source, stdout=sink, stderr=errors) as process:
            return wait_for(process)
    reading, writing = os.pipe2(os.O_CLOEXEC)
    try:
        try:
            fcntl.fcntl(writing, F_SETPIPE_SZ, PIPE_SIZE)
        except OSError:
            pass  # a smaller pipe only costs a little speed
        with subprocess.Popen([quorvel], stdin=reading, stdout=sink, stderr=errors) as process:
            os.close(reading)
            reading = None
            try:
                feed(writing, pieces)
            except BaseException:
                process.kill()
                raise
            finally:
                os.close(writing)
                writing = None
            return wait_for(process)
    finally:
        for descriptor in (reading, writing):
            if descriptor is not None:
                os.close(descriptor)


def convert_into(quorvel, pieces, sink, errors):
    """The words of the pieces into sink; quorvel's status. A partition of one piece that runs
    to its file's end is quorvel's standard input itself; one whose only piece is empty (a
    line longer than the partition began earlier) writes nothing and runs no quorvel."""
    if len(pieces) > 1:
        return run_quorvel(quorvel, None, pieces, sink, errors)
    with open_regular(pieces[0][0]) as source:
        start, end = piece_range(source, pieces[0])
        if start >= end:
            return 0
        if end < os.fstat(source.fileno()).st_size:
            return run_quorvel(quorvel, None, pieces, sink, errors)
        os.lseek(source.fileno(), start, os.SEEK_SET)
        return run_quorvel(quorvel, source, pieces, sink, errors)


def report_of(errors, status):
    errors.seek(0)
    text = errors.read().decode(errors="surrogateescape").strip()
    return text or f"quorvel ended with status {status}"


def convert_partition(quorvel, pieces, directory, name, mode):
    """The words of a partition (pieces of (path, start, end)) into a new file of this attempt,
    directory/NAME.RANDOM, created with mode; its path. Any failure removes the file and
    raises: RuntimeError with quorvel's report, or OSError."""
    path = os.path.join(directory, f"{name}.{secrets.token_hex(8)}")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
    try:
        with os.fdopen(descriptor, "wb") as sink, tempfile.TemporaryFile() as errors:
            status = convert_into(quorvel, pieces, sink, errors)
            if status != 0:
                raise RuntimeError(report_of(errors, status))
            sink.flush()
            os.fsync(sink.fileno())  # on disk before it is renamed into place
    except BaseException:
        try:
            os.unlink(path)
        except OSError:
            pass
        raise
    return path


# Files -------------------------------------------------------------------------------------

def run_files(quorvel, directory, names):
    """quorvel NAME... in directory: (status, reports)."""
    with tempfile.TemporaryFile() as errors:
        with subprocess.Popen([quorvel, *names], cwd=directory, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=errors) as process:
            status = wait_for(process)
        errors.seek(0)
        return status, errors.read()


def convert_files(quorvel, directory, names):
    """quorvel over the names in one run, in directory; when it fails, each name again in a
    run of its own, so that every file is tried and each failure is quorvel's own report of
    it. The reports, in order. An entry given as bytes is the client's report of a file that
    no worker may open: it takes its place among the reports. A name "-h" is given as ./-h
    (first, quorvel would take it for its help option)."""
    names = [("./-h" if name == "-h" else name) if isinstance(name, str) else name
             for name in names]
    files = [name for name in names if isinstance(name, str)]
    status, reports = run_files(quorvel, directory, files) if files else (0, b"")
    if status == 0 and len(files) == len(names):
        return reports
    reports = []
    for name in names:
        if not isinstance(name, str):
            reports.append(name)
            continue
        if status == 0:
            continue
        single_status, report = run_files(quorvel, directory, [name])
        if single_status != 0 and not report:
            raise RuntimeError(f"quorvel ended with status {single_status} and no report")
        reports.append(report)
    return b"".join(reports)

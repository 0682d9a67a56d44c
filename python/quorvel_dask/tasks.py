"""What runs on the workers: quorvel over a partition or a batch of files.

The client sends these functions by value, so a worker needs Python, Dask and quorvel but not
this package. They import nothing from it, and every failure leaves them as an exception of
Python's own (OSError, RuntimeError), which the client can read without this module.

A task never outlives its run: while quorvel runs, the task looks twice a second whether the
run still wants it (the client cancelled it, the client is gone and the scheduler released it,
or the scheduler is gone and the worker closes) and, when not, kills quorvel and gives the
worker thread back.
"""
import fcntl
import os
import secrets
import select
import shutil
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
# The first argument of the RuntimeError of an input that is not the file the client planned
# with (the client's plan.CHANGED_TEXT); the second is its path.
CHANGED = "changed during the run"


def abandoned():
    """Whether the run that submitted this task has let it go: the worker then holds the task
    as cancelled, or no longer holds it. Outside a worker (a direct call), never."""
    try:
        from distributed import get_worker  # pylint: disable=import-outside-toplevel
        worker = get_worker()
        key = worker.get_current_task()
    except (ImportError, ValueError, KeyError):
        return False
    # A worker that lost its scheduler closes (Dask's workers do not reconnect): its tasks'
    # results could go nowhere.
    if getattr(worker.status, "name", "running") in ("closing", "closed", "closing_gracefully",
                                                     "failed"):
        return True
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

def check_stamp(source, piece):
    """Raises RuntimeError(CHANGED, path) when the open file is not the one the client planned
    with: another file under the name (mv new in), or one written since (its size or time)."""
    status = os.fstat(source.fileno())
    if (status.st_ino, status.st_size, status.st_mtime_ns) != tuple(piece[3]):
        raise RuntimeError(CHANGED, piece[0])


def open_piece(piece):
    """The file of a piece (path, start, end, stamp), checked against its stamp."""
    source = open_regular(piece[0])
    try:
        check_stamp(source, piece)
    except BaseException:
        source.close()
        raise
    return source


def feed(pipe, pieces):
    """The pieces' bytes into the pipe, an LF between two files, moved by the kernel (splice);
    each file open only while it is read, and checked against its stamp before and after.
    Stops early when quorvel stopped reading."""
    try:
        for index, piece in enumerate(pieces):
            if index > 0:
                os.write(pipe, b"\n")
            with open_piece(piece) as source:
                start, end = piece[1], piece[2]
                while start < end:
                    give_up_if_abandoned()
                    moved = os.splice(source.fileno(), pipe, end - start, offset_src=start)
                    if moved == 0:
                        break
                    start += moved
                check_stamp(source, piece)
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
    to its file's end is quorvel's standard input itself; one whose only piece is empty writes
    nothing and runs no quorvel. A compressed file (a piece with its decompressor) is
    decompressed into quorvel."""
    if len(pieces[0]) > 4:
        return run_decompressed(quorvel, pieces[0], sink, errors)
    if len(pieces) == 1 and pieces[0][1] >= pieces[0][2]:
        return 0
    if len(pieces) > 1 or pieces[0][2] < pieces[0][3][1]:
        return run_quorvel(quorvel, None, pieces, sink, errors)
    with open_piece(pieces[0]) as source:
        os.lseek(source.fileno(), pieces[0][1], os.SEEK_SET)
        status = run_quorvel(quorvel, source, pieces, sink, errors)
        check_stamp(source, pieces[0])
        return status


def report_of(errors, status):
    errors.seek(0)
    text = errors.read().decode(errors="surrogateescape").strip()
    return text or f"quorvel ended with status {status}"


def convert_partition(quorvel, pieces, directory, name, mode):
    """The words of a partition (pieces of (path, start, end, stamp)) into a new file of this
    attempt, directory/NAME.RANDOM, created with mode; its path. Any failure removes the file and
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


def failed_at(names, prefixes, report):
    """The index of the name quorvel's report of a failed run names (the run stopped there),
    or None when the report names none of them, or more than one."""
    if report.count(b"\n") != 1 or not report.endswith(b"\n"):
        return None
    found = [index for index, prefix in enumerate(prefixes[:len(names)])
             if prefix is not None and report.startswith(prefix)]
    return found[0] if len(found) == 1 else None


def convert_files(quorvel, directory, names, prefixes=None):
    """quorvel over the names in one run, in directory. quorvel stops at the first file that
    fails, reporting it (`NAME: TEXT`, prefixes[i] being the start of the report of
    names[i]): the run goes on from the file after it, so a failed batch costs little more
    than a clean one. Where the report names no file of the run (or several), each name of
    the rest is run on its own. Every file is tried and each failure is quorvel's own report
    of it. The reports, in order. An entry given as bytes is the client's report of a file
    that no worker may open: it takes its place among the reports. A name "-h" is given as
    ./-h (first, quorvel would take it for its help option)."""
    names = [("./-h" if name == "-h" else name) if isinstance(name, str) else name
             for name in names]
    if prefixes is None:
        prefixes = [None] * len(names)
    reports = []
    start = 0
    while start < len(names):
        if not isinstance(names[start], str):
            reports.append(names[start])
            start += 1
            continue
        end = start
        while end < len(names) and isinstance(names[end], str):
            end += 1
        status, report = run_files(quorvel, directory, names[start:end])
        if status == 0:
            reports.append(report)
            start = end
            continue
        failed = failed_at(names[start:end], prefixes[start:end], report)
        if failed is None:
            reports.extend(each_alone(quorvel, directory, names[start:end]))
            start = end
            continue
        reports.append(report)
        start += failed + 1
    return b"".join(reports)


def each_alone(quorvel, directory, names):
    """Each name in a run of its own: the reports of those that fail."""
    reports = []
    for name in names:
        status, report = run_files(quorvel, directory, [name])
        if status != 0 and not report:
            raise RuntimeError(f"quorvel ended with status {status} and no report")
        reports.append(report)
    return reports


# Compressed files ---------------------------------------------------------------------------

def run_decompressed(quorvel, piece, sink, errors):
    """The file of a piece (path, start, end, stamp, decompressor) decompressed by the command
    `decompressor` (such as gzip -dc) into quorvel through a pipe, in a stream, into sink,
    quorvel's reports into errors; quorvel's status. The file is checked against its stamp
    before and after; a failure of the decompressor (a corrupt file) raises RuntimeError with
    its report."""
    decompressor = piece[4]
    with open_piece(piece) as source, tempfile.TemporaryFile() as complaints:
        reading, writing = os.pipe2(os.O_CLOEXEC)
        try:
            try:
                fcntl.fcntl(writing, F_SETPIPE_SZ, PIPE_SIZE)
            except OSError:
                pass  # a smaller pipe only costs a little speed
            with subprocess.Popen(list(decompressor), stdin=source, stdout=writing,
                                  stderr=complaints) as unpacking:
                os.close(writing)
                writing = None
                try:
                    with subprocess.Popen([quorvel], stdin=reading, stdout=sink,
                                          stderr=errors) as process:
                        os.close(reading)
                        reading = None
                        status = wait_for(process)
                    unpacked = wait_for(unpacking)
                except BaseException:
                    unpacking.kill()
                    raise
        finally:
            for descriptor in (reading, writing):
                if descriptor is not None:
                    os.close(descriptor)
        check_stamp(source, piece)
        if unpacked != 0:
            raise RuntimeError(report_of(complaints, unpacked).replace("stdin: ", "", 1))
        return status


def unchecked(path, decompressor):
    """A piece of the whole file at path with the stamp it has now (file mode plans with
    names, not stamps)."""
    status = os.stat(path)
    return (path, 0, status.st_size, (status.st_ino, status.st_size, status.st_mtime_ns),
            decompressor)


def permission_bits(path):
    """The permission bits of the file at path, or those of a new file where there is none."""
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


# What a run keeps beside an output it is writing: .OUT.quorvel-dask-RANDOM, locked (flock) by
# its run, so that the next run on OUT removes those of a run that was killed.
LEFTOVER_INFIX = ".quorvel-dask-"
# quorvel's report of an output that is its input.
SAME_FILE = "Input and output are the same file"


def same_file(path, target):
    """Whether the file at target (if any) is the one at path."""
    try:
        return os.path.samefile(path, target)
    except OSError:
        return False


def convert_compressed_file(quorvel, directory, name, decompressor, output):
    """File mode for a compressed file: its words into `output` (NAME.wrd of the name without
    its compression suffix) in directory, replaced only when complete and on disk; an output
    that is a link has the file it leads to replaced. A failure as (NAME, TEXT), for the client
    to report, or None. The new file is locked while it is written (LEFTOVER_INFIX)."""
    path = os.path.join(directory, name)
    target = os.path.realpath(os.path.join(directory, output))
    if same_file(path, target):
        return (name, SAME_FILE)
    try:
        descriptor, temporary = tempfile.mkstemp(
            dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}{LEFTOVER_INFIX}")
    except OSError as error:
        return (output, error.strerror)
    try:
        with os.fdopen(descriptor, "wb") as sink, tempfile.TemporaryFile() as errors:
            fcntl.flock(sink.fileno(), fcntl.LOCK_EX)
            status = run_decompressed(quorvel, unchecked(path, decompressor), sink, errors)
            if status != 0:
                raise RuntimeError(report_of(errors, status))
            os.fchmod(sink.fileno(), permission_bits(target))
            sink.flush()
            os.fsync(sink.fileno())  # on disk before it replaces the output
            os.replace(temporary, target)
            temporary = None
    except OSError as error:
        return (output if error.filename in (target, temporary) else name, error.strerror)
    except RuntimeError as error:
        return (name, str(error))
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
    return None


def missing_programs(names):
    """The programs of `names` that this worker cannot find on its PATH."""
    return [name for name in names if shutil.which(name) is None]


def convert_entries(quorvel, directory, entries, prefixes):
    """File mode's task: a batch of names (str), refusals (bytes) and compressed files (tuples
    of name, decompressor, output). Without compressed files, convert_files; with them, each
    entry in order, one at a time, so that of two entries with one output the later wins: a
    list of reports, each bytes (quorvel's own) or a failure (NAME, TEXT)."""
    if not any(isinstance(entry, tuple) for entry in entries):
        return [convert_files(quorvel, directory, entries, prefixes)]
    reports = []
    for entry, prefix in zip(entries, prefixes):
        if isinstance(entry, tuple):
            failure = convert_compressed_file(quorvel, directory, *entry)
            if failure is not None:
                reports.append(failure)
        else:
            reports.append(convert_files(quorvel, directory, [entry], [prefix]))
    return reports


# Before a run --------------------------------------------------------------------------------

def check_worker(quorvel, directory, first, stamp):
    """What keeps this worker from the run, as `NAME: TEXT`, or None: the directory the run
    writes in (or runs quorvel in) and its first input must be there under the same paths as
    on the client, the input the same file (stamp: inode, size, time; None: not checked), and
    quorvel must be a program this worker can run (looked up on its PATH as a task would)."""
    try:
        if not os.path.isdir(directory):
            os.listdir(directory)
            return f"{directory}: {os.strerror(20)}"
        if first is not None:
            status = os.stat(first)
            if stamp is not None and (status.st_ino, status.st_size,
                                      status.st_mtime_ns) != tuple(stamp):
                return f"{first}: not the file the client sees under this name"
    except OSError as error:
        return f"{error.filename}: {error.strerror}"
    if os.sep in quorvel:
        if not os.path.exists(quorvel):
            return f"{quorvel}: {os.strerror(2)}"
        if os.path.isdir(quorvel) or not os.access(quorvel, os.X_OK):
            return f"{quorvel}: {os.strerror(13)}"
    elif shutil.which(quorvel) is None:
        return f"{quorvel}: not found on this worker's PATH"
    return None

"""The run on the cluster: the tasks in flight and the three modes. Imported only once a run
starts, since importing Dask takes most of a second."""
import contextlib
import errno
import fcntl
import math
import os
import shutil
import sys
import tempfile
import time

import cloudpickle
from distributed import wait

from quorvel_dask import plan, tasks
from quorvel_dask.reports import Failure, Failures, escaped

# The workers need no copy of this package: its tasks travel with each call.
cloudpickle.register_pickle_by_value(tasks)

# Tasks submitted and not yet collected, per worker thread: enough that no worker waits for the
# client, few enough that memory and the parts waiting stay bounded.
TASKS_PER_THREAD = 2
# A task that raises is tried this many times more, as Spark and Hadoop try a task 4 times in
# all (a transient EIO on a shared file system, a worker that could not start quorvel).
RETRIES = 3
# After a failure or a signal, how long the tasks still running get to notice that the run let
# them go (they look twice a second) before their temporary files are removed.
SETTLE_SECONDS = 5
# How often the client looks whether its scheduler is still there while it waits for tasks.
WAIT_SECONDS = 0.5
SCHEDULER_GONE_TEXT = "lost the scheduler"


def worker_threads(client):
    return max(1, sum(client.nthreads().values()))


class Progress:
    """A progress bar of what is done (tqdm), when shown, on standard error when it is a
    terminal; nothing otherwise, or without tqdm."""

    def __init__(self, total, unit, shown):
        self.bar = None
        if shown and sys.stderr.isatty() and total > 1:
            try:
                from tqdm import tqdm  # pylint: disable=import-outside-toplevel
            except ImportError:
                return
            self.bar = tqdm(total=total, unit=unit, file=sys.stderr, leave=False,
                            dynamic_ncols=True)

    def step(self):
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def submit(client, function, each):
    return client.submit(function, *each, pure=False, retries=RETRIES)


def let_go(client, futures):
    """Cancels the futures; their tasks on the workers stop quorvel within a poll. A client
    that lost its scheduler has nothing to cancel: the scheduler forgot the tasks with it, and
    they stop on their own."""
    futures = [future for future in futures if future is not None]
    if futures and client.status == "running":
        with contextlib.suppress(Exception):
            client.cancel(futures)


def check_scheduler(client):
    """Failure when the client lost its scheduler. Dask cancels every future of a client
    whose connection closed, even when it connects again, so the run cannot go on."""
    if client.status != "running":
        scheduler = getattr(client.scheduler, "address", None)
        raise Failure(None, f"{scheduler}: {SCHEDULER_GONE_TEXT}" if scheduler
                      else SCHEDULER_GONE_TEXT)


def wait_for_any(client, futures):
    """Returns once one of the futures is done; Failure as soon as the scheduler is gone."""
    while True:
        check_scheduler(client)
        if any(future.done() for future in futures):
            check_scheduler(client)
            return
        with contextlib.suppress(Exception):
            wait(futures, timeout=WAIT_SECONDS, return_when="FIRST_COMPLETED")


def run_greedy(client, function, arguments, collect, progress):
    """function(*each) as a task for each of the arguments, collect(each, future) for each as it
    completes, in any order: a slow task holds only its own worker. At most a few tasks per
    worker thread are submitted and not yet collected."""
    window = TASKS_PER_THREAD * worker_threads(client)
    arguments = iter(arguments)
    pending = []
    try:
        while True:
            while len(pending) < window:
                each = next(arguments, None)
                if each is None:
                    break
                pending.append((each, submit(client, function, each)))
            if not pending:
                return
            wait_for_any(client, [future for _, future in pending])
            done = [entry for entry in pending if entry[1].done()]
            pending = [entry for entry in pending if not entry[1].done()]
            for each, future in done:
                try:
                    collect(each, future)
                finally:
                    future.release()
                progress.step()
    finally:
        let_go(client, [future for _, future in pending])


def run_in_order(client, function, arguments, collect, progress):
    """function(*each) as a task for each of the arguments, collect(each, future) for each in
    order, at most a few tasks per worker thread submitted and not yet collected: memory and
    the results waiting stay bounded whatever the corpus."""
    window = TASKS_PER_THREAD * worker_threads(client)
    arguments = iter(arguments)
    pending = []
    try:
        while True:
            while len(pending) < window:
                each = next(arguments, None)
                if each is None:
                    break
                pending.append((each, submit(client, function, each)))
            if not pending:
                return
            each, future = pending[0]
            wait_for_any(client, [future])
            pending.pop(0)
            try:
                collect(each, future)
            finally:
                future.release()
            progress.step()
    finally:
        let_go(client, [future for _, future in pending])


def task_failure(error):
    """The text of a task's failure, as the client gets it."""
    if isinstance(error, OSError) and error.strerror:
        return f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    if isinstance(error, RuntimeError) and type(error) is RuntimeError:
        return str(error)
    return f"{type(error).__name__}: {error}"


def remove_tree(path):
    """Removes the directory tree at path; tasks of the run that are still stopping may add a
    file for a moment after the run let them go, so it is tried again for a few seconds."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path) or time.monotonic() > deadline:
            return
        time.sleep(0.2)


@contextlib.contextmanager
def reported_as(name):
    """A context in which an OSError becomes a Failure naming `name`, the user's name for the
    file (a temporary file beside it is no name the user knows)."""
    try:
        yield
    except OSError as error:
        raise Failure(name, error.strerror or str(error)) from error


def task_arguments(job, partition, directory, mode):
    """tasks.convert_partition's arguments for a partition: the workers get plain tuples (path,
    start, end, stamp) for its pieces (and the decompressor, for a compressed file), nothing of
    this package."""
    spans = [(piece.path, piece.start, piece.end, piece.stamp) if piece.decompressor is None else
             (piece.path, piece.start, piece.end, piece.stamp, tuple(piece.decompressor))
             for piece in partition.pieces]
    return (job.quorvel, spans, directory, plan.part_name(partition.index), mode)


def changed_input(error, pieces):
    """The user's name of the input a task found changed (tasks.CHANGED), or None."""
    if type(error) is RuntimeError and len(error.args) == 2 and error.args[0] == tasks.CHANGED:
        return next((piece.name for piece in pieces if piece.path == error.args[1]),
                    error.args[1])
    return None


def convert_partitions(client, job, reports, directory, mode, commit, scheduling, shown):
    """Every partition converted into a new file in directory by a task; commit(index, path,
    failed_before) for each that succeeded. Every failed partition is reported (an input that
    changed, once under its own name), and the others still run; Failures when any failed."""
    by_key = {}
    failed, changed = [], set()

    def arguments():
        for partition in job.partitions:
            each = task_arguments(job, partition, directory, mode)
            by_key[id(each)] = partition
            yield each

    def collect(each, future):
        partition = by_key.pop(id(each))
        try:
            path = future.result()
        except Exception as error:  # pylint: disable=broad-except
            failed.append(partition.index)
            name = changed_input(error, partition.pieces)
            if name is None:
                reports.say(None, f"{plan.part_name(partition.index)} "
                                  f"({plan.describe(partition.pieces)}): {task_failure(error)}")
            elif name not in changed:
                changed.add(name)
                reports.say(name, plan.CHANGED_TEXT)
            return
        commit(partition.index, path, bool(failed))

    progress = Progress(len(job.partitions), "part", shown)
    try:
        scheduling(client, tasks.convert_partition, arguments(), collect, progress)
    finally:
        progress.close()
    if failed:
        raise Failures()


# Parts mode --------------------------------------------------------------------------------

def make_empty_directory(name):
    """The directory `name`, made here when missing; an existing one must be empty, so that no
    part of an earlier run is taken for one of this run (what a killed run left there is
    removed first)."""
    with reported_as(name):
        try:
            os.mkdir(name)
        except FileExistsError:
            if plan.remove_what_a_killed_run_left(name, os.listdir(name)):
                raise Failure(name, os.strerror(errno.ENOTEMPTY)) from None


def write_parts(client, job, reports, written, shown):
    """Parts mode, committing as Hadoop's and Spark's output committers do: each task attempt
    writes DIR/_temporary/part-NNNNN.wrd.RANDOM, renamed here to DIR/part-NNNNN.wrd once the
    task succeeded, so that no part under its final name is ever short; DIR/_temporary, with
    what attempts that did not succeed left there (a worker killed mid-task), is removed at
    the end, and DIR/_SUCCESS made last. After a failure DIR holds committed parts only. DIR
    goes into `written` once it is this run's (its _SUCCESS then tells whether it is whole).
    _temporary is locked (flock) while the run lives, so that the next run on DIR can tell
    the leftovers of a killed run from a run still going."""
    make_empty_directory(job.parts)
    written.add(job.parts)
    directory = os.path.abspath(job.parts)
    temporary = os.path.join(directory, plan.TEMPORARY)
    with reported_as(job.parts):
        os.mkdir(temporary)
        lock = os.open(temporary, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(lock, fcntl.LOCK_EX)

    def commit(index, path, _):
        with reported_as(job.parts):
            os.rename(path, os.path.join(directory, plan.part_name(index)))

    try:
        convert_partitions(client, job, reports, temporary, 0o666, commit, run_greedy, shown)
        plan.check_unchanged(job.partitions)
    finally:
        remove_tree(temporary)
        os.close(lock)
    with reported_as(job.parts):
        sync_directory(directory)  # every part's name on disk before _SUCCESS
    success = os.path.join(job.parts, "_SUCCESS")
    with reported_as(success):
        with open(success, "wb") as marker:
            os.fsync(marker.fileno())
        sync_directory(directory)


def sync_directory(name):
    """Writes the directory's entries to disk: the renames into it and the files made in it.
    Each part's data is on disk before it is renamed into place (tasks.convert_partition)."""
    descriptor = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


# Words mode --------------------------------------------------------------------------------

class Replacement:
    """A new file beside OUT (a link to OUT followed to its target) that takes its place only
    when complete, with OUT's permission bits. Every failure names OUT. While it runs the new
    file is locked, so that the next run on OUT removes it only after a run that was killed."""

    def __init__(self, name):
        self.name = name
        self.target = os.path.realpath(name)
        self.directory, self.prefix = leftovers_prefix(self.target)
        self.sink = None
        sweep_leftovers(self.directory, self.prefix)
        with reported_as(name):
            descriptor, self.temporary = tempfile.mkstemp(dir=self.directory, prefix=self.prefix)
        self.sink = descriptor
        fcntl.flock(self.sink, fcntl.LOCK_EX)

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

    def identity(self):
        """The new file's (device, inode)."""
        status = os.fstat(self.sink)
        return (status.st_dev, status.st_ino)

    def commit(self):
        """OUT replaced; never a rename over what is not a regular file (a device or FIFO put
        in OUT's place since the run began is refused)."""
        with reported_as(self.name):
            os.fchmod(self.sink, tasks.permission_bits(self.target))
            os.fsync(self.sink)  # on disk before it replaces OUT: after a crash OUT is whole
            plan.check_regular_output(self.target)
            os.replace(self.temporary, self.target)
            self.temporary = None
            os.close(self.sink)
            self.sink = None
            sync_directory(self.directory)

    def discard(self):
        if self.sink is not None:
            os.close(self.sink)
        if self.temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)


# What a words mode run keeps beside OUT while it runs: .OUT.quorvel-dask-RANDOM, a file locked
# (flock) by its run, and .OUT.quorvel-dask-RANDOM.parts, a directory of parts. File mode keeps
# the first for the output of a compressed file (tasks.convert_compressed_file).
LEFTOVER_INFIX = tasks.LEFTOVER_INFIX
NEW_FILE = "new file"
PARTS_SUFFIX = ".parts"


def leftovers_prefix(target):
    """Where the leftovers of runs on the output target (a link followed) are, and how their
    names begin."""
    target = os.path.realpath(target)
    return os.path.dirname(target), f".{os.path.basename(target)}{LEFTOVER_INFIX}"


def sweep_leftovers(directory, prefix):
    """Removes what killed runs on the same OUT left in directory: each file
    PREFIX...RANDOM that no run holds, with its directory of parts, and a directory of parts
    whose file is gone."""
    with contextlib.suppress(OSError):
        names = [name for name in os.listdir(directory) if name.startswith(prefix)]
        for name in names:
            path = os.path.join(directory, name)
            if name.endswith(PARTS_SUFFIX):
                if name[:-len(PARTS_SUFFIX)] not in names:
                    shutil.rmtree(path, ignore_errors=True)
            elif not plan.held_by_a_run(path):
                shutil.rmtree(path + PARTS_SUFFIX, ignore_errors=True)
                with contextlib.suppress(OSError):
                    os.unlink(path)


def write_words(client, job, reports, written, shown):
    """Words mode: the parts are written into a hidden directory beside OUT and appended to OUT
    in order, joined with one LF, empty ones skipped: quorvel writes no line break after its
    last word, and a partition without words adds none. After a failure the parts still
    coming are only removed. Before OUT is replaced the inputs are looked at once more, and
    `written` gets (NEW_FILE, OUT, the file OUT stands for, the new file's (device, inode)),
    so that what OUT became can be told whenever the run ends (api.output_whole)."""
    out = Replacement(job.words)
    parts = None
    separator = b""

    def append(_, path, failed_before):
        nonlocal separator
        try:
            if not failed_before and out.append(path, separator):
                separator = b"\n"
        finally:
            os.unlink(path)

    try:
        with reported_as(job.words):
            parts = out.temporary + PARTS_SUFFIX
            os.mkdir(parts, 0o700)
        convert_partitions(client, job, reports, parts, 0o600, append, run_in_order, shown)
        plan.check_unchanged(job.partitions)
        written.add((NEW_FILE, job.words, out.target, out.identity()))
        out.commit()
    finally:
        out.discard()
        if parts is not None:
            remove_tree(parts)


# File mode ---------------------------------------------------------------------------------

def report_prefix(item):
    """How quorvel's report of a file it stops at begins (`NAME: `), for a task to find where a
    failed run stopped; None for a Refusal, and for a name whose report could be taken for
    quorvel's closing one (`quorvel: TEXT`, after a failed conversion, which does not stop
    the run)."""
    if not isinstance(item, str) or item == "quorvel":
        return None
    return escaped("./-h" if item == "-h" else item) + b": "


def write_files(client, job, reports, shown):
    """File mode: the files in batches, one task each, the reports written in the order of the
    arguments as the batches finish; status 1 when any file failed."""
    size = job.batch or min(plan.MAX_BATCH, math.ceil(
        len(job.items) / (plan.BATCHES_PER_THREAD * worker_threads(client))))
    batches = list(plan.batches(job.items, size))
    for item in job.items:
        if plan.is_compressed(item):
            sweep_leftovers(*leftovers_prefix(item.output))
    by_key = {}
    status = 0

    def arguments():
        for batch in batches:
            each = (job.quorvel, os.getcwd(), [plan.task_entry(item) for item in batch],
                    [report_prefix(item) for item in batch])
            by_key[id(each)] = batch
            yield each

    def write_reports(each, future):
        nonlocal status
        batch = by_key.pop(id(each))
        try:
            found = future.result()
        except Exception as error:  # pylint: disable=broad-except
            names = plan.names_of(batch) or [batch[0].name]
            reports.say(None, f"{names[0]} to {names[-1]}: {task_failure(error)}")
            status = 1
            return
        for each_report in found:
            if isinstance(each_report, tuple):
                reports.say(*each_report)
                status = 1
            elif each_report:
                reports.add(each_report)
                status = 1

    progress = Progress(len(batches), "batch", shown)
    try:
        run_in_order(client, tasks.convert_entries, arguments(), write_reports, progress)
    finally:
        progress.close()
    return status


def check_workers(client, job, reports):
    """Each worker checked before anything runs (tasks.check_worker): one that cannot see the
    files or run quorvel is named with its address, and the run ends before any task."""
    if job.words is not None:
        directory = os.path.dirname(os.path.realpath(job.words))
    elif job.parts is not None:
        directory = os.path.dirname(os.path.abspath(job.parts))
    else:
        directory = os.getcwd()
    if job.partitions:
        first = job.partitions[0].pieces[0]
        path, stamp = first.path, first.stamp
    else:
        path = next((os.path.abspath(name) for name in plan.names_of(job.items or [])
                     if os.path.isfile(name)), None)
        stamp = None
    found = client.run(tasks.check_worker, job.quorvel, directory, path, stamp)
    blind = sorted((address, text) for address, text in found.items() if text)
    for address, text in blind:
        reports.say(None, f"worker {address}: {text} (every worker needs quorvel and the files "
                          "under the same paths as here)")
    if blind:
        raise Failures()


def decompressors_of(job):
    """The programs that the job's compressed inputs need on the workers, by name."""
    commands = [piece.decompressor for partition in job.partitions or []
                for piece in partition.pieces if piece.decompressor is not None]
    commands += [item.decompressor for item in job.items or [] if plan.is_compressed(item)]
    return sorted({command[0] for command in commands})


def check_decompressors(client, job, reports):
    """Each worker asked for the decompressors the job needs: one that lacks one is named, and
    the run ends before any task."""
    programs = decompressors_of(job)
    if not programs:
        return
    found = client.run(tasks.missing_programs, programs)
    lacking = sorted((address, names) for address, names in found.items() if names)
    for address, names in lacking:
        reports.say(None, f"worker {address}: {', '.join(names)}: not found on this worker's "
                          "PATH (compressed inputs are decompressed on the workers)")
    if lacking:
        raise Failures()


def execute(client, job, reports, written, shown):
    """The job on the client's cluster, every worker checked first: its status, or an
    exception."""
    check_workers(client, job, reports)
    check_decompressors(client, job, reports)
    if job.parts is not None:
        write_parts(client, job, reports, written, shown)
        return 0
    if job.words is not None:
        write_words(client, job, reports, written, shown)
        return 0
    return write_files(client, job, reports, shown)

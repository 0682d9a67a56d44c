"""quorvel-dask's Python API: quorvel over a corpus on the workers of a Dask client of the
caller's, in one of the command's three modes.

    from distributed import Client
    import quorvel_dask

    with Client("tcp://HOST:8786") as client:
        result = quorvel_dask.run(["corpus/*.txt.gz"], client=client, parts="parts")
    if result.status != 0:
        print(b"\\n".join(result.reports).decode(errors="replace"))

A conversion failure is no exception: it is in the Result, status 1, with the reports the
command writes on standard error. Arguments that make no run raise ValueError. The run changes
nothing of the caller's process (signal handlers, loggers, Dask's configuration) and may be
called from any thread; KeyboardInterrupt and other exceptions raised into it pass through,
the tasks cancelled and the run's temporary files removed on the way.
Dask itself is imported only once a run starts."""
import collections
import os

from quorvel_dask import plan
from quorvel_dask.reports import Failure, Failures, Reports

DEFAULT_BLOCKSIZE = plan.DEFAULT_BLOCKSIZE

Result = collections.namedtuple("Result", "status reports")
Result.__doc__ = """What a run gave: status 0 when every file was converted, 1 otherwise; the
reports, in order, each a line of bytes without its line end (`NAME: TEXT`, quorvel's own
reports among them), as the command writes them."""

Job = collections.namedtuple("Job", "quorvel words parts batch items partitions")
Job.__doc__ = """A run checked and planned, before any cluster is reached: the quorvel the
workers run; OUT of words mode, DIR of parts mode (or None); file mode's batch size (None:
spread over the workers) and items (names and plan.Refusals); the Partitions of words and
parts mode."""


def argument_error(words, parts, blocksize, batch):
    """What is wrong with the arguments, or None."""
    if words is not None and parts is not None:
        return "words and parts exclude each other"
    if blocksize < 1:
        return "blocksize must be positive"
    if batch is not None and (batch < 1 or words is not None or parts is not None):
        return "batch takes a positive number, in file mode only"
    return None


def as_names(inputs):
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    return [os.fsdecode(each) for each in inputs]


def prepare(inputs, reports, *, words=None, parts=None, blocksize=DEFAULT_BLOCKSIZE, batch=None,
            quorvel="quorvel"):
    """The Job, every input and output checked; Failure or Failures (already in reports)
    otherwise. Reaches no cluster."""
    names = plan.expand(as_names(inputs))
    if os.sep in quorvel:
        quorvel = os.path.abspath(quorvel)
    if words is None and parts is None:
        items = [plan.file_item(name) for name in names]
        return Job(quorvel, None, None, batch, items, None)
    inputs = plan.check_inputs(names, reports.failure)
    if words is not None:
        plan.check_output_is_no_input(words, inputs)
        plan.check_words_output(words)
    else:
        plan.check_parts_output(parts)
    return Job(quorvel, words, parts, None, None, plan.plan_partitions(inputs, blocksize))


def execute(client, job, reports, written, progress=False):
    """The Job on the client's cluster: its status, or an exception. `written` (a set) gets DIR
    once this run has written into it."""
    from quorvel_dask import cluster  # pylint: disable=import-outside-toplevel
    return cluster.execute(client, job, reports, written, progress)


def output_whole(words, parts, written):
    """Whether the output is, on disk now, this run's complete one: OUT the new file the run
    made (`written` holds ("new file", OUT, the file OUT stands for, its (device, inode))), or
    DIR this run's with its _SUCCESS. Looked up when the run ends, so that a signal that came
    at any moment cannot make the closing line wrong."""
    if parts is not None:
        return parts in written and os.path.lexists(os.path.join(parts, "_SUCCESS"))
    for entry in written:
        if isinstance(entry, tuple) and entry[:2] == ("new file", words):
            try:
                status = os.stat(entry[2])
            except OSError:
                return False
            return (status.st_dev, status.st_ino) == entry[3]
    return False


def closing_text(words, parts, written):
    """What the user's output became when the run did not succeed, or None."""
    if output_whole(words, parts, written):
        return f"{words or parts} written"
    if words is not None:
        return f"{words} not written"
    if parts is not None and parts in written:
        return f"{parts} incomplete: no _SUCCESS"
    return None


def settle(action, reports, words, parts, written):
    """action()'s status; any failure it raises reported (the one place where failures become
    reports), followed by what became of the output, and status 1."""
    try:
        return action()
    except Failures:
        pass
    except Failure as failure:
        reports.failure(failure)
    except OSError as error:
        reports.say(error.filename, error.strerror or str(error))
    except Exception as error:  # pylint: disable=broad-except
        reports.say(None, f"{type(error).__name__}: {error}")
    closing = closing_text(words, parts, written)
    if closing is not None:
        reports.say(None, closing)
    return 1


def run(inputs, *, client=None, words=None, parts=None, blocksize=DEFAULT_BLOCKSIZE, batch=None,
        quorvel="quorvel", on_report=None, progress=False):
    """quorvel over the inputs (names, patterns such as `corpus/*.txt`, or one of them) on the
    workers of `client` (by default Dask's current client): each file into NAME.wrd beside it
    (file mode); with words=OUT all words into the file OUT; with parts=DIR partition N into
    DIR/part-NNNNN.wrd and DIR/_SUCCESS last. blocksize: partition size in bytes (words and
    parts mode); batch: files per quorvel run (file mode); quorvel: the program the workers
    run; on_report: called with each report line (bytes) as it comes; progress: a progress
    bar (tqdm) on standard error. Returns a Result."""
    error = argument_error(words, parts, blocksize, batch)
    if error is not None:
        raise ValueError(error)
    words = None if words is None else os.fsdecode(words)
    parts = None if parts is None else os.fsdecode(parts)
    if client is None:
        from distributed import default_client  # pylint: disable=import-outside-toplevel
        client = default_client()
    reports = Reports(on_report)
    written = set()

    def action():
        job = prepare(inputs, reports, words=words, parts=parts, blocksize=blocksize,
                      batch=batch, quorvel=os.fsdecode(quorvel))
        return execute(client, job, reports, written, progress)

    status = settle(action, reports, words, parts, written)
    return Result(status, tuple(reports.lines))

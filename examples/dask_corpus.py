#!/usr/bin/python3
"""quorvel over a corpus on a Dask cluster: the workers run quorvel where the data is.

Usage: dask_corpus.py (--scheduler ADDRESS | --local N) [--quorvel PATH] [--blocksize BYTES]
                      [--words OUT] FILE...

Words mode (--words OUT): the inputs are read in partitions that end at a line end (LF), each
partition is piped through quorvel on a worker, and OUT gets one word-per-line stream, the same
bytes as `{ cat a; echo; cat b; } | quorvel`. OUT appears only once every partition has been
converted; on any failure it is left as it was.

File mode (no --words): each FILE is converted into NAME.wrd beside it, one quorvel per file on
the workers. Every failure is reported as quorvel reported it (`NAME: TEXT`) and the status is 1
when any file failed. Unlike one quorvel run, a file that cannot be opened does not stop the
others.

Wildcards in FILE are expanded here (a pattern that matches nothing is taken as a name). The
workers must see the files, the current directory and quorvel under the same paths as this
machine (one machine, or a shared file system). Needs Debian's python3-distributed, for
/usr/bin/python3.
"""
import argparse
import contextlib
import glob
import logging
import os
import subprocess
import sys
import tempfile

from distributed import Client, LocalCluster, progress
from fsspec.utils import read_block

PROGRAM = "dask_corpus.py"

# Partitions of about this size: large enough that starting quorvel and moving a task cost
# little beside converting it, small enough that several fit in each worker's memory.
DEFAULT_BLOCKSIZE = 32 * 1024 * 1024


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Runs quorvel on a Dask cluster.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler to use")
    where.add_argument("--local", metavar="N", type=int,
                       help="start a cluster of N worker processes on this machine (127.0.0.1)")
    parser.add_argument("--quorvel", metavar="PATH", default="quorvel",
                        help="the quorvel the workers run (default: quorvel on their PATH)")
    parser.add_argument("--words", metavar="OUT", help="words mode: write all words to OUT")
    parser.add_argument("--blocksize", metavar="BYTES", type=int, default=DEFAULT_BLOCKSIZE,
                        help="words mode: partition size (default: %(default)s)")
    parser.add_argument("files", metavar="FILE", nargs="+")
    args = parser.parse_args(argv)
    if args.local is not None and args.local < 1:
        parser.error("--local needs at least one worker")
    if args.blocksize < 1:
        parser.error("--blocksize must be positive")
    if os.sep in args.quorvel:
        args.quorvel = os.path.abspath(args.quorvel)
    return args


def expand(patterns):
    """The file names the patterns stand for, in order; a name without wildcards, or a pattern
    that matches nothing, stays as given (quorvel then reports it)."""
    names = []
    for pattern in patterns:
        matches = sorted(glob.glob(pattern)) if glob.has_magic(pattern) else []
        names.extend(matches or [pattern])
    return names


def start_client(args):
    """A client of the given scheduler, or of a new local cluster listening on loopback only.
    The local workers run one task at a time each: quorvel itself is one thread. Without a
    dashboard the scheduler still serves HTTP (by default on port 8787 of its host): here on a
    free port of 127.0.0.1."""
    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                           worker_dashboard_address="127.0.0.1:0",
                           silence_logs=logging.ERROR)
    return Client(cluster), cluster


def show_progress(futures):
    """Dask's progress bar, for a person watching: only when standard error is a terminal. The
    bar writes to standard output, which is sent to standard error while it runs."""
    if sys.stderr.isatty():
        with contextlib.redirect_stdout(sys.stderr):
            progress(futures)
        sys.stderr.write("\n")


def convert_block(quorvel, path, offset, length):
    """On a worker: the words of one partition of `path`, without a line break after the last.
    read_block starts and ends a partition just after an LF (or at the file's ends), the same
    rule as dask.bag.read_text, so a word never lies across two partitions."""
    with open(path, "rb") as source:
        block = read_block(source, offset, length, delimiter=b"\n")
    done = subprocess.run([quorvel], input=block, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        report = done.stderr.decode(errors="backslashreplace").strip()
        raise RuntimeError(f"{path}, partition at byte {offset}: {report}")
    return done.stdout


def partitions(paths, blocksize):
    """(path, offset) of every partition, in order. An empty file has none."""
    for path in paths:
        with open(path, "rb") as source:
            size = os.fstat(source.fileno()).st_size
        for offset in range(0, size, blocksize):
            yield path, offset


def write_words(client, args):
    """Words mode. The partitions' outputs are joined with one LF, empty ones skipped: quorvel
    writes no line break after its last word, and a partition or file without words adds
    none. The bytes go to a temporary file beside OUT that replaces it only at the end."""
    paths = [os.path.abspath(name) for name in expand(args.files)]
    parts = list(partitions(paths, args.blocksize))
    futures = [client.submit(convert_block, args.quorvel, path, offset, args.blocksize)
               for path, offset in parts]
    show_progress(futures)
    out = os.path.abspath(args.words)
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(out),
                                         prefix=f".{os.path.basename(out)}.")
    try:
        with os.fdopen(handle, "wb") as sink:
            first = True
            for future in futures:
                words = future.result()
                future.release()
                if words:
                    sink.write(words if first else b"\n" + words)
                    first = False
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, out)
    except BaseException:
        client.cancel(futures)
        os.unlink(temporary)
        raise
    return 0


def output_name(name):
    """quorvel's output name: the extension (from the last dot of the last path component,
    which `/` or `\\` ends) replaced by .wrd."""
    start = max(name.rfind("/"), name.rfind("\\")) + 1
    dot = name.rfind(".", start)
    return (name[:dot] if dot >= 0 else name) + ".wrd"


def convert_files(quorvel, directory, names):
    """On a worker: quorvel NAME in `directory` for each name in order; (status, report) each.
    A name "-h" would be quorvel's help option as the only argument: it is run as ./-h."""
    results = []
    for name in names:
        done = subprocess.run([quorvel, "./-h" if name == "-h" else name], cwd=directory,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, check=False)
        results.append((done.returncode, done.stderr))
    return results


def write_files(client, args):
    """File mode. Files that write the same NAME.wrd go to one task, in their order, so that
    the later one wins as in one quorvel run; every other file is a task of its own."""
    names = expand(args.files)
    groups = {}
    for index, name in enumerate(names):
        groups.setdefault(output_name(name), []).append(index)
    groups = list(groups.values())
    directory = os.getcwd()
    futures = [client.submit(convert_files, args.quorvel, directory, [names[i] for i in group],
                             pure=False)
               for group in groups]
    show_progress(futures)
    results = [None] * len(names)
    for group, future in zip(groups, futures):
        for index, result in zip(group, future.result()):
            results[index] = result
    status = 0
    for returncode, report in results:
        if returncode != 0:
            sys.stderr.buffer.write(report)
            status = 1
    sys.stderr.buffer.flush()
    return status


def run(args):
    """The chosen mode on the chosen cluster; its status, or an exception (a failed task's
    error as Dask raises it on this side)."""
    client, cluster = None, None
    try:
        client, cluster = start_client(args)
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
    except OSError as error:
        name = error.filename if error.filename is not None else PROGRAM
        print(f"{name}: {error.strerror or error}", file=sys.stderr)
    except Exception as error:  # pylint: disable=broad-except
        print(f"{PROGRAM}: {type(error).__name__}: {error}", file=sys.stderr)
    if args.words:
        print(f"{PROGRAM}: {args.words} not written", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

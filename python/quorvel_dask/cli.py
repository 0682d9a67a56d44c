"""The quorvel-dask command: its options, its help, the cluster it reaches and its closing
reports; a thin layer on the API (quorvel_dask.api). Only its entry changes anything of the
process (signal handlers, Dask's logging and configuration). Dask is imported only once a run
starts, so that --help and a mistyped option answer at once."""
import argparse
import signal
import sys

from quorvel_dask import __version__, api, plan
from quorvel_dask.reports import PROGRAM, Failure, Reports, line, write_line

# How long the command tries to reach a scheduler's address before Dask is asked to connect.
CONNECT_SECONDS = 10

DESCRIPTION = "Runs quorvel over a corpus on a Dask cluster, the workers running quorvel."
EPILOG = """\
modes:
  file mode (neither --words nor --parts)
      each FILE into NAME.wrd beside it, as quorvel FILE does; every file is tried
      and every failure reported as quorvel reports it; status 1 if any failed
  words mode (--words OUT)
      the words of all FILEs, in order, into OUT: the bytes of
      { cat a; echo; cat b; } | quorvel. OUT is replaced only when complete.
  parts mode (--parts DIR)
      partition N into DIR/part-NNNNN.wrd (DIR new or empty), each committed
      complete from DIR/_temporary/; DIR/_SUCCESS last, never after a failure.
      The parts joined give words mode's bytes:
        LC_ALL=C sed -s '$a\\' DIR/part-*.wrd | head -c -1 > all.wrd

A FILE that exists is taken as it is; one that does not and holds wildcards
is expanded here. The workers need quorvel and the files under the same paths.
Without --scheduler, --scheduler-file or --local, the scheduler is Dask's
configured scheduler-address (DASK_SCHEDULER_ADDRESS). See quorvel-dask(1).
"""


def size(text):
    """A size for argparse: `64MB`, `1GiB`, `33554432`."""
    try:
        return plan.parse_size(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size in bytes: {text!r} (such as 64MB, 1GiB)") \
            from None


def configured_scheduler():
    """Dask's configured scheduler-address (DASK_SCHEDULER_ADDRESS, or Dask's configuration
    files), or None."""
    import dask.config  # pylint: disable=import-outside-toplevel
    return dask.config.get("scheduler-address", None)


def parser_of_options():
    parser = argparse.ArgumentParser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {__version__}")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler to use")
    where.add_argument("--scheduler-file", metavar="FILE",
                       help="the Dask scheduler whose address FILE holds (dask scheduler "
                            "--scheduler-file)")
    where.add_argument("--local", metavar="N", type=int,
                       help="start a cluster of N worker processes on this machine (127.0.0.1)")
    parser.add_argument("--dashboard-address", metavar="ADDRESS", default="127.0.0.1:0",
                        help="--local: where its dashboard listens (default: a free port of "
                             "127.0.0.1)")
    parser.add_argument("--quorvel", metavar="PATH", default="quorvel",
                        help="the quorvel the workers run (default: quorvel on their PATH)")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--words", metavar="OUT", help="words mode: write all words to OUT")
    output.add_argument("--parts", metavar="DIR",
                        help="parts mode: write the words to DIR/part-NNNNN.wrd")
    parser.add_argument("--blocksize", metavar="SIZE", type=size, default=api.DEFAULT_BLOCKSIZE,
                        help="words and parts mode: partition size in bytes, or with a unit "
                             "such as 64MB or 1GiB (default: 32MiB)")
    parser.add_argument("--batch", metavar="FILES", type=int,
                        help="file mode: files per quorvel run (default: the files spread over "
                             f"{plan.BATCHES_PER_THREAD} runs per worker thread, at most "
                             f"{plan.MAX_BATCH})")
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="also the dashboard's address and Dask's own messages")
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="failures only: no progress bar, no dashboard address")
    parser.add_argument("files", metavar="FILE", nargs="+")
    return parser


def parse_arguments(argv):
    parser = parser_of_options()
    args = parser.parse_args(argv)
    if args.local is not None and args.local < 1:
        parser.error("--local needs at least one worker")
    if args.dashboard_address != "127.0.0.1:0" and args.local is None:
        parser.error("--dashboard-address goes with --local")
    if args.batch is not None and (args.batch < 1 or args.words or args.parts):
        parser.error("--batch takes a positive number, in file mode only")
    if args.scheduler is None and args.scheduler_file is None and args.local is None:
        args.scheduler = configured_scheduler()
        if not args.scheduler:
            parser.error("give --scheduler, --scheduler-file or --local (or set "
                         "DASK_SCHEDULER_ADDRESS)")
    return args


def reach(address):
    """Failure at once when nothing listens at a TCP address (Dask would try for its whole
    connection timeout, 30 s), or when nothing answers there within CONNECT_SECONDS."""
    # pylint: disable=import-outside-toplevel
    import socket
    import urllib.parse
    if "://" in address and not address.startswith("tcp://"):
        return
    try:
        where = urllib.parse.urlsplit(address if "://" in address else f"tcp://{address}")
        host, port = where.hostname, where.port
    except ValueError:
        return
    if not host or not port:
        return
    try:
        socket.create_connection((host, port), timeout=CONNECT_SECONDS).close()
    except OSError as error:
        raise Failure(address, error.strerror or "Connection timed out") from error


def connect(args, own_process):
    """A client of the scheduler asked for, or of a new local cluster listening on loopback
    only (its workers one thread each: quorvel itself is one thread), and that cluster (or
    None). In the command's own process, the logging and the configuration of Dask are made
    the command's."""
    # pylint: disable=import-outside-toplevel
    import logging

    import dask.config
    from distributed import Client, LocalCluster
    if own_process:
        # On a loaded machine a background call of Dask's may time out and be retried; asyncio
        # then writes "Future exception was never retrieved" at exit, on a run that succeeded.
        # What failed is reported in quorvel's form, and nowhere else.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        # A client that lost its scheduler logs the traceback of its attempt to reconnect when
        # it is closed; the run reports the loss in one line.
        logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
        # Dask sends the scheduler the source of the code that submits each task, for its
        # dashboard: this package is left out.
        ignored = dask.config.get("distributed.diagnostics.computations.ignore-modules")
        dask.config.set({"distributed.diagnostics.computations.ignore-modules":
                         [*ignored, "quorvel_dask"]})
    if args.local is None:
        if args.scheduler_file is not None:
            return Client(scheduler_file=args.scheduler_file), None
        reach(args.scheduler)
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": args.dashboard_address},
                           worker_dashboard_address="127.0.0.1:0",
                           silence_logs=logging.INFO if args.verbose else logging.ERROR)
    try:
        client = Client(cluster)
    except BaseException:
        cluster.close()
        raise
    if args.verbose or (not args.quiet and sys.stderr.isatty()):
        write_line(line(None, f"dashboard at {cluster.dashboard_link}"))
    return client, cluster


def run(args, reports, written, own_process):
    """The run the arguments ask for: its status, or an exception. The inputs and outputs are
    checked before any cluster is reached."""
    job = api.prepare(args.files, reports, words=args.words, parts=args.parts,
                      blocksize=args.blocksize, batch=args.batch, quorvel=args.quorvel)
    client, cluster = None, None
    try:
        client, cluster = connect(args, own_process)
        return api.execute(client, job, reports, written, progress=not args.quiet)
    finally:
        try:
            if client is not None:
                client.close()
        finally:
            if cluster is not None:
                cluster.close()


class Interrupted(BaseException):
    """A signal that ends the command: SIGTERM, SIGHUP or SIGINT. Not an Exception, so that no
    handler of failures takes it for one; every cleanup on the way out still runs."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def interrupt(number, _frame):
    # The cleanup that follows runs to its end: a second signal is not let in.
    for each in ENDING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    raise Interrupted(number)


def main(argv, own_process=False):
    """The command, its status; changes nothing of the process unless own_process."""
    args = None
    reports = Reports(write_line)
    written = set()
    try:
        # A signal may come while the options are read (a scheduler's address is looked up in
        # Dask's configuration): it ends the command the same way.
        args = parse_arguments(argv)
        return api.settle(lambda: run(args, reports, written, own_process), reports,
                          args.words, args.parts, written)
    except Interrupted as interrupted:
        text = signal.strsignal(interrupted.number)
        closing = None if args is None else api.closing_text(args.words, args.parts, written)
        reports.say(None, text if closing is None else f"{text}: {closing}")
        return 128 + interrupted.number


def entry():
    """The command's entry: the only place where signal handlers are installed."""
    for each in ENDING_SIGNALS:
        # A signal ignored by whoever started the run (nohup, a background job) stays ignored.
        if signal.getsignal(each) is not signal.SIG_IGN:
            signal.signal(each, interrupt)
    sys.exit(main(sys.argv[1:], own_process=True))

"""The quorvel-dask command: its options, its help, its signals and its closing reports. Dask is
imported only once a run starts, so that --help and a mistyped option answer at once."""
import argparse
import os
import signal
import sys

from quorvel_dask.plan import MAX_BATCH
from quorvel_dask.reports import PROGRAM, Failure, Failures, report

# Partitions of about this size: large enough that starting quorvel and moving a task cost
# little beside converting it.
DEFAULT_BLOCKSIZE = 32 * 1024 * 1024
# File mode spreads the files over this many tasks per worker thread, so that a slow batch is
# made up for by the others.
BATCHES_PER_THREAD = 4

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
See quorvel-dask(1).
"""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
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


class Interrupted(BaseException):
    """A signal that ends the run: SIGTERM, SIGHUP or SIGINT. Not an Exception, so that no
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


def closing_reports(args):
    """What the user's output became, after a failure."""
    if args.words:
        report(None, f"{args.words} not written")
    if args.parts:
        report(None, f"{args.parts} incomplete: no _SUCCESS")


def main(argv):
    args = parse_arguments(argv)
    for each in ENDING_SIGNALS:
        # A signal ignored by whoever started the run (nohup, a background job) stays ignored.
        if signal.getsignal(each) is not signal.SIG_IGN:
            signal.signal(each, interrupt)
    try:
        from quorvel_dask.run import run  # pylint: disable=import-outside-toplevel
        return run(args)
    except Interrupted as interrupted:
        text = signal.strsignal(interrupted.number)
        if getattr(args, "written", False):
            # The signal came once the output was complete: it says so.
            text += f": {args.words or args.parts} written"
        elif args.words:
            text += f": {args.words} not written"
        elif args.parts:
            text += f": {args.parts} incomplete: no _SUCCESS"
        report(None, text)
        return 128 + interrupted.number
    except Failures:
        pass
    except Failure as failure:
        report(failure.name, failure.text)
    except OSError as error:
        report(error.filename, error.strerror or str(error))
    except Exception as error:  # pylint: disable=broad-except
        report(None, f"{type(error).__name__}: {error}")
    closing_reports(args)
    return 1


def entry():
    sys.exit(main(sys.argv[1:]))

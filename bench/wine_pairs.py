#!/usr/bin/env python3
"""quorvel.exe against the binary-mode copy under wine, in pairs: each run of a program follows a
run of binary_copy.exe, so that both meet the same load, and the ratio of each pair is taken;
the figure is the median of the pairs. Besides wall-clock time, the CPU time (user and system)
of the program's own process, which a shared machine disturbs far less.

    bench/wine_pairs.py WIDTH CORPUS [--rounds N] [--before DIR] [--build DIR]

WIDTH is x64 or x86; CORPUS a file (natural.txt of bench/generate_corpus), read as standard input
from the file, the words written to a file beside it. The programs are those that
bench/run-wine.sh builds (build/bench-windows-WIDTH, or --build); --before DIR adds
DIR/src/quorvel.exe, an earlier build of the same width, to every round. WINEPREFIX is used as it
is set (bench/run-wine.sh makes one of its own).
"""
import argparse
import os
import signal
import statistics
import sys
import time

# What each pair compares: the time from start to exit, and the CPU time of the process.
KINDS = ("wall", "cpu")

# The loader that runs a program of each width in its own process, so that the process's CPU
# time is the program's (the `wine` script may hand a 64-bit program over to another process).
LOADERS = {"x64": "/usr/lib/wine/wine64", "x86": "/usr/lib/wine/wine"}


def run_once(loader, program, corpus, output):
    """Runs `program` with `corpus` on standard input and `output` on standard output; returns
    (wall seconds, CPU seconds)."""
    if os.path.exists(output):
        os.unlink(output)
    source = os.open(corpus, os.O_RDONLY)
    sink = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.dup2(source, 0)
        os.dup2(sink, 1)
        os.execv(loader, [loader, program])
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    os.close(source)
    os.close(sink)
    if status != 0:
        sys.exit(f"wine_pairs: {program} failed (wait status {status})")
    return wall, usage.ru_utime + usage.ru_stime


def report(name, pairs, kind):
    ratios = sorted(run[kind] / copy[kind] for copy, run in pairs)
    times = [run[kind] * 1000 for _, run in pairs]
    print(f"  {name:22} {KINDS[kind]:4}: median {statistics.median(times):7.1f} ms, "
          f"x copy: median of {len(pairs)} pairs {statistics.median(ratios):.2f} "
          f"(range {ratios[0]:.2f} to {ratios[-1]:.2f})")


def main():
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("width", choices=sorted(LOADERS))
    parser.add_argument("corpus")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--before")
    parser.add_argument("--build")
    args = parser.parse_args()
    build = args.build or f"build/bench-windows-{args.width}"
    programs = {"quorvel.exe": f"{build}/src/quorvel.exe"}
    if args.before:
        programs["quorvel.exe before"] = f"{args.before}/src/quorvel.exe"
    copy = f"{build}/bench/binary_copy.exe"
    output = args.corpus + f".{args.width}.out"
    loader = LOADERS[args.width]
    print(f"{args.width}: load average before {' '.join(open('/proc/loadavg').read().split()[:3])}")
    pairs = {name: [] for name in programs}
    try:
        for _ in range(args.rounds):
            for name, program in programs.items():
                copied = run_once(loader, copy, args.corpus, output)
                pairs[name].append((copied, run_once(loader, program, args.corpus, output)))
    finally:
        if os.path.exists(output):
            os.unlink(output)
    for kind in range(len(KINDS)):
        copies = [copied[kind] * 1000 for runs in pairs.values() for copied, _ in runs]
        print(f"  {'binary_copy.exe':22} {KINDS[kind]:4}: median {statistics.median(copies):7.1f} ms")
        for name, runs in pairs.items():
            report(name, runs, kind)
    print(f"{args.width}: load average after {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()

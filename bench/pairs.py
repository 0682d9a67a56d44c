#!/usr/bin/env python3
"""quorvel against cat in alternated runs, for a shared machine: each round runs cat, quorvel,
quorvel kept to one CPU (`taskset -c 0`, the conversion on one thread) and, with --before, an
earlier build, one right after the other, so that all meet the same load; the ratio of each
round is taken, and the figure is the median of the rounds. Besides the wall-clock time, the CPU
time (user and system, of every process of the command and every thread), which the load
disturbs far less.

    bench/pairs.py DATA_DIR [--rounds N] [--before PROGRAM] [--corpora natural,worst,best]
                   [--settings null,file,pipe] [--program PROGRAM]

DATA_DIR holds the corpora of bench/generate_corpus (bench/run.sh writes them to
build/bench-data); the settings are those of bench/run.sh: file to /dev/null, file to file
(the output removed before each run, outside the time) and the pipeline, against cat (in the
pipeline `cat | cat | cat`).
"""
import argparse
import os
import statistics
import subprocess
import time

KINDS = ("wall", "cpu")


def run_once(command, output):
    """Runs the shell command; returns (wall seconds, CPU seconds of it and its children)."""
    if output and os.path.exists(output):
        os.unlink(output)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.execv("/bin/sh", ["sh", "-c", command])
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise SystemExit(f"pairs: `{command}` failed (wait status {status})")
    return wall, usage.ru_utime + usage.ru_stime


def commands(setting, corpus, programs, output):
    """The command of each program for a setting, cat's first."""
    shapes = {
        "null": ("{p} < {c} > /dev/null", "cat {c} > /dev/null"),
        "file": ("{p} < {c} > {o}", "cat {c} > {o}"),
        "pipe": ("cat {c} | {p} | cat > /dev/null", "cat {c} | cat | cat > /dev/null"),
    }
    shape, copy = shapes[setting]
    found = {"cat": copy.format(c=corpus, o=output)}
    for name, program in programs.items():
        found[name] = shape.format(p=program, c=corpus, o=output)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--program", default="build/bench/src/quorvel")
    parser.add_argument("--before")
    parser.add_argument("--corpora", default="natural,worst,best")
    parser.add_argument("--settings", default="null,file,pipe")
    args = parser.parse_args()
    programs = {"quorvel": os.path.abspath(args.program),
                "1 CPU": "taskset -c 0 " + os.path.abspath(args.program)}
    if args.before:
        programs["before"] = os.path.abspath(args.before)
    output = os.path.join(args.data, "out.tmp")
    print(f"{'setting':8}{'corpus':9}{'program':9}{'kind':>5}{'median ms':>11}"
          f"{'x cat: median of rounds':>25}{'range':>15}")
    for setting in args.settings.split(","):
        for corpus in args.corpora.split(","):
            found = commands(setting, os.path.join(args.data, corpus + ".txt"), programs, output)
            runs = {name: [] for name in found}
            for _ in range(args.rounds):
                for name, command in found.items():
                    runs[name].append(run_once(command, output if setting == "file" else None))
            for name in programs:
                for kind, label in enumerate(KINDS):
                    ratios = sorted(r[kind] / c[kind] for r, c in zip(runs[name], runs["cat"]))
                    median = statistics.median(r[kind] for r in runs[name]) * 1e3
                    print(f"{setting:8}{corpus:9}{name:9}{label:>5}{median:11.1f}"
                          f"{statistics.median(ratios):25.2f}{ratios[0]:8.2f} to {ratios[-1]:.2f}")
            cat = [statistics.median(r[k] for r in runs["cat"]) * 1e3 for k in range(2)]
            print(f"{setting:8}{corpus:9}{'cat':9} wall {cat[0]:10.1f}   cpu {cat[1]:.1f}")
    if os.path.exists(output):
        os.unlink(output)


if __name__ == "__main__":
    main()

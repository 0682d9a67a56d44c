#!/usr/bin/env python3
"""Tables for bench/run.sh from the JSON that Google Benchmark and hyperfine wrote.

summarize.py kernels KERNELS_JSON
summarize.py processes RESULTS_DIR CORPUS...
summarize.py wine RESULTS_DIR WIDTH...      (bench/run-wine.sh: files wine-WIDTH.roundN.json)

The process medians are taken over the runs of every round (files NAME.roundN.json).
"""
import json
import statistics
import sys
from pathlib import Path

SETTINGS = [
    ("null", "file to /dev/null", "PROGRAM < corpus > /dev/null (cat: cat corpus > /dev/null)"),
    ("file", "file to file", "PROGRAM < corpus > out (cat: cat corpus > out)"),
    ("pipe", "pipeline", "cat corpus | PROGRAM | cat > /dev/null"),
]


def kernels(path):
    report = json.loads(Path(path).read_text())
    rows = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        corpus, kernel = run["run_name"].split("/")[:2]
        rows.setdefault(kernel, {})[corpus] = run["bytes_per_second"] / 1e9
    corpora = ["natural", "worst", "best"]
    print(f"{'kernel (GB/s, 1 GB = 10^9 bytes)':34}" + "".join(f"{c:>10}" for c in corpora))
    for kernel, speeds in rows.items():
        print(f"{kernel:34}" + "".join(f"{speeds.get(c, float('nan')):10.2f}" for c in corpora))
    picked = report["context"].get("kernel picked")
    if picked not in rows:
        print(f"kernel picked: {picked} (not among the kernels timed)")
        return
    # The program's own choice beside the fastest of its list, corpus by corpus; the target is
    # at least 95 % of the fastest (single runs on a busy machine vary by more than that).
    print(f"kernel picked (the first of the program's list on this CPU): {picked}")
    for corpus in corpora:
        fastest = max(rows, key=lambda kernel: rows[kernel].get(corpus, 0))
        share = rows[picked][corpus] / rows[fastest][corpus]
        print(f"  {corpus:8} fastest: {fastest:18} {rows[fastest][corpus]:6.2f} GB/s;"
              f" picked at {share:5.1%} of it ({'meets' if share >= 0.95 else 'misses'} 95 %)")


def processes(results, corpora):
    for key, title, shape in SETTINGS:
        print(f"-- {title}: {shape}")
        print(f"{'corpus':10}{'program':10}{'median ms':>11}{'MB/s':>9}{'x cat':>8}{'x tr':>8}{'CPU ms':>9}")
        for corpus in corpora:
            times, cpu = {}, {}
            for path in sorted(Path(results).glob(f"{corpus}-{key}.round*.json")):
                for result in json.loads(path.read_text())["results"]:
                    times.setdefault(result["command"], []).extend(result["times"])
                    cpu.setdefault(result["command"], []).append(result["user"] + result["system"])
            medians = {command: statistics.median(t) for command, t in times.items()}
            size = (Path(results).parent / f"{corpus}.txt").stat().st_size
            for program, median in medians.items():
                print(f"{corpus:10}{program:10}{median * 1e3:11.1f}{size / median / 1e6:9.0f}"
                      f"{median / medians['cat']:8.2f}{median / medians['tr']:8.3f}"
                      f"{statistics.median(cpu[program]) * 1e3:9.1f}")
        print()
    print("x cat, x tr: the median time divided by that of cat (in the pipeline: cat | cat | cat)")
    print("or of tr -s in the same setting on the same corpus; below 1 means faster. CPU ms: user")
    print("and system time of all the command's processes and threads, the median of the rounds'")
    print("means. 1 CPU: quorvel kept to one CPU (taskset -c 0). On a shared machine,")
    print("bench/pairs.py times the same commands in alternated rounds.")


def kernel_picked(results, width):
    """The kernel that the program of this width runs, as the kernel timer of the run named it."""
    path = Path(results) / f"kernels-{width}.txt"
    if path.exists():
        for line in path.read_text().splitlines():
            if line.startswith("kernel picked"):
                return line.split(": ", 1)[1]
    return "(unknown)"


def wine(results, widths):
    size = (Path(results).parent / "natural.txt").stat().st_size
    print(f"{'build':8}{'program (natural corpus to a file)':36}{'median ms':>11}{'MB/s':>9}{'x copy':>8}"
          f"{'runs':>6}")
    for width in widths:
        print(f"{width:8}kernel picked: {kernel_picked(results, width)}")
        times = {}
        for path in sorted(Path(results).glob(f"wine-{width}.round*.json")):
            for result in json.loads(path.read_text())["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
        medians = {command: statistics.median(t) for command, t in times.items()}
        for program, median in medians.items():
            speed = "" if "empty" in program else f"{size / median / 1e6:9.0f}"
            print(f"{width:8}{program:36}{median * 1e3:11.1f}{speed:>9}"
                  f"{median / medians['binary_copy.exe']:8.2f}{len(times[program]):6}")
    print("x copy: the median time divided by that of binary_copy.exe of the same width.")


if __name__ == "__main__":
    if sys.argv[1] == "kernels":
        kernels(sys.argv[2])
    elif sys.argv[1] == "wine":
        wine(sys.argv[2], sys.argv[3:])
    else:
        processes(sys.argv[2], sys.argv[3:])

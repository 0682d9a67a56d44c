#!/usr/bin/env bash
# quorvel-dask against one plain quorvel over the same data, on a running cluster of
# one scheduler and two workers (one thread each) started here on 127.0.0.1 as an administrator
# starts them, and stopped by their process ids at the end:
#   - parts mode over one file of 256 MiB (QUORVEL_BENCH_BIG_MIB), against `quorvel < big.txt > out`;
#   - file mode over 3,000 files of 100 KiB, against `quorvel f0000.txt ... f2999.txt`;
#   - the script's fixed start: the same command over one empty file (Python, imports,
#     connecting to the scheduler);
#   - a corpus without any LF: big.txt with every LF and CR made a space, in parts mode at
#     1 MiB partitions, against big.txt itself the same way and against one plain quorvel;
#   - file mode over 100,000 files of 35 bytes (QUORVEL_BENCH_SMALL_FILES) of which 100 have an
#     output that cannot be made (a directory NAME.wrd), against the same files all clean,
#     `xargs -P2 -n 500 quorvel` over the clean ones and one plain quorvel over them;
#   - the peak memory of the client (each command once, and words mode over the big file given
#     4 times, 1 GiB) and of each worker (its peak over the whole benchmark against its size
#     before it).
#
#   bench/dask_corpus.sh [DATA_DIR]     DATA_DIR defaults to build/bench-dask (about 1.1 GB)
#
# QUORVEL_BENCH_RUNS (default 10) sets the rounds; QUORVEL_BENCH_BIG_MIB (256) and
# QUORVEL_BENCH_FILES (3000) the sizes, for a shorter run; QUORVEL_BENCH_GROUPS (a comma list of
# parts, files, "no LF", "bad files") the groups timed. The commands alternate round by round.
set -euo pipefail
cd "$(dirname "$0")/.."

data=$(realpath -m "${1:-build/bench-dask}")
runs=${QUORVEL_BENCH_RUNS:-10}
big_mib=${QUORVEL_BENCH_BIG_MIB:-256}
file_count=${QUORVEL_BENCH_FILES:-3000}
small_count=${QUORVEL_BENCH_SMALL_FILES:-100000}
python=/usr/bin/python3
# quorvel-dask from the source tree; its tasks travel to the workers with each call.
export PYTHONPATH=$PWD/python

scripts/install-deps
cmake --preset release >/dev/null
cmake --build --preset release --target quorvel >/dev/null
quorvel=$PWD/build/release/src/quorvel

echo "== Machine"
date -u '+%Y-%m-%d %H:%M UTC'
lscpu | grep -E '^(Vendor ID|Model name|CPU family|Model|CPU\(s\)|Hypervisor vendor):'
echo "Load before the run: $(uptime | sed 's/.*load average/load average/')"

echo "== Data in $data"
mkdir -p "$data/files"
"$python" - "$data" "$big_mib" "$file_count" "$small_count" <<'EOF'
import os, random, sys
data, size, count = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
small_count = int(sys.argv[4])
big = os.path.join(data, "big.txt")
if not os.path.exists(big) or os.path.getsize(big) != size:
    random.seed(27)
    letters = b"abcdefghijklmnopqrstuvwxyz\xe4\xf5\xfc"
    words = [bytes(random.choice(letters) for _ in range(random.randint(1, 12)))
             for _ in range(5000)]
    separators = [b" ", b" ", b" ", b"\n", b"\r\n", b"\t", b"  "]
    chunk = b"".join(random.choice(words) + random.choice(separators) for _ in range(200000))
    with open(big, "wb") as sink:
        written = 0
        while written < size:
            piece = chunk[:size - written]
            sink.write(piece)
            written += len(piece)
with open(big, "rb") as source:
    for stale in os.listdir(os.path.join(data, "files")):
        if int(stale[1:5]) >= count:
            os.unlink(os.path.join(data, "files", stale))
    for index in range(count):
        name = os.path.join(data, "files", "f%04d.txt" % index)
        block = source.read(100 << 10)
        if not os.path.exists(name):
            with open(name, "wb") as sink:
                sink.write(block)
open(os.path.join(data, "empty.txt"), "wb").close()
# The same text without any line feed: every LF and CR a space.
nolf = os.path.join(data, "nolf.txt")
if not os.path.exists(nolf) or os.path.getsize(nolf) != size:
    table = bytes.maketrans(b"\n\r", b"  ")
    with open(big, "rb") as source, open(nolf, "wb") as sink:
        for block in iter(lambda: source.read(1 << 20), b""):
            sink.write(block.translate(table))
# Small files: the same names in two directories; in small-bad every 1000th has a directory
# where its output would go.
for kind in ["small-clean", "small-bad"]:
    directory = os.path.join(data, kind)
    os.makedirs(directory, exist_ok=True)
    if len(os.listdir(directory)) < small_count:
        for index in range(small_count):
            with open(os.path.join(directory, "s%06d.txt" % index), "wb") as sink:
                sink.write(b"small file %06d of the corpus, words\n" % index)
            if kind == "small-bad" and index % 1000 == 500:
                os.makedirs(os.path.join(directory, "s%06d.wrd" % index), exist_ok=True)
EOF
echo "big.txt: $(stat -c %s "$data/big.txt") bytes;" \
  "files: $(ls "$data/files" | grep -c '\.txt$') of 100 KiB"

echo "== Cluster: dask scheduler and 2 dask workers on 127.0.0.1"
cluster=$data/cluster
rm -rf "$cluster"
mkdir -p "$cluster/worker1" "$cluster/worker2"
pids=()
stop_cluster() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
trap stop_cluster EXIT
/usr/bin/dask scheduler --host 127.0.0.1 --port 0 --dashboard-address 127.0.0.1:0 --no-show \
  --scheduler-file "$cluster/scheduler.json" >"$cluster/scheduler.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$cluster/scheduler.json" ] && break; sleep 0.1; done
address=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' \
  "$cluster/scheduler.json")
for worker in worker1 worker2; do
  (cd "$cluster/$worker" && exec /usr/bin/dask worker --scheduler-file ../scheduler.json \
     --nthreads 1 --host 127.0.0.1 --dashboard-address 127.0.0.1:0 --local-directory . >log 2>&1) &
  pids+=($!)
done
# The worker processes themselves (each a child of its nanny), as the scheduler knows them.
workers=($("$python" -c 'import os, sys; from distributed import Client
with Client(sys.argv[1], timeout=60) as client:
    client.wait_for_workers(2, timeout=60)
    print(*client.run(os.getpid).values())' "$address"))
memory() { awk -v key="$2:" '$1 == key {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
declare -A start_rss start_peak
for worker in "${workers[@]}"; do
  start_rss[$worker]=$(memory "$worker" VmRSS)
  start_peak[$worker]=$(memory "$worker" VmHWM)
done

run_script="$python -m quorvel_dask --scheduler $address --quorvel $quorvel"
results=$data/results
mkdir -p "$results"
echo "== Times ($runs rounds, each round every command once, in an order that turns round by" \
     "round; load $(uptime | sed 's/.*load average: //'))"
cd "$data"
# Alternated, so that a change of the machine's load falls on every command alike: each ratio
# is taken within one round, and the medians and the spread (lowest to highest) of the rounds'
# ratios are shown. "Beyond the start" takes off the same round's run over one empty file.
"$python" - "$runs" "$run_script" "$quorvel" <<'PYTHON'
import os, shlex, shutil, statistics, subprocess, sys, time
runs, script, quorvel = int(sys.argv[1]), shlex.split(sys.argv[2]), sys.argv[3]

def clean():
    for name in ["parts", "empty-parts", "out.wrd"]:
        shutil.rmtree(name, ignore_errors=True) if os.path.isdir(name) else None
        if os.path.isfile(name):
            os.unlink(name)
    os.sync()

def timed(command, cwd=None, stdin=None, stdout=None):
    clean()
    started = time.perf_counter()
    subprocess.run(command, cwd=cwd, stdin=stdin, stdout=stdout, check=True)
    return time.perf_counter() - started

def plain_big(name="big.txt"):
    with open(name, "rb") as source, open("out.wrd", "wb") as sink:
        return timed([quorvel], stdin=source, stdout=sink)

def timed_failing(command, cwd):
    """A command that must end with status 1 (file mode with bad files)."""
    clean()
    started = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stderr=subprocess.DEVNULL, check=False)
    assert done.returncode == 1, done.returncode
    return time.perf_counter() - started

small = sorted(name for name in os.listdir("small-clean") if name.endswith(".txt"))

names = sorted(name for name in os.listdir("files") if name.endswith(".txt"))
groups = {
    "parts": [("start (--parts, empty file)", lambda: timed([*script, "--parts", "empty-parts", "empty.txt"])),
              ("--parts, big.txt", lambda: timed([*script, "--parts", "parts", "big.txt"])),
              ("quorvel < big.txt > out", plain_big)],
    "files": [("start (file mode, empty file)", lambda: timed([*script, "empty.txt"])),
              (f"file mode, {len(names)} files", lambda: timed([*script, *names], cwd="files")),
              (f"quorvel over the {len(names)} files", lambda: timed([quorvel, *names], cwd="files"))],
    "no LF": [("start (--parts, empty file)", lambda: timed([*script, "--parts", "empty-parts", "empty.txt"])),
              ("--parts --blocksize 1MiB, nolf.txt", lambda: timed([*script, "--blocksize", "1048576", "--parts", "parts", "nolf.txt"])),
              ("quorvel < nolf.txt > out", lambda: plain_big("nolf.txt")),
              ("--parts --blocksize 1MiB, big.txt", lambda: timed([*script, "--blocksize", "1048576", "--parts", "parts", "big.txt"]))],
    "bad files": [("start (file mode, empty file)", lambda: timed([*script, "empty.txt"])),
                  (f"file mode, {len(small)} files, 100 bad", lambda: timed_failing([*script, *small], cwd="small-bad")),
                  (f"quorvel over the {len(small)} clean files", lambda: timed([quorvel, *small], cwd="small-clean")),
                  (f"file mode, the {len(small)} clean files", lambda: timed([*script, *small], cwd="small-clean")),
                  (f"xargs -P2 -n 500 quorvel, clean files", lambda: timed(["sh", "-c", "printf '%s\\n' s*.txt | xargs -P2 -n 500 " + shlex.quote(quorvel)], cwd="small-clean"))],
}
chosen = os.environ.get("QUORVEL_BENCH_GROUPS")
for group, commands in groups.items():
    if chosen and group not in chosen.split(","):
        continue
    print(f"-- {group}")
    for _, command in commands:
        command()  # warm-up
    times = [[] for _ in commands]
    for round_number in range(runs):
        order = list(range(len(commands)))
        order = order[round_number % len(order):] + order[:round_number % len(order)]
        for index in order:
            times[index].append(commands[index][1]())
    for (label, _), series in zip(commands, times):
        print(f"{label:40} median {statistics.median(series) * 1000:8.1f} ms "
              f"({min(series) * 1000:.1f} to {max(series) * 1000:.1f})")
    whole = [s / p for _, s, p, *_ in zip(*times)]
    beyond = [(s - e) / p for e, s, p, *_ in zip(*times)]
    pairs = [("whole command / plain", whole), ("beyond the start / plain", beyond)]
    if len(times) > 3:
        # The same command over the easy corpus (with LFs, all clean): the cost of the hard one.
        pairs.append(("whole command / the same, easy corpus", [s / o for s, o in zip(times[1], times[3])]))
        pairs.append(("beyond the start / the same, easy corpus",
                      [(s - e) / (o - e) for e, s, o in zip(times[0], times[1], times[3])]))
    if len(times) > 4:
        pairs.append(("easy corpus / xargs -P2", [o / x for o, x in zip(times[3], times[4])]))
    for label, ratios in pairs:
        print(f"  {label:38} median {statistics.median(ratios):.2f} "
              f"(rounds: {min(ratios):.2f} to {max(ratios):.2f})")
clean()
PYTHON

echo "== Peak memory of the client (/usr/bin/time, one run each)"
client() {
  local label=$1
  shift
  rm -rf parts out.wrd
  /usr/bin/time -f "%M" -o "$results/time.txt" "$@" >/dev/null
  printf '%-40s %8.1f MiB\n' "$label" "$(awk '{print $1 / 1024}' "$results/time.txt")"
}
client "start (--parts, empty file)" $run_script --parts parts empty.txt
client "--parts, $big_mib MiB" $run_script --parts parts big.txt
client "--words, 4 x $big_mib MiB" $run_script --words out.wrd big.txt big.txt big.txt big.txt
(cd files && client "file mode, $file_count files" $run_script f*.txt)
rm -rf parts out.wrd

echo "== Memory of each worker process (before the benchmark: resident and peak; peak after)"
for worker in "${workers[@]}"; do
  peak=$(memory "$worker" VmHWM)
  printf 'worker %s: resident %s MiB, peak %s MiB before; peak %s MiB after: grew %s MiB\n' \
    "$worker" "${start_rss[$worker]}" "${start_peak[$worker]}" "$peak" \
    "$(awk -v a="$peak" -v b="${start_rss[$worker]}" 'BEGIN {printf "%.1f", a - b}')"
done
echo "Load after the run: $(uptime | sed 's/.*load average/load average/')"

#!/usr/bin/env bash
# examples/dask_corpus.py against one plain quorvel over the same data, on a running cluster of
# one scheduler and two workers (one thread each) started here on 127.0.0.1 as an administrator
# starts them, and stopped by their process ids at the end:
#   - parts mode over one file of 256 MiB, against `quorvel < big.txt > out`;
#   - file mode over 3,000 files of 100 KiB, against `quorvel f0000.txt ... f2999.txt`;
#   - the script's fixed start: the same command over one empty file (Python, imports,
#     connecting to the scheduler);
#   - the peak memory of the client (each command once, and words mode over the big file given
#     4 times, 1 GiB) and of each worker (its peak over the whole benchmark against its size
#     before it).
#
#   bench/dask_corpus.sh [DATA_DIR]     DATA_DIR defaults to build/bench-dask (about 1.1 GB)
#
# QUORVEL_BENCH_RUNS (default 10) sets hyperfine's runs per command. Times are medians.
set -euo pipefail
cd "$(dirname "$0")/.."

data=$(realpath -m "${1:-build/bench-dask}")
runs=${QUORVEL_BENCH_RUNS:-10}
script=$PWD/examples/dask_corpus.py
python=/usr/bin/python3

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
"$python" - "$data" <<'EOF'
import os, random, sys
data = sys.argv[1]
big = os.path.join(data, "big.txt")
if not os.path.exists(big) or os.path.getsize(big) != 256 << 20:
    random.seed(27)
    letters = b"abcdefghijklmnopqrstuvwxyz\xe4\xf5\xfc"
    words = [bytes(random.choice(letters) for _ in range(random.randint(1, 12)))
             for _ in range(5000)]
    separators = [b" ", b" ", b" ", b"\n", b"\r\n", b"\t", b"  "]
    chunk = b"".join(random.choice(words) + random.choice(separators) for _ in range(200000))
    with open(big, "wb") as sink:
        written = 0
        while written < 256 << 20:
            piece = chunk[:(256 << 20) - written]
            sink.write(piece)
            written += len(piece)
with open(big, "rb") as source:
    for index in range(3000):
        name = os.path.join(data, "files", "f%04d.txt" % index)
        block = source.read(100 << 10)
        if not os.path.exists(name):
            with open(name, "wb") as sink:
                sink.write(block)
open(os.path.join(data, "empty.txt"), "wb").close()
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

run_script="$python $script --scheduler $address --quorvel $quorvel"
results=$data/results
mkdir -p "$results"
echo "== Times (hyperfine, $runs runs each, medians; load $(uptime | sed 's/.*load average: //'))"
cd "$data"
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$results/parts.json" \
  --prepare "rm -rf parts empty-parts out.wrd; sync" \
  -n "script start (--parts, empty file)" "$run_script --parts empty-parts empty.txt" \
  -n "script --parts, 256 MiB" "$run_script --parts parts big.txt" \
  -n "quorvel < big > out" "$quorvel < big.txt > out.wrd" >/dev/null
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$results/files.json" \
  --prepare "sync" \
  -n "script start (file mode, empty file)" "$run_script empty.txt" \
  -n "script file mode, 3000 files" "cd files && $run_script f*.txt" \
  -n "quorvel f0000.txt ... f2999.txt" "cd files && $quorvel f*.txt" >/dev/null
"$python" - "$results" <<'EOF'
import json, os, statistics, sys
for group in ["parts", "files"]:
    with open(os.path.join(sys.argv[1], group + ".json")) as source:
        results = json.load(source)["results"]
    medians = [statistics.median(result["times"]) for result in results]
    for result, median in zip(results, medians):
        print(f"{result['command']:40} {median * 1000:8.1f} ms")
    start, script, plain = medians
    print(f"{'  beyond the start, against plain':40} {(script - start) * 1000:8.1f} ms = "
          f"{(script - start) / plain:.2f} x plain quorvel")
EOF

echo "== Peak memory of the client (/usr/bin/time, one run each)"
client() {
  local label=$1
  shift
  rm -rf parts out.wrd
  /usr/bin/time -f "%M" -o "$results/time.txt" "$@" >/dev/null
  printf '%-40s %8.1f MiB\n' "$label" "$(awk '{print $1 / 1024}' "$results/time.txt")"
}
client "script start (--parts, empty file)" $run_script --parts parts empty.txt
client "script --parts, 256 MiB" $run_script --parts parts big.txt
client "script --words, 4 x 256 MiB" $run_script --words out.wrd big.txt big.txt big.txt big.txt
(cd files && client "script file mode, 3000 files" $run_script f*.txt)
rm -rf parts out.wrd

echo "== Memory of each worker process (before the benchmark: resident and peak; peak after)"
for worker in "${workers[@]}"; do
  peak=$(memory "$worker" VmHWM)
  printf 'worker %s: resident %s MiB, peak %s MiB before; peak %s MiB after: grew %s MiB\n' \
    "$worker" "${start_rss[$worker]}" "${start_peak[$worker]}" "$peak" \
    "$(awk -v a="$peak" -v b="${start_rss[$worker]}" 'BEGIN {printf "%.1f", a - b}')"
done
echo "Load after the run: $(uptime | sed 's/.*load average/load average/')"

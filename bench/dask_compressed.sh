#!/usr/bin/env bash
# quorvel-dask over a gzip-compressed file against `zcat big.txt.gz | quorvel > out` on this
# machine: a scheduler and one worker of one thread started here on 127.0.0.1 (stopped by their
# process ids at the end), parts mode (the words go to disk on the worker, as zcat | quorvel's
# go to a file), the commands alternated round by round. Also the start of the same command
# over a compressed file of one word, and the worker's peak memory before and after.
#
#   bench/dask_compressed.sh [DATA_DIR]     DATA_DIR defaults to build/bench-dask-compressed
#
# QUORVEL_BENCH_RUNS (default 6) rounds; QUORVEL_BENCH_BIG_MIB (default 128) MiB of text;
# QUORVEL_BENCH_BINARY a quorvel already built.
set -euo pipefail
cd "$(dirname "$0")/.."

data=$(realpath -m "${1:-build/bench-dask-compressed}")
runs=${QUORVEL_BENCH_RUNS:-6}
big_mib=${QUORVEL_BENCH_BIG_MIB:-128}
python=/usr/bin/python3
export PYTHONPATH=$PWD/python

# QUORVEL_BENCH_BINARY: a quorvel already built (default: the release preset's, built here).
quorvel=${QUORVEL_BENCH_BINARY:-}
if [ -z "$quorvel" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target quorvel >/dev/null
  quorvel=$PWD/build/release/src/quorvel
fi

echo "== Machine"
date -u '+%Y-%m-%d %H:%M UTC'
lscpu | grep -E '^(Model name|CPU\(s\)|Hypervisor vendor):'
echo "Load before the run: $(uptime | sed 's/.*load average/load average/')"

mkdir -p "$data"
"$python" - "$data" "$big_mib" <<'PY'
import os, random, sys
data, size = sys.argv[1], int(sys.argv[2]) << 20
big = os.path.join(data, "big.txt")
if not os.path.exists(big) or os.path.getsize(big) != size:
    random.seed(40)
    words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(1, 12)))
             for _ in range(5000)]
    chunk = b"".join(random.choice(words) + random.choice([b" ", b" ", b"\n", b"\t"])
                     for _ in range(200000))
    with open(big, "wb") as sink:
        written = 0
        while written < size:
            piece = chunk[:size - written]
            sink.write(piece)
            written += len(piece)
PY
[ "$data/big.txt.gz" -nt "$data/big.txt" ] || gzip -c "$data/big.txt" > "$data/big.txt.gz"
printf 'one\n' | gzip -c > "$data/one.txt.gz"
echo "big.txt: $big_mib MiB, big.txt.gz: $(( $(stat -c %s "$data/big.txt.gz") >> 20 )) MiB"

cluster=$(mktemp -d)
dask scheduler --host 127.0.0.1 --port 0 --dashboard-address 127.0.0.1:0 --no-show \
  --scheduler-file "$cluster/s.json" >"$cluster/s.log" 2>&1 &
scheduler=$!
dask worker --scheduler-file "$cluster/s.json" --nthreads 1 --nworkers 1 --host 127.0.0.1 \
  --dashboard-address 127.0.0.1:0 --local-directory "$cluster" --no-nanny >"$cluster/w.log" 2>&1 &
worker=$!
trap 'kill $worker $scheduler 2>/dev/null; wait $worker $scheduler 2>/dev/null; rm -rf "$cluster"' EXIT
"$python" -c "
import sys; from distributed import Client
with Client(scheduler_file='$cluster/s.json', timeout=60) as c: c.wait_for_workers(1, timeout=60)"
hwm() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$worker/status"; }
echo "Worker's peak memory before: $(hwm)"

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }
plain() { zcat "$data/big.txt.gz" | "$quorvel" > "$data/plain.wrd"; }
dask_parts() { rm -rf "$data/parts"; "$python" -m quorvel_dask --scheduler-file "$cluster/s.json" \
  --quorvel "$quorvel" --quiet --parts "$data/parts" "$data/$1"; }
for round in $(seq "$runs"); do
  a=$(seconds plain); b=$(seconds dask_parts big.txt.gz); s=$(seconds dask_parts one.txt.gz)
  echo "round $round: zcat|quorvel $a s, quorvel-dask $b s, start $s s, ratio $(echo "scale=2; $b / $a" | bc), beyond the start $(echo "scale=2; ($b - $s) / $a" | bc)"
done
# The same words both ways.
dask_parts big.txt.gz
cmp "$data/plain.wrd" "$data/parts/part-00000.wrd"
echo "Worker's peak memory after: $(hwm)"
echo "Load after the run: $(uptime | sed 's/.*load average/load average/')"

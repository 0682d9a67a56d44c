#!/usr/bin/env bash
# The whole benchmark in one command: builds the `bench` preset (optimised, g++), writes the
# corpora, times the kernels alone (Google Benchmark), then times quorvel, cat and tr -s as
# processes with hyperfine in three settings, and measures peak resident memory.
#
#   bench/run.sh [DATA_DIR]      DATA_DIR defaults to build/bench-data (about 1.3 GB is written)
#
# QUORVEL_BENCH_RUNS (default 10) sets hyperfine's runs per command, QUORVEL_BENCH_ROUNDS
# (default 3) how many times the whole set of process timings is repeated (the medians are
# taken over every run of every round, so that a busy spell of the machine weighs on all the
# programs alike), QUORVEL_BENCH_MIB (default 256) the size of each corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

data=$(realpath -m "${1:-build/bench-data}")
runs=${QUORVEL_BENCH_RUNS:-10}
rounds=${QUORVEL_BENCH_ROUNDS:-3}
export QUORVEL_BENCH_MIB=${QUORVEL_BENCH_MIB:-256}
results="$data/results"

scripts/install-deps
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 >/dev/null
quorvel=$PWD/build/bench/src/quorvel
mkdir -p "$results"

echo "== Machine"
date -u '+%Y-%m-%d %H:%M UTC'
lscpu | grep -E '^(Vendor ID|Model name|CPU family|Model|CPU\(s\)|L2 cache|Hypervisor vendor):'
for flag in avx2 avx512bw avx512_vbmi2 avx_vnni; do
  grep -qw "$flag" /proc/cpuinfo && echo "CPU flag $flag: yes" || echo "CPU flag $flag: no"
done
echo "Compiler: $(g++ --version | head -1), CMAKE_BUILD_TYPE=Release"
echo "Load before the run: $(uptime | sed 's/.*load average/load average/')"

echo "== Corpora ($QUORVEL_BENCH_MIB MiB each) in $data"
build/bench/bench/generate_corpus "$data" "$QUORVEL_BENCH_MIB"
corpora=(natural worst best)

echo "== Kernels alone (median of 3 repetitions), and the one the program picks"
build/bench/bench/kernel_bench --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$results/kernels.json" \
  --benchmark_out_format=json >/dev/null
python3 bench/summarize.py kernels "$results/kernels.json"

# time_group NAME HYPERFINE_ARGUMENTS...: one hyperfine run over the commands, exported for the
# summary.
time_group() {
  local name=$1.round$round
  shift
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$results/$name.json" "$@" \
    >/dev/null 2>"$results/$name.log" || { cat "$results/$name.log" >&2; return 1; }
}

tr_squeeze="tr -s ' \\t\\r\\n\\000' '\\n'"
out="$data/out.tmp"
echo "== Processes (hyperfine, $rounds rounds of $runs runs each; times are medians of all runs)"
rm -f "$results"/*.round*.json
for round in $(seq "$rounds"); do
  for corpus in "${corpora[@]}"; do
    file="$data/$corpus.txt"
    # "1 CPU": the program kept to one CPU, where it converts on one thread as it reads.
    time_group "$corpus-null" \
      -n quorvel "$quorvel < $file > /dev/null" \
      -n "1 CPU" "taskset -c 0 $quorvel < $file > /dev/null" \
      -n cat "cat $file > /dev/null" \
      -n tr "$tr_squeeze < $file > /dev/null"
    # Each run writes a new file: removing the last one and writing back its pages (sync) are
    # left out of the time, as they cost more than the copy and vary from run to run.
    time_group "$corpus-file" --prepare "rm -f $out; sync" \
      -n quorvel "$quorvel < $file > $out" \
      -n "1 CPU" "taskset -c 0 $quorvel < $file > $out" \
      -n cat "cat $file > $out" \
      -n tr "$tr_squeeze < $file > $out"
    time_group "$corpus-pipe" \
      -n quorvel "cat $file | $quorvel | cat > /dev/null" \
      -n cat "cat $file | cat | cat > /dev/null" \
      -n tr "cat $file | $tr_squeeze | cat > /dev/null"
  done
done
rm -f "$out"
python3 bench/summarize.py processes "$results" "${corpora[@]}"

echo "== Peak resident memory (/usr/bin/time -v, maximum resident set size)"
report="$results/time-v.txt"
peak() {  # peak LABEL: prints the peak of the command just measured into $report
  printf '%-40s %6s KiB\n' "$1" "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$report")"
}
for corpus in "${corpora[@]}"; do
  /usr/bin/time -o "$report" -v "$quorvel" < "$data/$corpus.txt" > /dev/null
  peak "quorvel < $corpus.txt"
done
cat "$data/natural.txt" "$data/natural.txt" "$data/natural.txt" "$data/natural.txt" |
  /usr/bin/time -o "$report" -v "$quorvel" > /dev/null
peak "cat natural.txt x4 ($((4 * QUORVEL_BENCH_MIB)) MiB) | quorvel"
/usr/bin/time -o "$report" -v "$quorvel" "$data/natural.txt"
peak "quorvel natural.txt (file mode)"
rm -f "$data/natural.wrd"
/usr/bin/time -o "$report" -v "$quorvel" < /dev/null
peak "quorvel < /dev/null"
/usr/bin/time -o "$report" -v cat "$data/natural.txt" > /dev/null
peak "cat natural.txt"
/usr/bin/time -o "$report" -v tr -s ' \t\r\n\000' '\n' < "$data/natural.txt" > /dev/null
peak "tr -s ... < natural.txt"
echo "Load after the run: $(uptime | sed 's/.*load average/load average/')"

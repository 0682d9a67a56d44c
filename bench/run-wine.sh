#!/usr/bin/env bash
# The Windows programs under wine, in one command: builds quorvel.exe, the kernel timer and a
# binary-mode copy program (bench/binary_copy.cpp, the floor for any Windows filter) for both
# widths with MinGW-w64, writes the corpora, then times the kernels alone and, with hyperfine,
# quorvel.exe against the copy with standard input and output redirected to files; last, peak
# resident memory. The 32-bit programs are left out where this machine cannot run them.
#
#   bench/run-wine.sh [DATA_DIR]     DATA_DIR defaults to build/bench-data-wine (about 0.6 GB)
#
# QUORVEL_BENCH_MIB (default 64) sets the size of each corpus, QUORVEL_BENCH_RUNS (default 10)
# hyperfine's runs per command, QUORVEL_BENCH_ROUNDS (default 3) how many times the process
# timings are repeated (medians over every run of every round; the commands take turns within
# each round). The summary gives, for each width, the kernel picked, the median times of
# quorvel.exe and of the copy, and their ratio. QUORVEL_BENCH_BEFORE=DIR also
# times DIR/windows-x64/src/quorvel.exe and DIR/windows-x86/src/quorvel.exe (an earlier build)
# beside them.
set -euo pipefail
cd "$(dirname "$0")/.."

data=$(realpath -m "${1:-build/bench-data-wine}")
mib=${QUORVEL_BENCH_MIB:-64}
runs=${QUORVEL_BENCH_RUNS:-10}
rounds=${QUORVEL_BENCH_ROUNDS:-3}
before=${QUORVEL_BENCH_BEFORE:-}
results="$data/results"

scripts/install-deps
cmake --preset bench >/dev/null
cmake --build --preset bench --target generate_corpus >/dev/null
for width in x64 x86; do
  cmake --preset "windows-$width" -B "build/bench-windows-$width" -DQUORVEL_BENCH=ON >/dev/null
  cmake --build "build/bench-windows-$width" --target quorvel kernel_timer binary_copy >/dev/null
done
mkdir -p "$results"

# A wine prefix of this run's own, with a server that stays up between the runs, so that each
# run pays for starting the program and not for starting wine's server.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/quorvel-bench-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
wineserver -p
wine wineboot --init >/dev/null 2>&1

widths=(x64)
if wine "build/bench-windows-x86/bench/binary_copy.exe" </dev/null >/dev/null 2>&1; then
  widths+=(x86)
else
  echo "The 32-bit programs do not run here (no wine32, or no 32-bit support in the kernel): left out."
fi

echo "== Machine"
date -u '+%Y-%m-%d %H:%M UTC'
lscpu | grep -E '^(Vendor ID|Model name|CPU family|Model|CPU\(s\)|Hypervisor vendor):'
echo "wine: $(wine --version), compiler: $(x86_64-w64-mingw32-g++ --version | head -1)"
echo "Load before the run: $(uptime | sed 's/.*load average/load average/')"

echo "== Corpora ($mib MiB each) in $data"
build/bench/bench/generate_corpus "$data" "$mib"

# The kernel timer's output also names the kernel each program picks, for the summary below.
for width in "${widths[@]}"; do
  echo "== Kernels alone, windows-$width under wine"
  wine "build/bench-windows-$width/bench/kernel_timer.exe" "$mib" 5 | tee "$results/kernels-$width.txt"
done

out="$data/out.tmp"
echo "== Processes (hyperfine, $rounds rounds of $runs runs each; times are medians of all runs)"
rm -f "$results"/wine-*.json
for round in $(seq "$rounds"); do
  for width in "${widths[@]}"; do
    dir="build/bench-windows-$width"
    commands=(-n "quorvel.exe" "wine $dir/src/quorvel.exe < $data/natural.txt > $out"
              -n "binary_copy.exe" "wine $dir/bench/binary_copy.exe < $data/natural.txt > $out"
              -n "quorvel.exe, empty input" "wine $dir/src/quorvel.exe < /dev/null > $out")
    if [ -n "$before" ]; then
      commands+=(-n "quorvel.exe before" "wine $before/windows-$width/src/quorvel.exe < $data/natural.txt > $out")
    fi
    hyperfine --style none --warmup 1 --runs "$runs" --prepare "rm -f $out" \
      --export-json "$results/wine-$width.round$round.json" "${commands[@]}" >/dev/null
  done
done
python3 bench/summarize.py wine "$results" "${widths[@]}"

echo "== Peak resident memory of the Windows process (/usr/bin/time -v), natural corpus to a file"
report="$results/time-v.txt"
for width in "${widths[@]}"; do
  programs=("build/bench-windows-$width/src/quorvel.exe" "build/bench-windows-$width/bench/binary_copy.exe")
  [ -z "$before" ] || programs+=("$before/windows-$width/src/quorvel.exe")
  for program in "${programs[@]}"; do
    /usr/bin/time -o "$report" -v wine "$program" < "$data/natural.txt" > "$out"
    printf '%-4s %-48s %6s KiB\n' "$width" "$program" \
      "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$report")"
  done
done
rm -f "$out"
echo "Load after the run: $(uptime | sed 's/.*load average/load average/')"

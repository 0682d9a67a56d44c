#!/usr/bin/env bash
# The cost of one small file: quorvel over 5,000 files of 2 to 6 KB whose outputs exist, in one
# run, against cp of the same files into another directory, on tmpfs (/dev/shm), the commands
# alternated round by round so that a busy spell weighs on all of them alike.
#
#   bench/small_files.sh QUORVEL [QUORVEL_BEFORE]
#
# QUORVEL_BENCH_ROUNDS (default 7) sets the rounds; each command's median over them is shown, in
# microseconds a file, and each quorvel's median as a multiple of cp's.
set -euo pipefail

quorvel=$(realpath "$1")
before=${2:+$(realpath "$2")}
rounds=${QUORVEL_BENCH_ROUNDS:-7}
files=5000
work=$(mktemp -d /dev/shm/quorvel-small-files.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "Load before: $(uptime | sed 's/.*load average/load average/')"

# Files of 2 to 6 KB of words of 1 to 12 letters, the same on every run.
mkdir "$work/in" "$work/copy"
python3 - "$work/in" "$files" <<'EOF'
import os, random, sys
directory, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(32)
for i in range(count):
    size = rng.randint(2048, 6144)
    words = []
    while sum(len(w) + 1 for w in words) < size:
        words.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 12))))
    with open(os.path.join(directory, f"f{i:04d}.txt"), "w") as f:
        f.write(" ".join(words)[:size])
EOF
cd "$work/in"
"$quorvel" f*.txt            # the outputs exist from here on
cp f*.txt ../copy/           # and so do the copies

names=(cp after)
commands=("cp f*.txt ../copy/" "$quorvel f*.txt")
if [[ -n "$before" ]]; then
  names+=(before)
  commands+=("$before f*.txt")
fi
declare -A times
for ((round = 0; round < rounds; round++)); do
  for i in "${!names[@]}"; do
    start=$(date +%s%N)
    eval "${commands[$i]}"
    end=$(date +%s%N)
    times[${names[$i]}]+="$(( (end - start) / 1000 )) "
  done
done
echo "Load after: $(uptime | sed 's/.*load average/load average/')"
python3 - "$files" <<EOF
import statistics, sys
files = int(sys.argv[1])
times = {$(for n in "${names[@]}"; do printf '"%s": [%s], ' "$n" "$(echo ${times[$n]} | tr ' ' ',')"; done)}
median = {name: statistics.median(values) / files for name, values in times.items()}
for name, value in median.items():
    ratio = "" if name == "cp" else f"  {value / median['cp']:.2f} times cp"
    print(f"{name:7} {value:6.1f} µs a file (median of {len(times[name])} rounds){ratio}")
EOF

#!/usr/bin/env bash
# The cost of one small file, and of durability: quorvel over 5,000 files of 2 to 6 KB whose
# outputs exist, in one run, against cp of the same files into another directory; the commands
# alternated round by round so that a busy spell weighs on all of them alike.
#
#   bench/small_files.sh QUORVEL [QUORVEL_BEFORE]
#
# QUORVEL_BENCH_PLACE chooses where:
#   tmpfs  (the default) /dev/shm, against plain cp;
#   ext4   a 2 GiB ext4 image, loop-mounted (needs root), where every output of quorvel is on disk
#          before it takes its place: against cp followed by one sync of that file system
#          (sync -f); then one 256 MiB file against `cat f > out; sync -f out`.
# QUORVEL_BENCH_ROUNDS (default 7) sets the rounds; each command's median over them is shown, in
# microseconds a file (milliseconds for the large file), and each quorvel's median as a multiple
# of the first command's, with the CPU time of the whole run.
set -euo pipefail

quorvel=$(realpath "$1")
before=${2:+$(realpath "$2")}
rounds=${QUORVEL_BENCH_ROUNDS:-7}
place=${QUORVEL_BENCH_PLACE:-tmpfs}
files=5000
case "$place" in
  tmpfs) work=$(mktemp -d /dev/shm/quorvel-small-files.XXXXXX) ;;
  ext4) work=$(mktemp -d /tmp/quorvel-small-files.XXXXXX) ;;
  *) echo "QUORVEL_BENCH_PLACE: tmpfs or ext4" >&2; exit 2 ;;
esac
top=$work
device=""
cleanup() {
  cd /
  if [[ -n "$device" ]]; then
    umount "$top/mnt" || true
    losetup --detach "$device" || true
  fi
  rm -rf "$top"
}
trap cleanup EXIT
if [[ "$place" = ext4 ]]; then
  truncate -s 2G "$top/ext4.img"
  mkfs.ext4 -q -F "$top/ext4.img"
  device=$(losetup --find --show "$top/ext4.img")
  mkdir "$top/mnt"
  mount "$device" "$top/mnt"
  work="$top/mnt"
fi

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; place: $place"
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
sync -f .

# Runs the commands named by the array `names` (their command lines in `commands`) round by
# round, and prints each one's median divided by `$1` with unit `$2`, and against the first.
declare -A times cpu
measure() {
  local per=$1 unit=$2 round i start end
  times=() cpu=()
  for ((round = 0; round < rounds; round++)); do
    for i in "${!names[@]}"; do
      start=$(date +%s%N)
      local used
      used=$( { TIMEFORMAT='%U %S'; time eval "${commands[$i]}" >/dev/null; } 2>&1 )
      end=$(date +%s%N)
      times[${names[$i]}]+="$(( (end - start) / 1000 )) "
      cpu[${names[$i]}]+="$(echo "$used" | awk '{print ($1 + $2) * 1000000}') "
    done
  done
  python3 - "$per" "$unit" "${names[0]}" <<EOF
import statistics, sys
per, unit, first = float(sys.argv[1]), sys.argv[2], sys.argv[3]
times = {$(for n in "${names[@]}"; do printf '"%s": [%s], ' "$n" "$(echo ${times[$n]} | tr ' ' ',')"; done)}
cpu = {$(for n in "${names[@]}"; do printf '"%s": [%s], ' "$n" "$(echo ${cpu[$n]} | tr ' ' ',')"; done)}
median = {name: statistics.median(values) / per for name, values in times.items()}
for name, value in median.items():
    ratio = "" if name == first else f"  {value / median[first]:.2f} times {first}"
    used = statistics.median(cpu[name]) / per
    print(f"{name:9} {value:8.1f} {unit} (CPU {used:.1f} {unit}; median of {len(times[name])} rounds){ratio}")
EOF
}

sync_after=""
[[ "$place" = ext4 ]] && sync_after=" && sync -f ."
names=(cp after)
commands=("cp f*.txt ../copy/$sync_after" "$quorvel f*.txt")
if [[ -n "$before" ]]; then
  names+=(before)
  commands+=("$before f*.txt")
fi
measure "$files" "µs a file"

if [[ "$place" = ext4 ]]; then
  # One file of 256 MiB whose output exists, against cat and a sync of the file system.
  cd "$work"
  python3 - <<'EOF'
import random
rng = random.Random(256)
block = " ".join("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 12)))
                 for _ in range(200000)).encode()[:1 << 20]
with open("large.txt", "wb") as f:
    for _ in range(256):
        f.write(block)
EOF
  "$quorvel" large.txt
  cat large.txt > large.out
  sync -f .
  names=(cat after)
  commands=("cat large.txt > large.out && sync -f large.out" "$quorvel large.txt")
  if [[ -n "$before" ]]; then
    names+=(before)
    commands+=("$before large.txt")
  fi
  measure 1000 "ms"
fi
echo "Load after: $(uptime | sed 's/.*load average/load average/')"

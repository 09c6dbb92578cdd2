#!/usr/bin/env bash
# Start-up and size of the executable as packaged: the stripped size (goal <= 12 MB) and the
# whole-process wall time of `zemko version` and `zemko plan` on the storefront example (goal
# <= 10 ms each), median of 101 runs, beside /bin/true through the same loop (the floor that
# starting any process costs). Also the shared objects the loader maps at start.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${ZEMKO_BENCH_BIN:-build/zemko}
runs=101

stripped=$(mktemp /tmp/zemko-bench-strip-XXXXXX)
trap 'rm -f "$stripped"' EXIT
strip --strip-unneeded -o "$stripped" "$bin"
size=$(stat -c %s "$stripped")
printf 'packaged (stripped) executable: %d.%d MB (goal <= 12 MB); with debug information: %d MB\n' \
  $((size / 1000000)) $((size % 1000000 / 100000)) $(($(stat -c %s "$bin") / 1000000))
printf 'shared objects mapped at start: %d (%s)\n' "$(ldd "$bin" | wc -l)" \
  "$(ldd "$bin" | awk '{print $1}' | sed 's/\.so.*//' | tr '\n' ' ' | sed 's/ $//')"

# Children's user + system CPU time so far, in microseconds: bash's `times`, second line, written
# to a file by this shell itself (in a subshell it would count the subshell's children).
times_file=$(mktemp /tmp/zemko-bench-times-XXXXXX)
trap 'rm -f "$stripped" "$times_file"' EXIT
children_cpu_us() {
  sed -n 2p "$times_file" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%d", t * 1000000 }'
}

# "MEDIAN-WALL MEAN-CPU" in microseconds over $runs runs: wall time read from bash's own clock
# (no process is started to read it); CPU time from the kernel's accounting of the children. On
# a busy machine the wall time grows with the wait for a processor; the CPU time does not.
measure_us() {
  local times=() start end cpu0 cpu1
  "$@" >/dev/null 2>&1 || true
  times >"$times_file"
  cpu0=$(children_cpu_us)
  for _ in $(seq 1 $runs); do
    start=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    times+=($((end - start)))
  done
  times >"$times_file"
  cpu1=$(children_cpu_us)
  echo "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p") $(((cpu1 - cpu0) / runs))"
}
ms() { printf '%d.%02d ms' $(($1 / 1000)) $(($1 % 1000 / 10)); }

report() {
  local label=$1 wall cpu
  shift
  read -r wall cpu < <(measure_us "$@")
  printf '%s: median wall %s, mean CPU %s over %d runs (goal <= 10 ms wall)\n' \
    "$label" "$(ms "$wall")" "$(ms "$cpu")" $runs
}
report "/bin/true (the floor)" /bin/true
report "zemko version" "$bin" version
report "zemko plan (storefront)" "$bin" plan --dir examples/storefront

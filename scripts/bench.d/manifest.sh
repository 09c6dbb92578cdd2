#!/usr/bin/env bash
# `zemko plan` on a generated manifest of 200 services and 200 deployments: whole-process
# median over 31 runs, against the goal of 25 ms.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/zemko
dir=$(mktemp -d /tmp/zemko-bench-plan-XXXXXX)
trap 'rm -rf "$dir"' EXIT
{
  echo "runtime: yaml"
  echo "default: all"
  echo "resources:"
  for i in $(seq 0 199); do
    echo "  svc$i:"
    echo "    type: service"
    if (( i % 4 == 0 )); then
      echo "    build: svc$i"
      mkdir -p "$dir/svc$i" && echo "FROM scratch" >"$dir/svc$i/Dockerfile"
    else
      echo "    image: registry.example.com/team/svc$i:1.$i"
    fi
    echo "    env:"
    echo "      PORT: \"80$((i % 10))\""
    echo "      PEER: http://\${{svc$(( (i + 1) % 200 )).host}}:\${{svc$(( (i + 1) % 200 )).PORT}}"
  done
  echo "  all:"
  echo "    type: deployment"
  echo "    services:"
  for i in $(seq 0 199); do
    echo "      svc$i: { from: svc$i, public_ports: [{ port: 80, type: http }] }"
  done
  for d in $(seq 1 199); do
    echo "  dep$d:"
    echo "    type: deployment"
    echo "    services:"
    for k in 0 1 2; do
      j=$(( (d + k * 67) % 200 ))
      echo "      svc$j: { from: svc$j }"
    done
  done
} >"$dir/zemko.yaml"

# Median wall time in microseconds of 31 runs of the given command.
median_us() {
  local times=() start end
  for _ in $(seq 1 31); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 16p
}

"$bin" plan --dir "$dir" >/dev/null
median=$(median_us "$bin" plan --dir "$dir")
# Process start alone (loading the shared libraries), for reading the figure above on a busy machine.
start=$(median_us "$bin" version)
printf 'zemko plan, 200 services / 200 deployments (%s lines): median %d.%03d ms over 31 runs (goal <= 25 ms); zemko version: %d.%03d ms\n' \
  "$(wc -l <"$dir/zemko.yaml")" $((median / 1000)) $((median % 1000)) $((start / 1000)) $((start % 1000))

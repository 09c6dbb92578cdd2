#!/usr/bin/env bash
# zemko's Docker clients side by side with the reference build client, on each of the two daemons
# (Debian 12's Engine 20.10 with its own client; the newest Engine with the current client and its
# buildx plugin), then on Podman's service without BuildKit (against Debian's client building the
# classic way), then through Engine 20.10's ssh:// and TLS endpoints: a build of a generated context (20,000 files in 2,000 folders, 500 MB; build cache pruned before each run)
# and, on each daemon, a pull of a 200 MB image from a local registry. Prints wall time, the
# client's CPU time (with its children's) and its peak resident memory, and the ratios against the
# goals.
# ZEMKO_BENCH_FILES / ZEMKO_BENCH_MB / ZEMKO_BENCH_PULL_MB scale the data down for a quick run;
# ZEMKO_BENCH_ENDPOINTS picks some of engine-current, engine-20.10, engine-podman, ssh and tls
# (default: all).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/tools/dockerbench/zemko-dockerbench
docker_cli=(/usr/bin/docker)
[ -x "$bin" ] || cmake --build build -j2 --target zemko-dockerbench >/dev/null

# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
work=$(mktemp -d /tmp/zemko-dockerbench-XXXXXX)
images=()
cleanup() {
  rm -rf "$work"
  services_stop
}
trap cleanup EXIT
services_start_or_skip docker
endpoints=" ${ZEMKO_BENCH_ENDPOINTS:-engine-current engine-20.10 engine-podman ssh tls} "
wanted() { [[ "$endpoints" == *" $1 "* ]]; }

files=${ZEMKO_BENCH_FILES:-20000}
megabytes=${ZEMKO_BENCH_MB:-500}
pull_mb=${ZEMKO_BENCH_PULL_MB:-200}

python3 - "$work/ctx" "$files" "$megabytes" <<'PY'
import os, sys
root, files, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
folders = max(1, files // 10)
size = mb * 1024 * 1024 // files
block = os.urandom(1 << 20)
for i in range(files):
    d = os.path.join(root, "d%02d" % (i % 20), "f%04d" % (i % folders))
    os.makedirs(d, exist_ok=True)
    off = (i * 7919) % (len(block) - size) if size < len(block) else 0
    with open(os.path.join(d, "file%05d.bin" % i), "wb") as f:
        f.write(i.to_bytes(8, "little") + block[off:off + size - 8])
with open(os.path.join(root, "Dockerfile"), "w") as f:
    f.write("FROM scratch\nCOPY . /data\n")
PY

# measure NAME CMD...: runs CMD under /usr/bin/time; sets wall, cpu (user+sys seconds), rss (KiB).
measure() {
  local name=$1
  shift
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err"; then
    echo "docker: $name failed:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  read -r wall user sys rss <"$work/time"
  cpu=$(python3 -c "print(round($user + $sys, 2))")
  printf '  %-34s wall %7.2fs  cpu %6.2fs  peak rss %6.1f MB\n' "$name" "$wall" "$cpu" \
    "$(python3 -c "print($rss / 1024)")"
}
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 0.001)))"; }

# bench_build GOAL_CPU: the cold build through the current DOCKER_HOST, reference client first.
bench_build() {
  local goal_cpu=$1 wall cpu rss ref_wall ref_cpu ref_rss
  echo "build: $files files in $((files / 10)) folders, $megabytes MB (FROM scratch, COPY . /data)"
  "${docker_cli[@]}" builder prune -af >/dev/null
  measure "docker build (DOCKER_BUILDKIT=1)" env DOCKER_BUILDKIT=1 "${docker_cli[@]}" build -q "$work/ctx"
  "${docker_cli[@]}" rmi -f "$(tr -d '\n' <"$work/out")" >/dev/null
  ref_wall=$wall ref_cpu=$cpu ref_rss=$rss
  "${docker_cli[@]}" builder prune -af >/dev/null
  measure "zemko build" "$bin" build "$work/ctx"
  "${docker_cli[@]}" rmi -f "$(tr -d '\n' <"$work/out")" >/dev/null
  echo "  wall ratio $(ratio "$wall" "$ref_wall") (goal <= 1.0), cpu ratio $(ratio "$cpu" "$ref_cpu") (goal <= $goal_cpu)," \
    "zemko peak rss $(python3 -c "print('%.1f' % ($rss / 1024))") MB (goal <= 32 MB; docker $(python3 -c "print('%.1f' % ($ref_rss / 1024))") MB)"
  "${docker_cli[@]}" builder prune -af >/dev/null
}

# bench_pull: a pull of a fresh image from the local registry through the current DOCKER_HOST.
bench_pull() {
  local wall cpu rss ref_wall ref
  echo "pull: $pull_mb MB image from the local registry"
  mkdir -p "$work/pull"
  head -c "$((pull_mb * 1024 * 1024))" /dev/urandom >"$work/pull/blob"
  printf 'FROM scratch\nCOPY blob /blob\n' >"$work/pull/Dockerfile"
  ref="$ZEMKO_TEST_REGISTRY/zemko-bench-pull:$(date +%s%N)"
  DOCKER_BUILDKIT=1 "${docker_cli[@]}" build -q -t "$ref" "$work/pull" >/dev/null
  "${docker_cli[@]}" push -q "$ref" >/dev/null
  "${docker_cli[@]}" rmi -f "$ref" >/dev/null
  "${docker_cli[@]}" builder prune -af >/dev/null
  measure "docker pull" "${docker_cli[@]}" pull -q "$ref"
  ref_wall=$wall
  "${docker_cli[@]}" rmi -f "$ref" >/dev/null
  measure "zemko pull" "$bin" pull "$ref"
  "${docker_cli[@]}" rmi -f "$ref" >/dev/null
  echo "  wall ratio $(ratio "$wall" "$ref_wall") (goal <= 1.1)"
}

engine_line() {
  curl -fsS --unix-socket "${1#unix://}" http://localhost/version |
    python3 -c 'import json,sys; v=json.load(sys.stdin); print("Engine", v["Version"], "API", v["ApiVersion"])'
}

export DOCKER_HOST
for engine in engine-current engine-20.10; do
  wanted "$engine" || continue
  DOCKER_HOST=$(services_host "$engine") || { echo "docker: $engine is not running" >&2; exit 1; }
  if [ "$engine" = engine-current ]; then
    docker_cli=(env "DOCKER_CONFIG=$ZEMKO_TEST_DOCKER_CLI_CONFIG" "$ZEMKO_TEST_DOCKER_CLI")
  else
    docker_cli=(/usr/bin/docker)
  fi
  echo "== $engine: $(engine_line "$DOCKER_HOST"), reference client $("${docker_cli[@]}" version -f '{{.Client.Version}}')"
  bench_build 0.3
  bench_pull
done

# bench_classic_build: the cold build on an engine without BuildKit (Podman's service), against
# Debian's client building the classic way (a tar of the context as the request body). A fresh
# file in the context before each run keeps the engine's layer cache out of it.
bench_classic_build() {
  local wall cpu rss ref_wall ref_cpu ref_rss
  echo "build: $files files in $((files / 10)) folders, $megabytes MB (FROM scratch, COPY . /data), classic"
  nonce() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/ctx/nonce"; }
  nonce
  measure "docker build (DOCKER_BUILDKIT=0)" env DOCKER_BUILDKIT=0 /usr/bin/docker build -q "$work/ctx"
  /usr/bin/docker rmi -f "$(tr -d '\n' <"$work/out")" >/dev/null
  ref_wall=$wall ref_cpu=$cpu ref_rss=$rss
  nonce
  measure "zemko build" "$bin" build "$work/ctx"
  /usr/bin/docker rmi -f "$(tr -d '\n' <"$work/out")" >/dev/null
  echo "  wall ratio $(ratio "$wall" "$ref_wall") (goal <= 1.0), cpu ratio $(ratio "$cpu" "$ref_cpu") (goal <= 0.5)," \
    "zemko peak rss $(python3 -c "print('%.1f' % ($rss / 1024))") MB (docker $(python3 -c "print('%.1f' % ($ref_rss / 1024))") MB)"
  rm -f "$work/ctx/nonce"
}

if wanted engine-podman && podman_host=$(services_host engine-podman); then
  echo "== engine-podman: $(engine_line "$podman_host"), reference client $(/usr/bin/docker version -f '{{.Client.Version}}')"
  (
    export DOCKER_HOST=$podman_host
    bench_classic_build
  )
fi

# The same build through Engine 20.10's remote endpoints, with Debian's client through the same
# endpoint; the ssh processes' CPU counts on each side (time counts waited-for children).
docker_cli=(/usr/bin/docker)
if wanted ssh && [ -n "${ZEMKO_TEST_SSH_HOST:-}" ]; then
  echo "== engine-20.10 through $ZEMKO_TEST_SSH_HOST"
  (
    export DOCKER_HOST=$ZEMKO_TEST_SSH_HOST PATH="$ZEMKO_TEST_SSH_DIR/bin:$PATH"
    bench_build 0.5
  )
fi
if wanted tls && [ -n "${ZEMKO_TEST_DOCKER_TLS_HOST:-}" ]; then
  echo "== engine-20.10 through $ZEMKO_TEST_DOCKER_TLS_HOST (TLS, client certificate)"
  (
    export DOCKER_HOST=$ZEMKO_TEST_DOCKER_TLS_HOST DOCKER_CERT_PATH="$ZEMKO_TEST_DOCKER_TLS_DIR/client"
    export DOCKER_TLS_VERIFY=1
    bench_build 0.5
  )
fi

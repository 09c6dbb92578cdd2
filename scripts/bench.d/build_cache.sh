#!/usr/bin/env bash
# The registry build cache for CI: wall time of `zemko deploy` of a service whose Dockerfile has an
# expensive RUN step followed by a COPY of the sources, after one source file changed, on a freshly
# pruned engine whose registry holds the previous image, with and without the cache.
#   with cache:    deploy once (the image and its inline cache go to the registry), change one
#                  file, prune the engine's build cache and the service's images, deploy again.
#   without cache: the same with `build.cache: false`.
# It prunes the build cache of both test engines (`docker builder prune -af`): run it while no
# tests use them. Inline cache made by one engine version is not reused by another (their build
# steps differ), so each engine is measured against its own pushes.
# ZEMKO_BENCH_CACHE_MB sets the data the expensive step hashes (default 300 MB);
# ZEMKO_BENCH_CACHE_RUNS the rounds (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
zemko_bin=$PWD/build/zemko
dev_bin=build/tools/devplatform/zemko-devplatform
[ -x "$zemko_bin" ] || cmake --build build -j2 --target zemko >/dev/null
[ -x "$dev_bin" ] || cmake --build build -j2 --target zemko-devplatform >/dev/null
mb=${ZEMKO_BENCH_CACHE_MB:-300}
runs=${ZEMKO_BENCH_CACHE_RUNS:-2}

# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
work=$(mktemp -d /tmp/zemko-cachebench-XXXXXX)
dev_pid=""
cleanup() {
  [ -n "$dev_pid" ] && { kill "$dev_pid" 2>/dev/null || true; wait "$dev_pid" 2>/dev/null || true; }
  rm -rf "$work"
  services_stop
}
trap cleanup EXIT
services_start_or_skip build_cache
registry=$ZEMKO_TEST_REGISTRY
base=${ZEMKO_TEST_BASE_IMAGE:-}
engines=${ZEMKO_TEST_DOCKER_ENGINES:-}
if [ -z "$base" ] || [ "$(wc -w <<<"$engines")" -lt 2 ]; then
  echo "build_cache: needs two test engines and a base image with a shell; skipped"
  exit 0
fi

"$dev_bin" --data "$work/dev" --port 0 --registry "$registry" --step-ms 50 \
  >"$work/dev.out" 2>"$work/dev.err" &
dev_pid=$!
for _ in $(seq 1 100); do grep -q '^https://' "$work/dev.out" 2>/dev/null && break; sleep 0.1; done
origin=$(head -n 1 "$work/dev.out")
admin() {
  curl -fsS --cacert "$work/dev/cert.pem" -H "Authorization: Bearer $(cat "$work/dev/admin.key")" \
    -H 'Content-Type: application/json' -d "$2" "$origin$1"
}
slug=$(admin /admin/projects '{"name":"cachebench"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["slug"])')
token=$(admin /admin/token '{"email":"dev@zemko.localhost","ttl_seconds":3600}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

proj=$work/proj
mkdir -p "$proj/web/src" "$proj/.zemko" "$work/home" "$work/tmp"
for i in 1 2 3 4; do head -c 200000 /dev/urandom | od -An -tx1 >"$proj/web/src/file$i.txt"; done
printf '{"project_slug":"%s","project_name":"cachebench","gateway_url":"%s/gw/%s","platform_url":"%s"}\n' \
  "$slug" "$origin" "$slug" "$origin" >"$proj/.zemko/deploy.json"

# setup SERVICE SALT CACHE: the manifest of one service and a Dockerfile whose expensive step is
# new to every engine (the salt is part of it).
setup() {
  printf 'FROM %s\nRUN echo %s && head -c %sm /dev/urandom | sha256sum > /work.sum\nCOPY src/ /srv/\n' \
    "$base" "$2" "$mb" >"$proj/web/Dockerfile"
  printf 'default: main\nresources:\n  %s:\n    type: service\n    build:\n      root: web\n      cache: %s\n  main:\n    type: deployment\n    services:\n      %s:\n        from: %s\n' \
    "$1" "$3" "$1" "$1" >"$proj/zemko.yaml"
}
# deploy HOST: one deploy on that engine; prints its wall time in seconds.
deploy() {
  local start end
  start=$(date +%s.%N)
  if ! (cd "$proj" && env HOME="$work/home" TMPDIR="$work/tmp" SSL_CERT_FILE="$work/dev/cert.pem" \
    ZEMKO_PLATFORM_URL="$origin" ZEMKO_REGISTRY_HOST="$registry" ZEMKO_STORE_DIR="$work/store" \
    ZEMKO_ACCESS_TOKEN="$token" ZEMKO_PROGRESS=plain ZEMKO_PROJECT_URL= DOCKER_HOST="$1" \
    "$zemko_bin" deploy >"$work/out" 2>"$work/err"); then
    echo "build_cache: zemko deploy failed:" >&2
    cat "$work/out" "$work/err" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  python3 -c "print('%.2f' % ($end - $start))"
}

read -r -a entries <<<"$engines"
# prune HOST SERVICE: forget everything the engine built, and the service's images.
prune() {
  DOCKER_HOST=$1 docker builder prune -af >/dev/null
  DOCKER_HOST=$1 docker images -q --filter 'reference=zemko-build:*' | xargs -r env DOCKER_HOST="$1" docker rmi -f >/dev/null 2>&1 || true
  DOCKER_HOST=$1 docker rmi -f "$registry/$2:latest" >/dev/null 2>&1 || true
}
# measure HOST CACHE: the deploy after one changed file on a pruned engine; prints seconds.
measure() {
  local svc
  svc=s$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
  setup "$svc" "$svc" "$2"
  deploy "$1" >/dev/null
  head -c 200000 /dev/urandom | od -An -tx1 >"$proj/web/src/file1.txt"
  prune "$1" "$svc"
  deploy "$1"
}

echo "build_cache: RUN step hashing $mb MB, then COPY of the sources; one file changed; $runs round(s)"
printf '%-16s %12s %12s %8s\n' engine "no cache" "cache" ratio
for entry in "${entries[@]}"; do
  name=${entry%%=*}
  host=${entry#*=}
  cold_sum=0
  warm_sum=0
  for _ in $(seq 1 "$runs"); do
    cold=$(measure "$host" false)
    warm=$(measure "$host" true)
    cold_sum=$(python3 -c "print($cold_sum + $cold)")
    warm_sum=$(python3 -c "print($warm_sum + $warm)")
  done
  python3 -c "c=$cold_sum/$runs; w=$warm_sum/$runs; print('%-16s %11.2fs %11.2fs %7.2fx' % ('$name', c, w, w / c))"
done
echo "(goal: cache at most 0.3x no cache)"

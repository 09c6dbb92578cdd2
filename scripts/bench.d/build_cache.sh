#!/usr/bin/env bash
# The registry build cache for CI: wall time of `zemko deploy` of a service whose Dockerfile has an
# expensive RUN step followed by a COPY of the sources, after one source file changed, on a freshly
# pruned engine whose registry holds the previous image, with and without the cache.
#   with cache:    deploy once (the image and its inline cache go to the registry), change one
#                  file, prune the engine's build cache and the service's images, deploy again.
#   without cache: the same with `build.cache: false`.
# Each is measured twice: the whole deploy, which follows the rollout and so always waits for at
# least one 2-second read of the platform, and `deploy --detach`, which ends once the platform
# accepted the request, so it shows what the cache changes (build, push, register) alone.
# It starts engines of its own (scripts/lib/services.sh) and prunes their build cache; engines
# without BuildKit have no registry cache and are skipped. Inline cache made by one engine version
# is not reused by another (their build steps differ), so each engine is measured against its own
# pushes.
# ZEMKO_BENCH_CACHE_MB sets the data the expensive step hashes (default 500 MB, about 5 seconds);
# ZEMKO_BENCH_CACHE_RUNS the rounds (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
zemko_bin=$PWD/build/zemko
dev_bin=build/tools/devplatform/zemko-devplatform
[ -x "$zemko_bin" ] || cmake --build build -j2 --target zemko >/dev/null
[ -x "$dev_bin" ] || cmake --build build -j2 --target zemko-devplatform >/dev/null
mb=${ZEMKO_BENCH_CACHE_MB:-500}
runs=${ZEMKO_BENCH_CACHE_RUNS:-2}

# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
# shellcheck source=scripts/lib/devplatform.sh
source scripts/lib/devplatform.sh
work=$(mktemp -d /tmp/zemko-cachebench-XXXXXX)
cleanup() {
  devplatform_stop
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

devplatform_start "$work/dev" "$registry" "$work/dev.err" --step-ms 50
origin=$devplatform_origin
slug=$(devplatform_project cachebench)
token=$(devplatform_token)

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
# deploy HOST [FLAGS...]: one deploy on that engine; prints its wall time in seconds.
deploy() {
  local host=$1 start end
  shift
  start=$(date +%s.%N)
  if ! (cd "$proj" && env HOME="$work/home" TMPDIR="$work/tmp" SSL_CERT_FILE="$work/dev/cert.pem" \
    ZEMKO_PLATFORM_URL="$origin" ZEMKO_REGISTRY_HOST="$registry" ZEMKO_STORE_DIR="$work/store" \
    ZEMKO_ACCESS_TOKEN="$token" ZEMKO_PROGRESS=plain ZEMKO_PROJECT_URL= DOCKER_HOST="$host" \
    "$zemko_bin" deploy "$@" >"$work/out" 2>"$work/err"); then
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
# measure HOST CACHE [FLAGS...]: the deploy after one changed file on a pruned engine; prints
# seconds. The first deploy only has to leave the image in the registry, so it does not follow.
measure() {
  local host=$1 cache=$2 svc
  shift 2
  svc=s$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
  setup "$svc" "$svc" "$cache"
  deploy "$host" --detach >/dev/null
  head -c 200000 /dev/urandom | od -An -tx1 >"$proj/web/src/file1.txt"
  prune "$host" "$svc"
  deploy "$host" "$@"
}
# buildkit HOST: whether the engine builds with BuildKit (Podman's service does not, so it has no
# registry cache to measure).
buildkit() {
  ! DOCKER_HOST=$1 docker version --format '{{range .Server.Components}}{{.Name}};{{end}}' 2>/dev/null |
    grep -q Podman
}

echo "build_cache: RUN step hashing $mb MB, then COPY of the sources; one file changed; $runs round(s)"
echo "  deploy:           until the rollout settled (the platform is read every 2 seconds)"
echo "  deploy --detach:  until the platform accepted the request (build, push and register)"
printf '%-16s %-17s %10s %10s %7s\n' engine command "no cache" cache ratio
for entry in "${entries[@]}"; do
  name=${entry%%=*}
  host=${entry#*=}
  if ! buildkit "$host"; then
    printf '%-16s builds without BuildKit, so it has no registry cache; skipped\n' "$name"
    continue
  fi
  for flags in "" "--detach"; do
    cold_sum=0
    warm_sum=0
    for _ in $(seq 1 "$runs"); do
      # shellcheck disable=SC2086
      cold=$(measure "$host" false $flags)
      # shellcheck disable=SC2086
      warm=$(measure "$host" true $flags)
      cold_sum=$(python3 -c "print($cold_sum + $cold)")
      warm_sum=$(python3 -c "print($warm_sum + $warm)")
    done
    python3 -c "c=$cold_sum/$runs; w=$warm_sum/$runs; print('%-16s %-17s %9.2fs %9.2fs %6.2fx' % ('$name', 'deploy $flags', c, w, w / c))"
  done
done
echo "(goal: cache at most 0.3x no cache)"

#!/usr/bin/env bash
# The overhead of `zemko deploy` for a project whose image is already built and pushed: the time
# from its start until the platform has accepted the deploy request, beside `docker tag` plus
# `docker push` of the same image to the same registry in the same run. Runs against the local
# Docker daemon, the local registry and zemko-devplatform, and prints where zemko's time goes per
# phase (from the progress stream, each line stamped as it arrives). Then a five-service deployment
# beside a one-service one, each deploy until every rollout has settled, on the same platform with
# a fixed rollout time; their images are prebuilt (five distinct images in the local registry,
# which the deploys pull), so the figures show the release: the services are pushed, registered
# and followed together, and five should cost little more than one.
# ZEMKO_BENCH_DEPLOY_MB sets the size of the service's content (default 50 MB);
# ZEMKO_BENCH_DEPLOY_RUNS the number of measured runs of each (default 5);
# ZEMKO_BENCH_MULTI_MB the content of each of the five services (default 10 MB).
set -euo pipefail
cd "$(dirname "$0")/../.."
zemko_bin=$PWD/build/zemko
dev_bin=build/tools/devplatform/zemko-devplatform
docker_cli=/usr/bin/docker
[ -x "$zemko_bin" ] || cmake --build build -j2 --target zemko >/dev/null
[ -x "$dev_bin" ] || cmake --build build -j2 --target zemko-devplatform >/dev/null
mb=${ZEMKO_BENCH_DEPLOY_MB:-50}
runs=${ZEMKO_BENCH_DEPLOY_RUNS:-5}
multi_mb=${ZEMKO_BENCH_MULTI_MB:-10}

# shellcheck source=scripts/lib/services.sh
source scripts/lib/services.sh
# shellcheck source=scripts/lib/devplatform.sh
source scripts/lib/devplatform.sh
work=$(mktemp -d /tmp/zemko-deploybench-XXXXXX)
stamp_pid=""
images=()
cleanup() {
  devplatform_stop
  [ -n "$stamp_pid" ] && { wait "$stamp_pid" 2>/dev/null || true; }
  for i in "${images[@]}"; do "$docker_cli" rmi -f "$i" >/dev/null 2>&1 || true; done
  rm -rf "$work"
  services_stop
}
trap cleanup EXIT
services_start_or_skip deploy
registry=$ZEMKO_TEST_REGISTRY

# Prefixes each line of standard input with the wall-clock time it arrived at.
cat >"$work/stamp.py" <<'PY'
import sys, time
# readline, not iteration: iteration reads ahead and would stamp lines late.
for line in iter(sys.stdin.buffer.readline, b""):
    sys.stdout.write("%.6f %s" % (time.time(), line.decode("utf-8", "replace")))
    sys.stdout.flush()
PY
# run.py LABEL OUT ERR CMD...: runs CMD, its standard error stamped line by line as it arrives,
# and appends "LABEL start end" to the times file. Timing starts here, not in a shell, so that no
# interpreter start-up is counted.
cat >"$work/run.py" <<'PY'
import subprocess, sys, time
label, out, err, cmd = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
with open(out, "wb") as o, open(err, "w") as e:
    start = time.time()
    p = subprocess.Popen(cmd, stdout=o, stderr=subprocess.PIPE)
    for line in iter(p.stderr.readline, b""):
        e.write("%.6f %s" % (time.time(), line.decode("utf-8", "replace")))
    status = p.wait()
    end = time.time()
with open(sys.argv[0].rsplit("/", 1)[0] + "/times", "a") as t:
    t.write("%s %.6f %.6f\n" % (label, start, end))
sys.exit(status)
PY

# The local platform, its request log stamped line by line.
mkfifo "$work/dev.fifo"
python3 -u "$work/stamp.py" <"$work/dev.fifo" >"$work/dev.log" &
stamp_pid=$!
devplatform_start "$work/dev" "$registry" "$work/dev.fifo" --step-ms 200
origin=$devplatform_origin
slug=$(devplatform_project bench)
token=$(devplatform_token)

# A project with one built service whose content is a few large files.
proj=$work/proj
mkdir -p "$proj/web" "$proj/.zemko" "$work/home" "$work/tmp"
for i in 1 2 3 4 5; do head -c "$((mb * 1024 * 1024 / 5))" /dev/urandom >"$proj/web/part$i.bin"; done
printf 'FROM scratch\nCOPY . /srv/\n' >"$proj/web/Dockerfile"
printf 'default: main\nresources:\n  web:\n    type: service\n    build: web\n  main:\n    type: deployment\n    services:\n      web:\n        from: web\n        public_ports:\n          - port: 8080\n            type: http\n' \
  >"$proj/zemko.yaml"
printf '{"project_slug":"%s","project_name":"bench","gateway_url":"%s/gw/%s","platform_url":"%s"}\n' \
  "$slug" "$origin" "$slug" "$origin" >"$proj/.zemko/deploy.json"

zemko_env=(env HOME="$work/home" TMPDIR="$work/tmp" SSL_CERT_FILE="$work/dev/cert.pem"
  ZEMKO_PLATFORM_URL="$origin" ZEMKO_REGISTRY_HOST="$registry" ZEMKO_STORE_DIR="$work/store"
  ZEMKO_ACCESS_TOKEN="$token" ZEMKO_PROGRESS=1 ZEMKO_PROJECT_URL=)
zemko_deploy() { (cd "$proj" && "${zemko_env[@]}" "$zemko_bin" deploy); }

# First deploy: builds the image and pushes it, so that the measured runs find both done.
if ! zemko_deploy >"$work/first.out" 2>"$work/first.err"; then
  echo "deploy: the first deploy failed:" >&2
  cat "$work/first.out" "$work/first.err" >&2
  exit 1
fi
image=$("$docker_cli" images -q --filter 'reference=zemko-build:*' | head -n 1)
images+=("$registry/web:docker-bench")

echo "deploy: one built service, $mb MB in 5 files, image already built and pushed; $runs runs each"
for run in $(seq 1 "$runs"); do
  # docker tag + docker push of the same image to the same registry (its layers already there).
  python3 "$work/run.py" docker "$work/docker.$run.out" "$work/docker.$run.err" \
    sh -c '"$0" tag "$1" "$2" && "$0" push -q "$2"' "$docker_cli" "$image" "$registry/web:docker-bench"
  if ! (cd "$proj" && python3 "$work/run.py" "zemko-$run" "$work/zemko.$run.out" \
    "$work/zemko.$run.err" "${zemko_env[@]}" "$zemko_bin" deploy); then
    echo "deploy: zemko deploy failed:" >&2
    cat "$work/zemko.$run.out" "$work/zemko.$run.err" >&2
    exit 1
  fi
done
sleep 0.5 # the stamped request log catches up

python3 - "$work" "$slug" <<'PY'
import re, statistics, sys
work, slug = sys.argv[1], sys.argv[2]
requests = []
for line in open(f"{work}/dev.log"):
    t, text = line.split(" ", 1)
    if re.fullmatch(rf"POST /gw/{re.escape(slug)}/deploy 202\n?", text):
        requests.append(float(t))
docker, zemko, totals = [], [], []
phases = {}
# The display starts after the link phase, so plan and link reach the stream together with it.
order = ["start, plan and link", "build", "push web", "deploy web (until accepted)"]
for line in open(f"{work}/times"):
    f = line.split()
    start, end = float(f[1]), float(f[2])
    if f[0] == "docker":
        docker.append(end - start)
        continue
    run = f[0].split("-")[1]
    accepted = min(t for t in requests if t > start)
    zemko.append(accepted - start)
    totals.append(end - start)
    stream = []
    for l in open(f"{work}/zemko.{run}.err"):
        t, text = l.split(" ", 1)
        stream.append((float(t), text.strip()))
    def first(pred):
        return next(t for t, text in stream if pred(text))
    begin = {p: first(lambda s, p=p: s == p) for p in ["build", "push web", "deploy web"]}
    # "✓ build  1 image(s)", not the board's "✓ build ./web".
    done = {p: first(lambda s, p=p: s == "✓ " + p or s.startswith("✓ " + p + "  "))
            for p in ["build", "push web"]}
    spans = {
        "start, plan and link": begin["build"] - start,
        "build": done["build"] - begin["build"],
        "push web": done["push web"] - begin["push web"],
        "deploy web (until accepted)": accepted - begin["deploy web"],
    }
    for k, v in spans.items():
        phases.setdefault(k, []).append(v)
med = statistics.median
d, z = med(docker), med(zemko)
print(f"  docker tag + docker push            median {d:6.3f}s  (runs: {' '.join('%.3f' % x for x in docker)})")
print(f"  zemko deploy until accepted         median {z:6.3f}s  (runs: {' '.join('%.3f' % x for x in zemko)})")
print(f"  ratio {z / d:.2f} (goal <= 1.2); whole zemko deploy until settled: median {med(totals):.3f}s")
print("  where zemko's time goes until accepted (median of the runs):")
for k in order:
    print(f"    {k:30s} {med(phases[k]):6.3f}s")
PY
echo "  final tree of the last run:"
sed 's/^/    /' "$work/zemko.$runs.out"

# One service beside five. Every rollout takes four steps of 200 ms and is read every 2 seconds.
multi=$work/multi
mkdir -p "$multi/proj/.zemko" "$multi/t"
cp "$work/run.py" "$multi/t/run.py" # its times land in $multi/t/times
multi_slug=$(devplatform_project bench-multi)
for i in 1 2 3 4 5; do
  mkdir -p "$multi/img$i"
  head -c "$((multi_mb * 1024 * 1024))" /dev/urandom >"$multi/img$i/data.bin"
  tar -C "$multi/img$i" -cf - data.bin | "$docker_cli" import - "$registry/bench/svc$i:1" >/dev/null
  "$docker_cli" push -q "$registry/bench/svc$i:1" >/dev/null
  images+=("$registry/bench/svc$i:1")
done
{
  printf 'default: five\nresources:\n'
  for i in 1 2 3 4 5; do
    printf '  svc%d:\n    type: service\n    image: %s/bench/svc%d:1\n' "$i" "$registry" "$i"
  done
  printf '  one:\n    type: deployment\n    services:\n      svc1:\n        from: svc1\n'
  printf '  five:\n    type: deployment\n    services:\n'
  for i in 1 2 3 4 5; do printf '      svc%d:\n        from: svc%d\n' "$i" "$i"; done
} >"$multi/proj/zemko.yaml"
printf '{"project_slug":"%s","project_name":"bench-multi","gateway_url":"%s/gw/%s","platform_url":"%s"}\n' \
  "$multi_slug" "$origin" "$multi_slug" "$origin" >"$multi/proj/.zemko/deploy.json"
# First deploy: pulls the five images and pushes them to the project's repositories.
if ! (cd "$multi/proj" && "${zemko_env[@]}" "$zemko_bin" deploy five) >"$multi/first.out" 2>"$multi/first.err"; then
  echo "deploy: the first five-service deploy failed:" >&2
  cat "$multi/first.out" "$multi/first.err" >&2
  exit 1
fi
echo "deploy: one service beside five (five distinct prebuilt images, $multi_mb MB each, already pulled and pushed)," \
  "until every rollout settled; rollout 4 x 200 ms, read every 2 s; $runs runs each"
for run in $(seq 1 "$runs"); do
  for which in one five; do
    if ! (cd "$multi/proj" && python3 "$multi/t/run.py" "$which" "$multi/$which.$run.out" \
      "$multi/$which.$run.err" "${zemko_env[@]}" "$zemko_bin" deploy "$which"); then
      echo "deploy: zemko deploy $which failed:" >&2
      cat "$multi/$which.$run.out" "$multi/$which.$run.err" >&2
      exit 1
    fi
  done
done
python3 - "$multi/t/times" <<'PY'
import statistics, sys
walls = {"one": [], "five": []}
for line in open(sys.argv[1]):
    label, start, end = line.split()
    walls[label].append(float(end) - float(start))
one, five = statistics.median(walls["one"]), statistics.median(walls["five"])
for label, med in (("one service", one), ("five services", five)):
    runs = walls["one" if label == "one service" else "five"]
    print(f"  zemko deploy, {label:14s}     median {med:6.3f}s  (runs: {' '.join('%.3f' % x for x in runs)})")
print(f"  ratio five / one {five / one:.2f} (goal <= 1.3)")
PY
echo "  final tree of the last five-service run:"
sed 's/^/    /' "$multi/five.$runs.out"

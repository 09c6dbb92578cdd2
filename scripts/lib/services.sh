# Starts (and later stops) the Docker daemon and the image registry that the tests and the demo
# need. A daemon that already answers at DOCKER_HOST (or the default socket) is reused.
# Exports DOCKER_HOST and ZEMKO_TEST_REGISTRY (host:port of a plain-HTTP registry on loopback).

_services_dir=""
_dockerd_pid=""
_registry_pid=""

_docker_answers() {
  curl -fsS --max-time 3 ${1:+--unix-socket "$1"} http://localhost/_ping >/dev/null 2>&1
}

services_start() {
  _services_dir=$(mktemp -d /tmp/zemko-services-XXXXXX)
  local sock=""
  if [ -n "${DOCKER_HOST:-}" ]; then
    case "$DOCKER_HOST" in unix://*) sock=${DOCKER_HOST#unix://} ;; esac
  elif [ -S /var/run/docker.sock ]; then
    sock=/var/run/docker.sock
  fi
  if [ -n "$sock" ] && _docker_answers "$sock"; then
    export DOCKER_HOST="unix://$sock"
  elif command -v dockerd >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    sock="$_services_dir/docker.sock"
    mkdir -p "$_services_dir/docker-data" "$_services_dir/exec"
    dockerd --data-root "$_services_dir/docker-data" --exec-root "$_services_dir/exec" \
      --host "unix://$sock" --pidfile "$_services_dir/dockerd.pid" \
      --storage-driver vfs --iptables=false --ip6tables=false --bridge=none \
      --insecure-registry 127.0.0.0/8 >"$_services_dir/dockerd.log" 2>&1 &
    _dockerd_pid=$!
    for _ in $(seq 1 120); do
      _docker_answers "$sock" && break
      sleep 0.5
    done
    if _docker_answers "$sock"; then
      export DOCKER_HOST="unix://$sock"
    else
      echo "services: dockerd did not start; docker tests will be skipped" >&2
      tail -n 20 "$_services_dir/dockerd.log" >&2 || true
    fi
  fi

  if command -v docker-registry >/dev/null 2>&1; then
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir -p "$_services_dir/registry"
    cat >"$_services_dir/registry.yml" <<YML
version: 0.1
storage:
  filesystem:
    rootdirectory: $_services_dir/registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
log:
  level: error
YML
    docker-registry serve "$_services_dir/registry.yml" >"$_services_dir/registry.log" 2>&1 &
    _registry_pid=$!
    for _ in $(seq 1 60); do
      curl -fsS --max-time 2 "http://127.0.0.1:$port/v2/" >/dev/null 2>&1 && break
      sleep 0.25
    done
    export ZEMKO_TEST_REGISTRY="127.0.0.1:$port"
  fi
}

# For benchmarks: starts the services, or ends the script quietly (status 0) when this machine
# has no Docker daemon or registry to start; $1 names the benchmark in the message.
services_start_or_skip() {
  services_start
  if [ -z "${DOCKER_HOST:-}" ] || [ -z "${ZEMKO_TEST_REGISTRY:-}" ]; then
    echo "$1: no Docker daemon or registry; skipped"
    exit 0
  fi
}

# Runs from an EXIT trap under `set -e`: a killed child's status (143 from `wait`) must not become
# the script's exit status, so every step here tolerates failure.
services_stop() {
  if [ -n "$_registry_pid" ]; then
    kill "$_registry_pid" 2>/dev/null || true
    wait "$_registry_pid" 2>/dev/null || true
  fi
  if [ -n "$_dockerd_pid" ]; then
    kill "$_dockerd_pid" 2>/dev/null || true
    for _ in $(seq 1 40); do kill -0 "$_dockerd_pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$_dockerd_pid" 2>/dev/null || true
    wait "$_dockerd_pid" 2>/dev/null || true
  fi
  if [ -n "$_services_dir" ]; then
    # vfs layers may hold read-only folders; make them removable first.
    chmod -R u+w "$_services_dir" 2>/dev/null || true
    rm -rf "$_services_dir" 2>/dev/null || true
  fi
  return 0
}

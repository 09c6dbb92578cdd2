# Starts (and later stops) the two Docker daemons and the image registry that the tests, the demo
# and the benchmarks need:
#   - Debian 12's Engine 20.10 (API 1.41, the oldest we support), from the system's docker.io;
#   - the newest Engine of Debian's archive (suite sid), downloaded with apt-get from the mirror
#     that the machine's own apt sources name, verified with the stock Debian keyring, unpacked
#     into a private folder and never installed over the system. It runs the way Engine 29 runs
#     by default: minimum API version 1.44 and the containerd image store;
#   - Debian 12's Podman 4.3 as a Docker-compatible service (engine-podman), with the vfs storage
#     driver, folders of its own and the test registry marked insecure in a private
#     registries.conf. It has no BuildKit: builds through it take the classic way.
# Exports:
#   ZEMKO_TEST_REGISTRY         host:port of a plain-HTTP registry on loopback
#   ZEMKO_TEST_DOCKER_ENGINES   "name=unix:///socket ..." for every daemon that runs
#   ZEMKO_TEST_DOCKER_CLI       the current Docker CLI (with the buildx plugin through
#   ZEMKO_TEST_DOCKER_CLI_CONFIG  that DOCKER_CONFIG folder), the current build client
#   DOCKER_HOST                 the first daemon (`services_host NAME` prints another's)
#   ZEMKO_TEST_DOCKER_TLS_HOST  tcp:// address where Engine 20.10 also listens with --tlsverify;
#   ZEMKO_TEST_DOCKER_TLS_DIR   its certificates: client/ (ca, cert, key as DOCKER_CERT_PATH
#                               wants them), wrong-ca/ (the same client, another CA) and ca-only/
#   ZEMKO_TEST_SSH_HOST         ssh://root@127.0.0.1:port of an sshd whose sessions reach Engine
#   ZEMKO_TEST_SSH_DIR          20.10; that folder's bin/ holds an `ssh` that uses its own key,
#                               known hosts and configuration (put it first on PATH)
#   ZEMKO_TEST_BASE_IMAGE       a small image with a shell (Debian's busybox-static), present in
#                               every daemon, for Dockerfiles with RUN steps; no test needs the
#                               network for it
# Each daemon has a bridge of its own, so that RUN steps start: Engine 20.10 keeps docker0, the
# current Engine gets one made here. iptables stays off: containers reach nothing outside.
# With CI set, a daemon or the registry that cannot be started ends the script with its log.

_services_dir=""
_services_pids=()
_services_bridges=()
ZEMKO_TEST_DOCKER_ENGINES=""
export ZEMKO_TEST_DOCKER_ENGINES

# Downloaded packages are kept between runs on this machine; every run asks the archive again.
_services_cache="${ZEMKO_TEST_CACHE:-/var/cache/zemko-test}"
_current_packages=(docker.io containerd docker-cli docker-buildx)

_services_fail() {
  echo "services: $*" >&2
  if [ -n "${CI:-}" ]; then
    exit 1
  fi
}

_docker_answers() {
  curl -fsS --max-time 3 --unix-socket "$1" http://localhost/_ping >/dev/null 2>&1
}

# The Debian mirror that the machine's own apt sources name (deb822 or one-line form).
_debian_mirror() {
  local f line
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    while IFS= read -r line; do
      case "$line" in
        URIs:*/debian | URIs:*/debian/)
          line=${line#URIs:}
          echo "${line// /}"
          return 0
          ;;
        deb\ *)
          for word in $line; do
            case "$word" in http*://*/debian | http*://*/debian/) echo "$word"; return 0 ;; esac
          done
          ;;
      esac
    done <"$f"
  done
  echo "http://deb.debian.org/debian"
}

# Downloads the current Engine's packages of `suite` and unpacks them; prints the folder.
_current_docker_fetch() {
  local suite=$1 apt="$_services_cache/apt-$1" root="$_services_cache/engine-$1"
  mkdir -p "$apt/etc/sources.list.d" "$apt/etc/preferences.d" "$apt/etc/apt.conf.d" \
    "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
  printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$(_debian_mirror)" "$suite" >"$apt/etc/sources.list"
  touch "$apt/state/status"
  local opts=(-o "Dir::Etc=$apt/etc" -o "Dir::State=$apt/state" -o "Dir::State::status=$apt/state/status"
    -o "Dir::Cache=$apt/cache" -o APT::Architecture=amd64 -o APT::Sandbox::User=root -qq)
  apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 || {
    cat "$apt/update.log" >&2
    return 1
  }
  local names=() p v
  for p in "${_current_packages[@]}"; do
    v=$(apt-cache "${opts[@]}" show --no-all-versions "$p" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
    [ -n "$v" ] || { echo "services: $p is not in $suite" >&2; return 1; }
    names+=("${p}_${v}")
  done
  local stamp="${names[*]}"
  if [ ! -f "$root/.stamp" ] || [ "$(cat "$root/.stamp")" != "$stamp" ]; then
    rm -rf "$apt/debs" "$root"
    mkdir -p "$apt/debs" "$root"
    (cd "$apt/debs" && apt-get "${opts[@]}" download "${_current_packages[@]}") >"$apt/download.log" 2>&1 || {
      cat "$apt/download.log" >&2
      return 1
    }
    for p in "$apt"/debs/*.deb; do dpkg-deb -x "$p" "$root"; done
    # The daemon, containerd and the CLI run from here; runc and docker-init stay the system's
    # (the current runc needs a newer C library than Debian 12 has).
    mkdir -p "$root/bin" "$root/config/cli-plugins"
    for p in usr/sbin/dockerd usr/sbin/docker-proxy usr/bin/containerd usr/bin/containerd-shim-runc-v2 \
      usr/bin/ctr usr/bin/docker; do
      ln -sf "$root/$p" "$root/bin/$(basename "$p")"
    done
    ln -sf "$root/usr/libexec/docker/cli-plugins/docker-buildx" "$root/config/cli-plugins/docker-buildx"
    echo "$stamp" >"$root/.stamp"
  fi
  echo "$root"
}

# Starts one dockerd; $1 names it, $2 is the dockerd to run, $3 a PATH prefix, the rest are its
# extra flags. Adds it to ZEMKO_TEST_DOCKER_ENGINES when it answers.
_dockerd_start() {
  local name=$1 bin=$2 path_prefix=$3
  shift 3
  local dir="$_services_dir/$name"
  mkdir -p "$dir/data" "$dir/exec"
  local sock="$dir/docker.sock"
  PATH="$path_prefix${path_prefix:+:}$PATH" "$bin" --data-root "$dir/data" --exec-root "$dir/exec" \
    --host "unix://$sock" --pidfile "$dir/dockerd.pid" \
    --iptables=false --ip6tables=false \
    --insecure-registry 127.0.0.0/8 "$@" >"$dir/dockerd.log" 2>&1 &
  local pid=$!
  _services_pids+=("$pid")
  for _ in $(seq 1 120); do
    _docker_answers "$sock" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if ! _docker_answers "$sock"; then
    echo "services: dockerd $name did not start; its log:" >&2
    tail -n 30 "$dir/dockerd.log" >&2 || true
    return 1
  fi
  local version
  version=$(curl -fsS --unix-socket "$sock" http://localhost/version | python3 -c \
    'import json,sys; v=json.load(sys.stdin); print(v["Version"], "API", v["ApiVersion"], "min", v["MinAPIVersion"])')
  echo "services: $name is Engine $version at unix://$sock" >&2
  ZEMKO_TEST_DOCKER_ENGINES="${ZEMKO_TEST_DOCKER_ENGINES}${ZEMKO_TEST_DOCKER_ENGINES:+ }$name=unix://$sock"
}

_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl.
_tls_material() {
  local d="$_services_dir/tls"
  mkdir -p "$d/client" "$d/wrong-ca" "$d/ca-only"
  (
    cd "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2 \
      -subj /CN=zemko-test-ca
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca-key.pem -out other-ca.pem -days 2 \
      -subj /CN=zemko-test-other-ca
    openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out server.csr -subj /CN=127.0.0.1
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
      -extfile server.ext -out server-cert.pem
    openssl req -newkey rsa:2048 -nodes -keyout client/key.pem -out client.csr -subj /CN=client
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
      -extfile client.ext -out client/cert.pem
    cp ca.pem client/ca.pem
    cp client/cert.pem client/key.pem wrong-ca/
    cp other-ca.pem wrong-ca/ca.pem
    cp ca.pem ca-only/ca.pem
  ) >"$d/openssl.log" 2>&1 || {
    cat "$d/openssl.log" >&2
    return 1
  }
  echo "$d"
}

# An sshd on a loopback port whose sessions reach the daemon at $1 (a unix:// URL), with a key
# pair, known hosts and client configuration of its own.
_sshd_start() {
  local target=$1 d="$_services_dir/ssh" port
  [ -x /usr/sbin/sshd ] || { _services_fail "sshd (openssh-server) is not installed"; return 0; }
  mkdir -p "$d/bin" /run/sshd
  port=$(_free_port)
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" -C zemko-test-host
  ssh-keygen -q -t ed25519 -N '' -f "$d/id" -C zemko-test-client
  cp "$d/id.pub" "$d/authorized_keys"
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$d/host_key.pub")" >"$d/known_hosts"
  cat >"$d/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
SetEnv DOCKER_HOST=$target
CONF
  cat >"$d/ssh_config" <<CONF
Host *
  IdentityFile $d/id
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking yes
  UserKnownHostsFile $d/known_hosts
CONF
  printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$d/ssh_config" >"$d/bin/ssh"
  chmod +x "$d/bin/ssh"
  /usr/sbin/sshd -D -e -f "$d/sshd_config" >"$d/sshd.log" 2>&1 &
  _services_pids+=("$!")
  for _ in $(seq 1 50); do
    "$d/bin/ssh" -p "$port" root@127.0.0.1 true >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! "$d/bin/ssh" -p "$port" root@127.0.0.1 docker version -f '{{.Server.Version}}' >"$d/check.log" 2>&1; then
    cat "$d/sshd.log" "$d/check.log" >&2
    _services_fail "sshd did not start or its sessions do not reach the daemon"
    return 0
  fi
  echo "services: sshd at ssh://root@127.0.0.1:$port reaches Engine $(cat "$d/check.log")" >&2
  export ZEMKO_TEST_SSH_HOST="ssh://root@127.0.0.1:$port"
  export ZEMKO_TEST_SSH_DIR="$d"
}

# Makes a bridge for a daemon of its own, with an address from a range no other bridge on this
# machine uses; sets _bridge_name. Removed again by services_stop.
_bridge_make() {
  local n name
  for n in $(seq 1 20); do
    name="zemko-br$n"
    ip link show "$name" >/dev/null 2>&1 && continue
    ip addr show | grep -q "inet 172.30.$n.1/" && continue
    ip link add "$name" type bridge || return 1
    _services_bridges+=("$name")
    ip addr add "172.30.$n.1/24" dev "$name" && ip link set "$name" up || return 1
    _bridge_name=$name
    return 0
  done
  echo "services: no free bridge name" >&2
  return 1
}

# Imports a root file system holding Debian's static busybox (a shell and the usual tools) into
# every daemon that runs, as $ZEMKO_TEST_BASE_IMAGE.
_base_image_import() {
  local busybox=/bin/busybox rootfs="$_services_dir/base-rootfs" e tool
  [ -x "$busybox" ] || { _services_fail "busybox-static is not installed"; return 0; }
  mkdir -p "$rootfs/bin" "$rootfs/tmp" "$rootfs/etc" "$rootfs/proc" "$rootfs/sys" "$rootfs/dev"
  cp "$busybox" "$rootfs/bin/busybox"
  for tool in $("$busybox" --list); do
    [ -e "$rootfs/bin/$tool" ] || ln -s busybox "$rootfs/bin/$tool"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$rootfs/etc/passwd"
  tar -C "$rootfs" -cf "$_services_dir/base.tar" .
  export ZEMKO_TEST_BASE_IMAGE="zemko-test/busybox:1"
  for e in $ZEMKO_TEST_DOCKER_ENGINES; do
    curl -fsS --unix-socket "${e#*=unix://}" -X POST -H 'Content-Type: application/x-tar' \
      --data-binary "@$_services_dir/base.tar" \
      "http://localhost/images/create?fromSrc=-&repo=zemko-test/busybox:1" >/dev/null ||
      _services_fail "the base image could not be imported into ${e%%=*}"
  done
}

# Starts Podman's Docker-compatible service on a socket of its own and adds it to
# ZEMKO_TEST_DOCKER_ENGINES as engine-podman. Needs the registry's address, so it starts last.
_podman_start() {
  command -v podman >/dev/null 2>&1 || {
    _services_fail "podman is not installed"
    return 0
  }
  local dir="$_services_dir/engine-podman"
  mkdir -p "$dir/root" "$dir/run" "$dir/tmp"
  local sock="$dir/podman.sock"
  {
    echo 'unqualified-search-registries = []'
    if [ -n "${ZEMKO_TEST_REGISTRY:-}" ]; then
      printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$ZEMKO_TEST_REGISTRY"
    fi
  } >"$dir/registries.conf"
  printf '[engine]\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n' >"$dir/containers.conf"
  CONTAINERS_REGISTRIES_CONF="$dir/registries.conf" CONTAINERS_CONF="$dir/containers.conf" \
    TMPDIR="$dir/tmp" podman --root "$dir/root" --runroot "$dir/run" --storage-driver vfs \
    system service --time=0 "unix://$sock" >"$dir/podman.log" 2>&1 &
  local pid=$!
  _services_pids+=("$pid")
  for _ in $(seq 1 60); do
    _docker_answers "$sock" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if ! _docker_answers "$sock"; then
    tail -n 30 "$dir/podman.log" >&2 || true
    _services_fail "the Podman service did not start"
    return 0
  fi
  echo "services: engine-podman is Podman $(podman --version | sed 's/.* //') at unix://$sock" >&2
  ZEMKO_TEST_DOCKER_ENGINES="${ZEMKO_TEST_DOCKER_ENGINES}${ZEMKO_TEST_DOCKER_ENGINES:+ }engine-podman=unix://$sock"
}

_current_dockerd_start() {
  local suite=$1 root
  mkdir -p "$_services_cache"
  # Several test runs on one machine share the download folder: one fetches at a time.
  root=$(flock "$_services_cache/.lock" bash -c "$(declare -f _debian_mirror _current_docker_fetch)
    _services_cache='$_services_cache'; _current_packages=(${_current_packages[*]})
    _current_docker_fetch $suite") || return 1
  local cfg="$_services_dir/current-daemon.json"
  echo '{"features":{"containerd-snapshotter":true}}' >"$cfg"
  _bridge_make || return 1
  DOCKER_MIN_API_VERSION=1.44 _dockerd_start "engine-current" "$root/bin/dockerd" "$root/bin" \
    --config-file "$cfg" --storage-driver native --bridge "$_bridge_name" || return 1
  export ZEMKO_TEST_DOCKER_CLI="$root/bin/docker"
  export ZEMKO_TEST_DOCKER_CLI_CONFIG="$root/config"
}

_registry_start() {
  command -v docker-registry >/dev/null 2>&1 || {
    _services_fail "docker-registry is not installed"
    return 0
  }
  local port
  port=$(_free_port)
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
  level: info
  accesslog:
    disabled: false
YML
  docker-registry serve "$_services_dir/registry.yml" >"$_services_dir/registry.log" 2>&1 &
  _services_pids+=("$!")
  for _ in $(seq 1 60); do
    curl -fsS --max-time 2 "http://127.0.0.1:$port/v2/" >/dev/null 2>&1 && break
    sleep 0.25
  done
  if ! curl -fsS --max-time 2 "http://127.0.0.1:$port/v2/" >/dev/null 2>&1; then
    tail -n 20 "$_services_dir/registry.log" >&2 || true
    _services_fail "docker-registry did not start"
    return 0
  fi
  export ZEMKO_TEST_REGISTRY="127.0.0.1:$port"
  export ZEMKO_TEST_REGISTRY_LOG="$_services_dir/registry.log"
}

services_start() {
  _services_dir=$(mktemp -d /tmp/zemko-services-XXXXXX)
  if [ "$(id -u)" -ne 0 ]; then
    _services_fail "the Docker daemons need root; Docker-facing tests will be skipped"
  else
    if command -v dockerd >/dev/null 2>&1; then
      # Debian's daemon also listens on a loopback TCP port with client certificates required.
      local tls tls_port tls_flags=()
      if tls=$(_tls_material); then
        tls_port=$(_free_port)
        tls_flags=(--tlsverify --tlscacert "$tls/ca.pem" --tlscert "$tls/server-cert.pem"
          --tlskey "$tls/server-key.pem" --host "tcp://127.0.0.1:$tls_port")
      else
        _services_fail "the TLS certificates could not be made"
      fi
      if _dockerd_start "engine-20.10" "$(command -v dockerd)" "" --storage-driver vfs "${tls_flags[@]}"; then
        if [ -n "$tls_port" ]; then
          export ZEMKO_TEST_DOCKER_TLS_HOST="tcp://127.0.0.1:$tls_port"
          export ZEMKO_TEST_DOCKER_TLS_DIR="$tls"
        fi
        _sshd_start "$(services_host engine-20.10)"
      else
        _services_fail "Debian 12's dockerd did not start"
      fi
    else
      _services_fail "dockerd (docker.io) is not installed"
    fi
    if ! _current_dockerd_start sid; then
      echo "services: the newest Engine (suite sid) did not start; falling back to suite trixie" >&2
      _current_dockerd_start trixie || _services_fail "the current Engine did not start"
    fi
  fi
  _registry_start
  [ "$(id -u)" -ne 0 ] || _podman_start
  _base_image_import
  local first=${ZEMKO_TEST_DOCKER_ENGINES%% *}
  if [ -n "$first" ]; then
    export DOCKER_HOST="${first#*=}"
  fi
}

# The socket of the daemon named $1 (engine-20.10 or engine-current), empty when it is not up.
services_host() {
  local e
  for e in $ZEMKO_TEST_DOCKER_ENGINES; do
    [ "${e%%=*}" = "$1" ] && { echo "${e#*=}"; return 0; }
  done
  return 1
}

# For benchmarks: starts the services, or ends the script quietly (status 0) when this machine
# has no Docker daemon or registry to start; $1 names the benchmark in the message.
services_start_or_skip() {
  services_start
  if [ -z "$ZEMKO_TEST_DOCKER_ENGINES" ] || [ -z "${ZEMKO_TEST_REGISTRY:-}" ]; then
    echo "$1: no Docker daemon or registry; skipped"
    exit 0
  fi
}

# Runs from an EXIT trap under `set -e`: a killed child's status (143 from `wait`) must not become
# the script's exit status, so every step here tolerates failure.
services_stop() {
  local pid
  for pid in "${_services_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${_services_pids[@]}"; do
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  _services_pids=()
  local b
  for b in "${_services_bridges[@]}"; do
    ip link delete "$b" 2>/dev/null || true
  done
  _services_bridges=()
  if [ -n "$_services_dir" ]; then
    # Left-over mounts of a killed daemon would make the folder unremovable.
    local m
    for m in $(grep -o " $_services_dir[^ ]*" /proc/mounts 2>/dev/null | sort -r || true); do
      umount -l "$m" 2>/dev/null || true
    done
    # vfs layers may hold read-only folders; make them removable first.
    chmod -R u+w "$_services_dir" 2>/dev/null || true
    rm -rf "$_services_dir" 2>/dev/null || true
  fi
  return 0
}

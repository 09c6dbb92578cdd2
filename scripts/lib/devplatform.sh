# Starts the local platform (zemko-devplatform) for the demo and the benchmarks, and speaks its
# admin API.
#   devplatform_start DATA REGISTRY LOG [FLAGS...]
#       starts build/tools/devplatform/zemko-devplatform with its data in DATA and its images in
#       REGISTRY (host:port), its request log going to LOG (a file or a fifo), and waits for its
#       address. Sets devplatform_pid and devplatform_origin (https://127.0.0.1:PORT); its CA
#       certificate is DATA/cert.pem. Returns 1, with its log on standard error, when it does not
#       start within 10 seconds.
#   devplatform_stop
#       ends it, if it runs.
#   devplatform_project NAME
#       creates a project and prints its slug.
#   devplatform_token
#       prints an access token of the platform's user, valid for an hour.

devplatform_pid=""
devplatform_origin=""
_devplatform_data=""

devplatform_start() {
  local data=$1 registry=$2 log=$3
  shift 3
  _devplatform_data=$data
  build/tools/devplatform/zemko-devplatform --data "$data" --port 0 --registry "$registry" "$@" \
    >"$data.address" 2>"$log" &
  devplatform_pid=$!
  local _
  for _ in $(seq 1 100); do
    devplatform_origin=$(grep -m 1 '^https://' "$data.address" 2>/dev/null || true)
    [ -n "$devplatform_origin" ] && return 0
    kill -0 "$devplatform_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "zemko-devplatform did not start" >&2
  [ -f "$log" ] && cat "$log" >&2
  return 1
}

devplatform_stop() {
  [ -n "$devplatform_pid" ] || return 0
  kill "$devplatform_pid" 2>/dev/null || true
  wait "$devplatform_pid" 2>/dev/null || true
  devplatform_pid=""
}

# _devplatform_admin PATH JSON: a request to the admin API; prints the answer.
_devplatform_admin() {
  curl -fsS --cacert "$_devplatform_data/cert.pem" \
    -H "Authorization: Bearer $(cat "$_devplatform_data/admin.key")" \
    -H 'Content-Type: application/json' -d "$2" "$devplatform_origin$1"
}

devplatform_project() {
  _devplatform_admin /admin/projects "{\"name\":\"$1\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["slug"])'
}

devplatform_token() {
  _devplatform_admin /admin/token '{"email":"dev@zemko.localhost","ttl_seconds":3600}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

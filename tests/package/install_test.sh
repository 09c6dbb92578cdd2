#!/usr/bin/env bash
# The Debian package on a new machine: in a minimal Debian 12 root made with debootstrap,
# `apt-get install ./zemko_*.deb` puts zemko on the PATH with its dependencies; zemko version,
# man zemko, the bash, zsh and fish completions (found where each shell looks for them) and
# zemko plan on the bundled example work; and removing the package, with the dependencies it
# brought, leaves the file system as it was.
#
#   tests/package/install_test.sh zemko_<version>_amd64.deb
#   tests/package/install_test.sh --prepare    (only makes the root, so that it can be made while
#                                               the package is still being built)
#
# The root is made once from the machine's Debian mirror and kept in /var/cache/zemko-test, with
# the packages apt downloads, so that later runs need no network. Each run works on an overlay
# of it, in a mount namespace of its own that takes every mount with it when the run ends. Needs
# root (chroot, mounts). Without it, or without debootstrap, the test is skipped, and under
# CI=true it fails.
set -euo pipefail

prepare_only=""
if [ "${1:-}" = --prepare ]; then prepare_only=1; else deb=$(realpath "$1"); fi
cache=${ZEMKO_TEST_ROOT_CACHE:-/var/cache/zemko-test}
suite=bookworm

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
unavailable() {
  if [ -n "${CI:-}" ]; then fail "$* (required under CI)"; fi
  echo "package test: skipped: $*" >&2
  exit 0
}
[ "$(id -u)" -eq 0 ] || unavailable "not root"
command -v debootstrap >/dev/null || unavailable "debootstrap is not installed"
command -v unshare >/dev/null || unavailable "unshare is not installed"

# The first Debian mirror apt is configured with (deb822 or one-line sources).
mirror() {
  local m
  m=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v security | head -n1 || true)
  [ -n "$m" ] || m=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' \
    /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1 || true)
  echo "${m:-http://deb.debian.org/debian}"
}

# The pristine root: minbase with the shells and man-db a user would have, and apt's lists.
root="$cache/$suite-root"
if [ ! -e "$root/.complete" ]; then
  echo "package test: making a $suite root in $root (once)" >&2
  rm -rf "$root"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=man-db,bash-completion,zsh,fish \
    "$suite" "$root" "$(mirror)" >"$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed (log: $cache/debootstrap.log)"
  chroot "$root" apt-get update -qq >/dev/null || fail "apt-get update in the new root failed"
  touch "$root/.complete"
fi
mkdir -p "$cache/archives/partial"
[ -z "$prepare_only" ] || exit 0

work=$(mktemp -d /tmp/zemko-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper/tmp" "$work/overlay-work" "$work/merged"
cp "$deb" "$work/upper/tmp/zemko.deb"

cat >"$work/upper/tmp/inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
fail() { echo "package test: FAILED: $*" >&2; exit 1; }
# Every file and folder, less what apt and dpkg keep as their own state, caches and logs.
listing() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \) \
    -prune -o -print | sort
}

command -v zemko >/dev/null && fail "zemko is on the PATH before the package is installed"
listing >/tmp/before
apt-get install -y -qq --no-install-recommends /tmp/zemko.deb >/tmp/apt.log 2>&1 ||
  { cat /tmp/apt.log >&2; fail "apt-get install ./zemko.deb failed"; }
[ "$(command -v zemko)" = /usr/bin/zemko ] || fail "zemko is not on the PATH"

version=$(zemko version) || fail "zemko version exited $?"
[[ "$version" =~ ^zemko\ [0-9]+\.[0-9]+\.[0-9]+\ \(commit\ [0-9a-f]{7},\ built\ .*Z\)$ ]] ||
  fail "zemko version printed: $version"

page=$(MANPAGER=cat MANWIDTH=100 man zemko 2>&1) || fail "man zemko: $page"
for section in "zemko auth login" "-no-browser" "ENVIRONMENT" "EXIT STATUS" "EXAMPLES"; do
  grep -qF -- "$section" <<<"$page" || fail "man zemko lacks $section"
done

# bash-completion loads the script from its standard folder on first use.
got=$(bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader zemko
  COMP_WORDS=(zemko auth login --); COMP_CWORD=3; _zemko; echo "${COMPREPLY[*]}"')
[ "$got" = "--host --manual --no-browser" ] || fail "bash completes auth login -- with: $got"
# zsh's compinit finds _zemko in the vendor folder of its default fpath.
got=$(zsh -fc 'autoload -Uz compinit; compinit -u -d /tmp/zcompdump; print -r -- $_comps[zemko]')
[ "$got" = "_zemko" ] || fail "zsh's compinit maps zemko to: $got"
got=$(HOME=/tmp fish -c 'complete -C "zemko plan --"' | cut -f1 | tr '\n' ' ')
[ "$got" = "--dir --full --json " ] || fail "fish completes plan -- with: $got"

plan=$(zemko plan --dir /usr/share/doc/zemko/examples/storefront) || fail "zemko plan exited $?"
for service in web api worker postgres; do
  grep -q "$service" <<<"$plan" || fail "zemko plan lacks $service: $plan"
done

apt-get remove -y -qq zemko >>/tmp/apt.log 2>&1 || fail "apt-get remove zemko failed"
apt-get autoremove -y -qq --purge >>/tmp/apt.log 2>&1 || fail "apt-get autoremove failed"
dpkg-query -W -f='${db:Status-Abbrev}' zemko 2>/dev/null | grep -q . &&
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' zemko)" != "un " ] &&
  fail "zemko is still known to dpkg: $(dpkg-query -W -f='${db:Status-Abbrev}' zemko)"
command -v zemko >/dev/null && fail "zemko is on the PATH after removal"
listing >/tmp/after
diff -u /tmp/before /tmp/after >/tmp/diff || { cat /tmp/diff >&2; fail "removal left changes"; }
echo "package test: installed, used and removed cleanly"
INSIDE

# Private mounts: the overlay, /proc and /dev for apt and the shells, and the kept apt archive
# so that downloaded packages serve the next run.
unshare --mount --propagation private bash -euo pipefail -c '
  root=$1 work=$2 archives=$3
  m=$work/merged
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$m"
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount --bind "$archives" "$m/var/cache/apt/archives"
  cp /etc/resolv.conf "$m/etc/resolv.conf" 2>/dev/null || true
  chroot "$m" /bin/bash /tmp/inside.sh
' package-test "$root" "$work" "$cache/archives"

#!/usr/bin/env bash
# apt-install.sh PACKAGE...: installs Debian packages with apt-get, as root or
# through sudo. Another package manager at work (unattended upgrades, a second
# make) holds apt's locks: wait for it, saying so, instead of failing.
set -euo pipefail
(( $# )) || exit 0
sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
wait_seconds=${APT_LOCK_WAIT:-600}
export DEBIAN_FRONTEND=noninteractive

echo "installing Debian packages: $*"
deadline=$(( SECONDS + wait_seconds ))
# apt-get update takes the lists lock without waiting for it; install waits
# for dpkg's lock through DPkg::Lock::Timeout.
until errors=$($sudo apt-get update -qq 2>&1 >/dev/null); do
  if ! grep -q "Could not get lock" <<<"$errors" || (( SECONDS >= deadline )); then
    echo "$errors" >&2
    exit 1
  fi
  echo "waiting for another package manager to finish ($(grep -m1 -o 'held by process [0-9]*.*' <<<"$errors" || true))"
  sleep 5
done
$sudo apt-get -o DPkg::Lock::Timeout="$wait_seconds" install -y -q "$@"

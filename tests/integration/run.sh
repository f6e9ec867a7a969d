#!/usr/bin/env bash
# Runs the integration tests against an installation of the given build tree. As root the
# tests get a private network namespace: loopback up, with the cloud metadata address on it,
# so that peers can take fixed ports without clashing with anything on the machine.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
STAGE="$(mktemp -d /tmp/tessera-stage.XXXXXX)"
trap 'rm -rf "$STAGE"' EXIT
cmake --install "$BUILD" --prefix "$STAGE" >/dev/null
export TESSERA_STAGE="$STAGE"
export PYTHONDONTWRITEBYTECODE=1
PYTEST=(/usr/bin/python3 -m pytest -q -p no:cacheprovider "$HERE")
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n /bin/sh -c '
    ip link set lo up &&
    ip addr add 169.254.169.254/32 dev lo &&
    export TESSERA_NETNS=1 &&
    exec "$@"' sh "${PYTEST[@]}"
else
  exec "${PYTEST[@]}"
fi

#!/usr/bin/env bash
# Runs the integration tests against an installation of the given build tree, in a private
# network namespace: loopback up, with the cloud metadata address on it, so that peers can take
# fixed ports without clashing with anything and nothing leaves the machine; and in a process
# namespace of its own, so that nothing the tests start outlives the run, however it ends.
# INT, TERM and HUP end the run (pytest gets INT as from a terminal: it ends the running test
# as it would at its end).
# run.sh BUILD_DIR [TEST_FILE...]: the given test files, or all of them.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/peers/own_group.bash
source "$HERE/../peers/own_group.bash"
STAGE="$(mktemp -d /tmp/tessera-stage.XXXXXX)"
trap 'rm -rf "$STAGE"' EXIT
cmake --install "$BUILD" --prefix "$STAGE" >/dev/null
export TESSERA_STAGE="$STAGE"
# Under the sanitizers resident memory says nothing about the program's own.
if grep -q '^TESSERA_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  export TESSERA_SANITIZED=1
fi
export PYTHONDONTWRITEBYTECODE=1
shift
[ "$#" -gt 0 ] || set -- "$HERE"
status=0
run_in_own_group TERM "$HERE/../peers/in_private_netns.sh" /usr/bin/python3 -m pytest -q \
  -p no:cacheprovider --rootdir "$HERE" "$@" || status=$?
exit "$status"

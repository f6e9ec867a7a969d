#!/usr/bin/env bash
# Idle cost of the daemon: starts it against the local fake master in a fresh installation of
# the given build tree (default build/), lets it run idle for IDLE_SECONDS (default 60) and
# prints the watchdog's and the worker's resident memory and CPU seconds used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# The worker asks the cloud metadata address: keep that, and everything else, on this machine;
# and in a PID namespace of its own, so that nothing it starts outlives it, however it ends.
[ "${TESSERA_BENCH_CONTAINED:-}" = 1 ] || exec /usr/bin/python3 "$ROOT/bench/bench_support.py" "$0" "$@"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
IDLE_SECONDS="${IDLE_SECONDS:-60}"
WORK="$(mktemp -d /tmp/tessera-bench.XXXXXX)"
INST="$WORK/tesserad"
AK="AKBENCH0001"
SK="sk-bench-0001-secret"
MASTER_PID=""
daemon_pid=""
worker_pid=""

cleanup() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null || true
  [ -n "$worker_pid" ] && kill -TERM "$worker_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$MASTER_PID" ] && kill -TERM "$MASTER_PID" 2>/dev/null || true
  [ -n "$MASTER_PID" ] && wait "$MASTER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# As the first process of its namespace it gets only the signals it handles.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

cmake --install "$BUILD" --prefix "$INST" >/dev/null
mkdir -p "$INST/log" "$INST/tmp" "$INST/pki"
# shellcheck source=../tests/peers/local_master.bash
source "$ROOT/tests/peers/local_master.bash"
start_local_master "$WORK" "$INST" "$AK" "$SK"

"$INST/bin/tesserad" </dev/null >"$WORK/daemon.out" 2>&1 &
daemon_pid=$!

# The worker's pid from the watchdog's log line once it is up.
for _ in $(seq 300); do
  worker_pid="$(sed -n 's/.*agent(server) start ok, pid:\([0-9]*\).*/\1/p' \
    "$INST/log/agent_daemon.log" 2>/dev/null | tail -n 1 || true)"
  [ -n "$worker_pid" ] && grep -q "agent start" "$INST/log/agent.log" 2>/dev/null && break
  worker_pid=""
  sleep 0.1
done
[ -n "$worker_pid" ] || { cat "$INST/log/agent_daemon.log" >&2 || true; echo "no worker" >&2; exit 1; }

# RSS in KB and CPU seconds (user + system) of a process.
usage() {
  local pid="$1" ticks rss
  ticks="$(getconf CLK_TCK)"
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
  awk -v t="$ticks" -v rss="$rss" '{
      sub(/^.*\) /, "");  # drop pid and command name; fields now start at state
      printf "rss %6d KB   cpu %7.3f s\n", rss, ($12 + $13) / t }' "/proc/$pid/stat"
}

before_worker="$(usage "$worker_pid")"
before_watchdog="$(usage "$daemon_pid")"
# In short sleeps: a signal is handled once the sleep under way is over.
idle_end=$((SECONDS + IDLE_SECONDS))
while [ "$SECONDS" -lt "$idle_end" ]; do sleep 1; done
echo "idle ${IDLE_SECONDS} s against the fake master ($(nproc) processors)"
echo "  watchdog (pid $daemon_pid)  start: $before_watchdog"
echo "  watchdog (pid $daemon_pid)  end:   $(usage "$daemon_pid")"
echo "  worker   (pid $worker_pid)  start: $before_worker"
echo "  worker   (pid $worker_pid)  end:   $(usage "$worker_pid")"

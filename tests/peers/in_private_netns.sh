#!/usr/bin/env bash
# in_private_netns.sh CMD [ARGS...]: runs CMD in a network namespace of its own, with loopback
# up and the cloud metadata address on it, so that the daemon and the peers talk only to each
# other and nothing leaves the machine; in a mount namespace of its own, so that a small file
# system a test mounts goes with it; and in a process namespace of its own, so that every
# process CMD leaves behind (a job's shell, a daemon that left its session) ends when CMD ends,
# however it ends. As root plain namespaces; otherwise ones inside a user namespace. Sets
# TESSERA_NETNS=1 for CMD, and TESSERA_PIDNS=1 when CMD runs in a process namespace of its own.
#
# INT, TERM and HUP sent to this script go on to CMD (which runs in a process group of its
# own); when this script ends, killed or not, the namespaces end with it.
set -euo pipefail
# shellcheck source=tests/peers/own_group.bash
source "$(dirname "$0")/own_group.bash"
[ "$#" -gt 0 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }
if [ "${TESSERA_NETNS:-}" = 1 ]; then exec "$@"; fi
# The shell stays as the namespace's first process rather than becoming CMD: it collects what
# ends there without a parent, and the system would let a first process ignore signals it has
# no handler for, which would keep CMD from its INT and TERM. It catches them itself only to
# leave CMD's end and exit status to CMD.
setup='trap : INT TERM HUP
  ip link set lo up && ip addr add 169.254.169.254/32 dev lo && export TESSERA_NETNS=1 || exit 1
  "$@"; exit $?'
own_pids="--pid --fork --kill-child --mount-proc"
ways=("-r -n -m $own_pids" "-r -n -m" "-r -n")
[ "$(id -u)" -ne 0 ] || ways=("-n -m $own_pids" "-n -m" "-n" "${ways[@]}")
for way in "${ways[@]}"; do
  # shellcheck disable=SC2086 # way is a list of options
  unshare $way true 2>/dev/null || continue
  pid_env=""
  case "$way" in *--pid*) pid_env="TESSERA_PIDNS=1" ;; esac
  # unshare blocks INT and TERM: killed with this script, it takes the namespaces with it.
  # shellcheck disable=SC2086
  run_in_own_group KILL env $pid_env unshare $way /bin/sh -c "$setup" sh "$@" && exit 0 || exit $?
done
echo "cannot make a private network namespace (unshare): refusing to run where the daemon" \
  "would reach the network" >&2
exit 1

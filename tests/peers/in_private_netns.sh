#!/usr/bin/env bash
# in_private_netns.sh CMD [ARGS...]: runs CMD in a network namespace of its own, with loopback
# up and the cloud metadata address on it, so that the daemon and the peers talk only to each
# other and nothing leaves the machine, and in a mount namespace of its own, so that a small
# file system a test mounts goes with it. As root plain namespaces; otherwise ones inside a
# user namespace. Sets TESSERA_NETNS=1 for CMD.
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }
if [ "${TESSERA_NETNS:-}" = 1 ]; then exec "$@"; fi
setup='ip link set lo up && ip addr add 169.254.169.254/32 dev lo && export TESSERA_NETNS=1 && exec "$@"'
ways="-rnm -rn"
[ "$(id -u)" -ne 0 ] || ways="-nm -n $ways"
for way in $ways; do
  if unshare "$way" true 2>/dev/null; then exec unshare "$way" /bin/sh -c "$setup" sh "$@"; fi
done
echo "cannot make a private network namespace (unshare): refusing to run where the daemon" \
  "would reach the network" >&2
exit 1

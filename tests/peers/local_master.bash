# Sourced by ./dev run and the benchmarks: a fake master on loopback for an installation.
#
# start_local_master WORK INSTALL AK SK
#   Makes a test CA and server certificate in WORK (the CA also as INSTALL/pki/ca.pem), starts
#   the fake master on a free port with the key pair AK/SK, and writes INSTALL's
#   conf/tesserad.conf to register with it. Sets MASTER_PID and MASTER_URL; returns 1 (with
#   the master's output on standard error) when the master does not come up.
start_local_master() {
  local work="$1" inst="$2" ak="$3" sk="$4" peers tries=0
  peers="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  mkdir -p "$work" "$inst/pki" "$inst/conf"
  /usr/bin/python3 "$peers/certs.py" "$work" >/dev/null
  cp "$work/ca.pem" "$inst/pki/ca.pem"
  /usr/bin/python3 -u "$peers/fake_master.py" --port "${MASTER_PORT:-0}" --ak "$ak" --sk "$sk" \
    --cert "$work/server.pem" --key "$work/server.key" >"$work/master.out" 2>&1 &
  MASTER_PID=$!
  MASTER_URL=""
  while [ -z "$MASTER_URL" ]; do
    MASTER_URL="$(sed -n 's/^fake master at \(https:[^ ]*\).*/\1/p' "$work/master.out")"
    [ -n "$MASTER_URL" ] && break
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$MASTER_PID" 2>/dev/null; then
      cat "$work/master.out" >&2
      echo "the fake master did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  printf 'master=%s\r\nak=%s\r\nsk=%s\r\n' "$MASTER_URL" "$ak" "$sk" >"$inst/conf/tesserad.conf"
  chmod 600 "$inst/conf/tesserad.conf"
}

# Sourced by ./dev run and the benchmarks: a fake master and a fake job server on loopback for
# an installation.
#
# start_local_job_server WORK INSTALL
#   Starts the fake job server on a free port (TLS with the CA of WORK, made when missing; the
#   CA also as INSTALL/pki/ca.pem), with a job-signing key kept in WORK whose public half
#   becomes INSTALL/pki/job_sign_pub.pem. It pushes one sample job to the agent at its first
#   heartbeat and prints every result to WORK/job_server.out. Sets JOB_SERVER_PID and
#   JOB_SERVER_ADDR (host:port); returns 1 when it does not come up.
#
# start_local_master WORK INSTALL AK SK [JOB_SERVER_ADDR]
#   Starts the fake master on a free port with the key pair AK/SK (its heartbeat answers name
#   the job server when one is given), and writes INSTALL's conf/tesserad.conf to register
#   with it. Sets MASTER_PID and MASTER_URL; returns 1 (with the master's output on standard
#   error) when the master does not come up.

_local_peers="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# local_ca WORK INSTALL: a test CA and a server certificate for localhost and 127.0.0.1.
local_ca() {
  local work="$1" inst="$2"
  mkdir -p "$work" "$inst/pki" "$inst/conf"
  [ -f "$work/ca.pem" ] || /usr/bin/python3 "$_local_peers/certs.py" "$work" >/dev/null
  cp "$work/ca.pem" "$inst/pki/ca.pem"
}

# wait_for_line OUT PID SED_SCRIPT NAME: prints what SED_SCRIPT takes from the file OUT once
# the process PID wrote it; returns 1 (with OUT on standard error) when PID ends or 10 s pass.
wait_for_line() {
  local out="$1" pid="$2" script="$3" name="$4" found="" tries=0
  while :; do
    found="$(sed -n "$script" "$out" 2>/dev/null)"
    [ -n "$found" ] && { echo "$found"; return 0; }
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      cat "$out" >&2
      echo "the $name did not start" >&2
      return 1
    fi
    sleep 0.1
  done
}

start_local_job_server() {
  local work="$1" inst="$2"
  local_ca "$work" "$inst"
  /usr/bin/python3 -u "$_local_peers/job_server.py" --port "${JOB_SERVER_PORT:-0}" \
    --cert "$work/server.pem" --key "$work/server.key" --sign-key "$work/job_sign.key" \
    --write-public "$inst/pki/job_sign_pub.pem" --sample-job >"$work/job_server.out" 2>&1 &
  JOB_SERVER_PID=$!
  JOB_SERVER_ADDR="$(wait_for_line "$work/job_server.out" "$JOB_SERVER_PID" \
    's|^job server at wss://\([^/]*\)/ws.*|\1|p' "fake job server")" || return 1
}

start_local_master() {
  local work="$1" inst="$2" ak="$3" sk="$4" job_server="${5:-}"
  local extra=()
  local_ca "$work" "$inst"
  [ -n "$job_server" ] && extra=(--job-server "$job_server")
  /usr/bin/python3 -u "$_local_peers/fake_master.py" --port "${MASTER_PORT:-0}" --ak "$ak" \
    --sk "$sk" --cert "$work/server.pem" --key "$work/server.key" "${extra[@]}" \
    >"$work/master.out" 2>&1 &
  MASTER_PID=$!
  MASTER_URL="$(wait_for_line "$work/master.out" "$MASTER_PID" \
    's/^fake master at \(https:[^ ]*\).*/\1/p' "fake master")" || return 1
  printf 'master=%s\r\nak=%s\r\nsk=%s\r\n' "$MASTER_URL" "$ak" "$sk" >"$inst/conf/tesserad.conf"
  chmod 600 "$inst/conf/tesserad.conf"
}

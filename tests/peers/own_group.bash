# shellcheck shell=bash
# run_in_own_group SIG CMD [ARGS...]: runs CMD in a process group of its own and waits for it;
# INT, TERM and HUP sent to the calling script go on to that group, and CMD gets SIG when the
# calling script ends without passing them on (killed). Gives CMD's exit status. For a script whose CMD
# must end with it: in a group of its own, CMD does not ignore INT as a background command
# without job control would, nor does a signal reach it twice.
run_in_own_group() {
  local death="$1" group sig status
  shift
  set -m
  setpriv --pdeathsig "$death" "$@" &
  group=$!
  set +m
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064 # the signal and the group are fixed now
    trap "kill -$sig -- -$group 2>/dev/null || true" "$sig"
  done
  # wait returns early when a signal came; CMD goes on until it has ended.
  while kill -0 "$group" 2>/dev/null; do wait "$group" || true; done
  status=0
  wait "$group" || status=$?
  trap - INT TERM HUP
  return "$status"
}

# wait_for_start PID LOG SECONDS WHAT COMMAND...: for the scripts that start a local server in the
# background and must not use it before it serves. Returns once COMMAND succeeds; fails, with
# "WHAT did not start:" and LOG, when PID ended first or SECONDS passed (a bound on a hang only).
wait_for_start() {
  local pid=$1 log=$2 seconds=$3 what=$4 waited=0
  shift 4
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited >= seconds * 10)); then
      echo "$what did not start:" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

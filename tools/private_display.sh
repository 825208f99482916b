# Sourced by the desktop demos: fail MESSAGE stops the demo; every process id the demo adds to
# pids is ended (and waited for) when the demo exits, however it exits.
# start_private_display FIRST LAST LOG starts Xvfb on the first display number of FIRST..LAST
# whose server answers (a number can be taken meanwhile), adds the server to pids, and exports
# DISPLAY.
fail() { echo "FAILED: $*" >&2; exit 1; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

start_private_display() {
  local first=$1 last=$2 log=$3 n xvfb found=""
  for n in $(seq "$first" "$last"); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$log" 2>&1 &
    xvfb=$!
    for _ in $(seq 150); do
      DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && { found=":$n"; break; }
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$found" ]; then pids+=("$xvfb"); break; fi
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  done
  [ -n "$found" ] || fail "no X display could be started between :$first and :$last"
  export DISPLAY=$found
}

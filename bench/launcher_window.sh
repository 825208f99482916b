#!/usr/bin/env bash
# The launcher window under Xvfb, from build-bench (or $1):
#  - start of ornalaunch until the demo page has loaded (its onload reached the server), median of
#    10, next to a bare WebKitWebView loading the same page the same way (ratio);
#  - idle CPU of the launcher over 10 s with the page shown and no worker, the launcher process
#    alone and with its WebKit processes;
#  - page-call round trip (a typed call and its answer), median in microseconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$top/build-bench}" && pwd)
work=$bin/data/launcher_window
rm -rf "$work" && mkdir -p "$work/www" "$work/run" && chmod 700 "$work/run"
pids=()
cleanup() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

display=""
for n in $(seq 140 149); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
done
[ -n "$display" ] || { echo "no free display" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$bin/tools/server/ornaserver" --root "$work/www" --port 0 --log "$work/log.txt" > "$work/server.txt" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.txt")/launcher/launcher.aspx?game=$work/game
mkdir -p "$work/game"

now_ms() { date +%s%3N; }
# Milliseconds from the start of a program until the page's load report reaches the server.
time_to_load() {
  : > "$work/log.txt"
  local start end pid
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  until grep -q '"stage":"loaded"' "$work/log.txt" 2>/dev/null; do sleep 0.005; done
  end=$(now_ms)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 0.3
  echo $((end - start))
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

launcher=()
bare=()
for _ in $(seq 10); do
  launcher+=("$(time_to_load env ORNALAUNCH_STRING_302="$url" "$bin/launcher_web/ornalaunch" bench)")
  bare+=("$(time_to_load "$bin/bench/gtk/launcher_window_probe" bare "$url")")
done
l=$(printf '%s\n' "${launcher[@]}" | median)
b=$(printf '%s\n' "${bare[@]}" | median)
echo "start to page loaded, median of 10: ornalaunch $l ms, bare WebKitWebView $b ms, ratio $(awk -v l="$l" -v b="$b" 'BEGIN { printf "%.2f", l / b }')"
echo "  ornalaunch runs: ${launcher[*]}"
echo "  baseline runs:   ${bare[*]}"

# Idle CPU: the page shown, nothing running.
ORNALAUNCH_STRING_302="$url" "$bin/launcher_web/ornalaunch" bench >/dev/null 2>&1 &
pid=$!
pids+=($pid)
sleep 4
ticks() {  # utime + stime of the process and, with "tree", of its descendants
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$total"
}
tree() { echo "$1"; local c; for c in $(pgrep -P "$1" || true); do tree "$c"; done; }
all=$(tree "$pid")
a0=$(ticks "$pid"); t0=$(ticks $all)
sleep 10
a1=$(ticks "$pid"); t1=$(ticks $all)
hz=$(getconf CLK_TCK)
echo "idle CPU over 10 s: launcher process $(awk -v d=$((a1 - a0)) -v hz="$hz" 'BEGIN { printf "%.2f", d * 100 / hz / 10 }') % of a core, with its WebKit processes $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "%.2f", d * 100 / hz / 10 }') %"
kill "$pid"; wait "$pid" 2>/dev/null || true

"$bin/bench/gtk/launcher_window_probe" roundtrip 2000

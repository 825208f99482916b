#!/usr/bin/env bash
# Crash safety: a patch run, a repair (integrity check, then a patch run), the installation of a
# fetched release and a settings write are killed with SIGKILL at many points (strace injects the
# signal on entry to the Nth write, fsync, rename, unlink or open of a thread), then run again.
# Every installation must end byte-identical to the target version with a local.db that passes
# SQLite's integrity check, describes the files on disk and still holds the player's settings, and
# the version must never be recorded before every file is in place.
#
# local.db is read with the sqlite3 shell only after the engine's rerun, or from a copy: the shell
# rolls a hot journal back itself, which would hide what the engine finds.
#
# Usage: crash_test.sh BIN_DIR [points per system call, default 25] [small|large, default small]
#   CI runs a subset (8 per call) on the small game (3 versions, 6 maps). The kill-point mode
#   (`./run.sh killpoints`: 100 per call, large game) tries over 1,000: its game has 5 versions and
#   30 maps in 6 more folders, so that every kind of system call occurs often enough to be tried
#   at that many distinct points. CRASH_JOBS (default 1; the kill-point mode 4) kill points run
#   side by side, each in its own folder: the engine mostly waits on the network and the disk.
#   Each phase prints the points it tried per system call and how many broke.
set -uo pipefail
bin=$1
per_call=${2:-25}
game_size=${3:-small}
start=$(date +%s)
patch=$bin/tools/patcher_cli/ornapatch
publish=$bin/tools/publisher/ornapublish
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

case $game_size in
  small) last=3; "$bin/tools/samplegame/ornasample" "$work/game" 3 48 >/dev/null ;;
  large) last=5; "$bin/tools/samplegame/ornasample" "$work/game" 5 16 30 6 >/dev/null ;;
  *) echo "unknown game size: $game_size" >&2; exit 2 ;;
esac
release=$((last + 1))
versions=()
for v in $(seq "$last"); do versions+=("$work/game/v$v"); done
# One version more, announced before it is published, for the release case.
cp -a "$work/game/v$last" "$work/game/v$release"
head -c 70000 /dev/urandom > "$work/game/v$release/data/maps/map01.pak"
echo "patched line" >> "$work/game/v$release/data/text/strings.txt"
if [ "$game_size" = large ]; then
  # The release also touches files in several folders, adds a folder and deletes a file.
  for m in 7 8 9 10 11 12; do
    head -c 9000 /dev/urandom >> "$work/game/v$release/data/maps/$(printf 'zone%02d/map%02d' $((m % 6)) "$m").pak"
  done
  mkdir -p "$work/game/v$release/data/maps/zone_new"
  for n in 1 2 3; do head -c 5000 /dev/urandom > "$work/game/v$release/data/maps/zone_new/extra$n.pak"; done
  rm -f "$work/game/v$release/data/maps/map03.pak"
fi
"$publish" keygen --private "$work/key.der" --public "$work/pub.der" --bits 2048 >/dev/null
pub=(--tree "$work/www/orna" --key "$work/key.der" --protect Binaries/ORNA.exe)
"$publish" publish "${pub[@]}" "$work/game/v1" >/dev/null || exit 1
"$bin/tools/server/ornaserver" --root "$work/www" --port 0 > "$work/server.txt" &
server=$!
for _ in $(seq 100); do grep -q listening "$work/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.txt")/orna

# (A command may carry arguments: "set-setting bg_max_speed 44".)
# Its output goes to $output (each kill point running in parallel has its own).
output=$work/last.txt
run() { local -a cmd=($1); "$patch" "${cmd[@]}" --game "$2" --url "$url" --public-key "$work/pub.der" > "$output" 2>&1; }

# The player's settings every prepared folder starts with.
speed=33
with_settings() { run "set-setting use_bg_download 1" "$1" && run "set-setting bg_max_speed $speed" "$1"; }

# The installation must hold exactly the target's files (the HD group is not installed), and every
# record of local.db must describe the file on disk.
consistent() {  # folder, target version folder, expected recorded version, expected speed setting
  local folder=$1 target=$2 version=$3 want_speed=${4:-$speed}
  # (The engine's own files: its record, a journal SQLite may leave, a half-built check.db.)
  diff -rq --exclude='local.db*' --exclude='check.db*' --exclude=version.ini --exclude='$Patch' \
       --exclude='$Update_*' --exclude=hd "$target" "$folder" >/dev/null || return 1
  [ "$(sqlite3 "$folder/local.db" "pragma integrity_check")" = ok ] || { echo "  integrity_check failed"; return 1; }
  local info
  info=$(sqlite3 "$folder/local.db" "select (select value from local_info where key='version')" \
           "select (select value from local_info where key='use_bg_download')" \
           "select (select value from local_info where key='bg_max_speed')")
  [ "$(sed -n 1p <<< "$info")" = "$version" ] || return 1
  [ "$(sed -n 2p <<< "$info")" = 1 ] || { echo "  setting use_bg_download lost"; return 1; }
  [ "$(sed -n 3p <<< "$info")" = "$want_speed" ] || { echo "  setting bg_max_speed lost"; return 1; }
  # Every record against the file on disk, found case-blind (the record holds the lower-cased
  # identity): one listing of sizes, one of MD5s, joined by path. (The sample games' paths hold
  # no blanks.)
  awk 'FILENAME == ARGV[1] { size[tolower($2)] = $1; next }
       FILENAME == ARGV[2] { path = $2; sub(/^\.\//, "", path); md5[tolower(path)] = $1; next }
       { if (!($1 in size) || size[$1] != $2 || md5[$1] != $3) bad = 1 }
       END { exit bad }' \
    <(cd "$folder" && find . \( -path './$Patch' -o -path './$Update_*' \) -prune -o -type f -printf '%s %P\n') \
    <(cd "$folder" && find . \( -path './$Patch' -o -path './$Update_*' \) -prune -o -type f -print0 | xargs -0 md5sum) \
    <(sqlite3 -separator ' ' "$folder/local.db" "select unique_path, size, hash from file_version where size >= 0")
}

# Never a recorded target version while a file still differs from it.
# Read from a copy of the record with its journal, so that the original stays as the engine will
# find it.
never_early() {  # folder, target folder, target version, scratch folder
  local recorded peek=$4
  rm -rf "$peek"; mkdir -p "$peek/record"
  cp -a "$1"/local.db* "$peek/record/" 2>/dev/null
  recorded=$(sqlite3 "$peek/record/local.db" "select value from local_info where key='version'" 2>/dev/null)
  [ "$recorded" != "$3" ] && return 0
  # The version is recorded: every file must already be in place.
  cp -a "$1" "$peek/game"; cp -a "$peek/record"/local.db* "$peek/game/" 2>/dev/null
  consistent "$peek/game" "$2" "$3"
}

# One kill point: the command killed at the nth call of a system call, then run again. Writes
# "ok" or what broke into the result file; runs in the background beside others.
one_point() {  # result file, prepare-function, command, target folder, target version, early check, speed, system call, n
  local result=$1 prepare=$2 command=$3 target=$4 version=$5 early=$6 want_speed=$7 syscall=$8 n=$9
  local -a cmd=($command)
  local dir=$result.run
  output=$result.out
  $prepare "$dir"
  { strace -f -o /dev/null -e trace="$syscall" -e inject="$syscall":signal=SIGKILL:when="$n" \
      "$patch" "${cmd[@]}" --game "$dir" --url "$url" --public-key "$work/pub.der" >/dev/null 2>&1; } 2>/dev/null
  if [ "$early" = yes ] && ! never_early "$dir" "$target" "$version" "$result.peek" > "$result.why"; then
    echo "version recorded too early" >> "$result.why"
  elif ! run "$command" "$dir" || ! consistent "$dir" "$target" "$version" "$want_speed" > "$result.why"; then
    { echo "after the second run:"; cat "$output"; } >> "$result.why"
  else
    echo ok > "$result"
  fi
  [ -f "$result" ] || { echo broken; sed 's/^/  /' "$result.why"; } > "$result"
  rm -rf "$dir" "$result.peek" "$result.out" "$result.why"
}

# Kill points run $jobs at a time (the engine mostly waits on the network and the disk).
jobs=${CRASH_JOBS:-1}
tried=0
broken=0
kill_points() {  # name, prepare-function, command, target folder, target version, early check, speed after
  local name=$1 prepare=$2 command=$3 target=$4 version=$5 early=$6 want_speed=${7:-$speed}
  local -a cmd=($command)
  local results=$work/results/${name// /_} summary="" point
  local -a pids=()
  rm -rf "$work/count" "$results"; mkdir -p "$results"; $prepare "$work/count"
  strace -f -c -o "$work/counts.txt" -e trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,openat \
    "$patch" "${cmd[@]}" --game "$work/count" --url "$url" --public-key "$work/pub.der" >/dev/null 2>&1
  while read -r calls syscall; do
    local step=$(( calls / per_call + 1 )) n points=0
    for (( n = 1; n <= calls; n += step )); do
      while [ "${#pids[@]}" -ge "$jobs" ]; do
        wait -n "${pids[@]}"
        local alive=() p
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
        pids=("${alive[@]}")
      done
      one_point "$results/$syscall.$n" "$prepare" "$command" "$target" "$version" "$early" "$want_speed" "$syscall" "$n" &
      pids+=($!)
      points=$((points + 1))
    done
    summary+=" $syscall $points,"
  done < <(awk '$NF ~ /^[a-z0-9_]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {print $4, $NF}' "$work/counts.txt")
  [ "${#pids[@]}" -eq 0 ] || wait "${pids[@]}"
  local phase_tried=0 phase_broken=0
  for point in "$results"/*; do
    [ -f "$point" ] || continue
    phase_tried=$((phase_tried + 1))
    if [ "$(head -n 1 "$point")" != ok ]; then
      phase_broken=$((phase_broken + 1))
      local id; id=$(basename "$point"); echo "broken ($name, ${id/./ #}):"; tail -n +2 "$point"
    fi
  done
  tried=$((tried + phase_tried)); broken=$((broken + phase_broken))
  echo "$name: $phase_tried kill points tried (${summary%,} ), $phase_broken broken"
}

# Base states.
run update "$work/base1" || { cat "$work/last.txt"; exit 1; }
with_settings "$work/base1" || { cat "$work/last.txt"; exit 1; }
"$publish" publish "${pub[@]}" "${versions[@]}" >/dev/null || exit 1
prepare_v1() { cp -a "$work/base1" "$1"; }
kill_points "patch run" prepare_v1 update "$work/game/v$last" "$last" yes

run update "$work/base_last" || { cat "$work/last.txt"; exit 1; }
with_settings "$work/base_last" || { cat "$work/last.txt"; exit 1; }
# A settings write killed part way; the rerun writes it again.
prepare_last() { cp -a "$work/base_last" "$1"; }
kill_points "settings write" prepare_last "set-setting bg_max_speed 44" "$work/game/v$last" "$last" no 44
prepare_damaged() {
  cp -a "$work/base_last" "$1"; echo damage >> "$1/data/maps/map02.pak"; rm -f "$1/readme.txt"
  if [ "$game_size" = large ]; then echo damage >> "$1/data/maps/zone01/map07.pak"; rm -f "$1/data/maps/zone02/map08.pak"; fi
}
# (The damaged folder records the last version already, so only the end state is checked.)
kill_points "repair" prepare_damaged repair "$work/game/v$last" "$last" no

"$publish" announce "${pub[@]}" --release "$work/game/v$release" >/dev/null || exit 1
cp -a "$work/base_last" "$work/fetched"
run background "$work/fetched" || { cat "$work/last.txt"; exit 1; }
"$publish" publish "${pub[@]}" "${versions[@]}" "$work/game/v$release" >/dev/null || exit 1
prepare_fetched() { cp -a "$work/fetched" "$1"; }
kill_points "release" prepare_fetched update "$work/game/v$release" "$release" yes

echo "crash safety ($game_size game, $per_call points per system call, $(( $(date +%s) - start )) s):" \
     "$tried kill points tried, $broken broken installations"
[ "$broken" -eq 0 ]

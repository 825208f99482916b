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
# Usage: crash_test.sh BIN_DIR [points per system call, default 25]
#   CI runs a subset (8 per call); the kill-point mode (e.g. 60 per call) tries over 1,000.
set -uo pipefail
bin=$1
per_call=${2:-25}
patch=$bin/tools/patcher_cli/ornapatch
publish=$bin/tools/publisher/ornapublish
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$bin/tools/samplegame/ornasample" "$work/game" 3 48 >/dev/null
# A fourth version, announced before it is published, for the release case.
cp -a "$work/game/v3" "$work/game/v4"
head -c 70000 /dev/urandom > "$work/game/v4/data/maps/map01.pak"
echo "patched line" >> "$work/game/v4/data/text/strings.txt"
"$publish" keygen --private "$work/key.der" --public "$work/pub.der" --bits 2048 >/dev/null
pub=(--tree "$work/www/orna" --key "$work/key.der" --protect Binaries/ORNA.exe)
"$publish" publish "${pub[@]}" "$work/game/v1" >/dev/null || exit 1
"$bin/tools/server/ornaserver" --root "$work/www" --port 0 > "$work/server.txt" &
server=$!
for _ in $(seq 100); do grep -q listening "$work/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/server.txt")/orna

# (A command may carry arguments: "set-setting bg_max_speed 44".)
run() { local -a cmd=($1); "$patch" "${cmd[@]}" --game "$2" --url "$url" --public-key "$work/pub.der" > "$work/last.txt" 2>&1; }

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
  [ "$(sqlite3 "$folder/local.db" "select value from local_info where key='version'")" = "$version" ] || return 1
  [ "$(sqlite3 "$folder/local.db" "select value from local_info where key='use_bg_download'")" = 1 ] || { echo "  setting use_bg_download lost"; return 1; }
  [ "$(sqlite3 "$folder/local.db" "select value from local_info where key='bg_max_speed'")" = "$want_speed" ] || { echo "  setting bg_max_speed lost"; return 1; }
  while IFS='|' read -r path size hash; do
    local file
    file=$(cd "$folder" && find . -type f -ipath "./$path" | head -n 1)
    [ -n "$file" ] || return 1
    [ "$(stat -c %s "$folder/$file")" = "$size" ] || return 1
    [ "$(md5sum < "$folder/$file" | cut -c1-32)" = "$hash" ] || return 1
  done < <(sqlite3 "$folder/local.db" "select unique_path, size, hash from file_version where size >= 0")
}

# Never a recorded target version while a file still differs from it.
# Read from a copy of the record with its journal, so that the original stays as the engine will
# find it.
never_early() {  # folder, target folder, target version
  local recorded
  rm -rf "$work/peek"; mkdir -p "$work/peek"
  cp -a "$1"/local.db* "$work/peek/" 2>/dev/null
  recorded=$(sqlite3 "$work/peek/local.db" "select value from local_info where key='version'" 2>/dev/null)
  [ "$recorded" != "$3" ] && return 0
  # The version is recorded: every file must already be in place.
  rm -rf "$work/peek-game"; cp -a "$1" "$work/peek-game"; cp -a "$work/peek"/local.db* "$work/peek-game/" 2>/dev/null
  consistent "$work/peek-game" "$2" "$3"
}

tried=0
broken=0
kill_points() {  # name, prepare-function, command, target folder, target version, early check, speed after
  local name=$1 prepare=$2 command=$3 target=$4 version=$5 early=$6 want_speed=${7:-$speed}
  local -a cmd=($command)
  rm -rf "$work/count"; $prepare "$work/count"
  strace -f -c -o "$work/counts.txt" -e trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,openat \
    "$patch" "${cmd[@]}" --game "$work/count" --url "$url" --public-key "$work/pub.der" >/dev/null 2>&1
  while read -r calls syscall; do
    local step=$(( calls / per_call + 1 )) n
    for (( n = 1; n <= calls; n += step )); do
      rm -rf "$work/run"; $prepare "$work/run"
      (strace -f -o /dev/null -e trace="$syscall" -e inject="$syscall":signal=SIGKILL:when="$n" \
        "$patch" "${cmd[@]}" --game "$work/run" --url "$url" --public-key "$work/pub.der" >/dev/null 2>&1) 2>/dev/null
      tried=$((tried + 1))
      if [ "$early" = yes ] && ! never_early "$work/run" "$target" "$version"; then
        broken=$((broken + 1)); echo "broken ($name, $syscall #$n): version recorded too early"; continue
      fi
      if ! run "$command" "$work/run" || ! consistent "$work/run" "$target" "$version" "$want_speed"; then
        broken=$((broken + 1)); echo "broken ($name, $syscall #$n) after the second run:"; sed 's/^/  /' "$work/last.txt"
      fi
    done
  done < <(awk '$NF ~ /^[a-z0-9_]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {print $4, $NF}' "$work/counts.txt")
}

# Base states.
run update "$work/base1" || { cat "$work/last.txt"; exit 1; }
with_settings "$work/base1" || { cat "$work/last.txt"; exit 1; }
"$publish" publish "${pub[@]}" "$work/game/v1" "$work/game/v2" "$work/game/v3" >/dev/null || exit 1
prepare_v1() { cp -a "$work/base1" "$1"; }
kill_points "patch run" prepare_v1 update "$work/game/v3" 3 yes

run update "$work/base3" || { cat "$work/last.txt"; exit 1; }
with_settings "$work/base3" || { cat "$work/last.txt"; exit 1; }
# A settings write killed part way; the rerun writes it again.
prepare_v3() { cp -a "$work/base3" "$1"; }
kill_points "settings write" prepare_v3 "set-setting bg_max_speed 44" "$work/game/v3" 3 no 44
prepare_damaged() { cp -a "$work/base3" "$1"; echo damage >> "$1/data/maps/map02.pak"; rm -f "$1/readme.txt"; }
# (The damaged folder records version 3 already, so only the end state is checked.)
kill_points "repair" prepare_damaged repair "$work/game/v3" 3 no

"$publish" announce "${pub[@]}" --release "$work/game/v4" >/dev/null || exit 1
cp -a "$work/base3" "$work/fetched"
run background "$work/fetched" || { cat "$work/last.txt"; exit 1; }
"$publish" publish "${pub[@]}" "$work/game/v1" "$work/game/v2" "$work/game/v3" "$work/game/v4" >/dev/null || exit 1
prepare_fetched() { cp -a "$work/fetched" "$1"; }
kill_points "release" prepare_fetched update "$work/game/v4" 4 yes

echo "crash safety: $tried kill points tried, $broken broken installations"
[ "$broken" -eq 0 ]

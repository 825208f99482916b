#!/usr/bin/env bash
# The launcher's self-update as a player sees it: the real ornalaunch window, version 1.0, opens
# the launcher page of the local publisher server, which names a launcher information document
# announcing 1.1; the update dialog shows while the signed installer downloads, the launcher
# starts the installer and ends, the installer replaces the executable and starts it again, and
# 1.1 opens its window. Started once more, 1.1 finds its own version announced and offers nothing.
#
#   tools/selfupdate_window_demo.sh BUILD_DIR [--headless] [--check]
#
# BUILD_DIR holds the publishing tool, the server and the stand-in installer. The two launchers
# are built here as a publisher builds them: ORNA_LAUNCHER_VERSION 1.0.0.0, then 1.1.0.0, both
# with ORNA_CODE_KEY set to the demo publisher's code-signing key (made once, kept in
# BUILD_DIR/selfupdate-window/keys, its private half never leaves that folder), in the build
# folder BUILD_DIR-selfupdate (of BUILD_DIR's build type; SELFUPDATE_BUILD_DIR names another).
# Only the file that holds the key and the version is compiled again for the second one.
#
# With a usable display (and without --headless) the windows appear on it; otherwise on a
# private Xvfb display between :180 and :189. Screenshots of each stage are written as PNG files
# whose paths are printed. --check (which implies --headless) turns the facts into assertions (the
# script fails on the first broken one). Everything stays on 127.0.0.1.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-build}" && pwd)
shift || true
headless=0 check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --check) check=1; headless=1 ;;  # the positions checked are those of the private display
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
work=$bin/selfupdate-window
demo=$work/demo
rm -rf "$demo"
mkdir -p "$demo/www/launcher" "$demo/player" "$work/keys"
step() { printf '\n== %s\n' "$*"; }
# shellcheck source=tools/private_display.sh
source "$(dirname "$0")/private_display.sh"  # fail, the pids ended on exit, the private display
publish="$bin/tools/publisher/ornapublish"

step "the publisher's code-signing key pair"
if [ ! -s "$work/keys/code.der" ] || [ ! -s "$work/keys/code.pub.der" ]; then
  "$publish" keygen --ed25519 --private "$work/keys/code.der" --public "$work/keys/code.pub.der"
fi
echo "public half: $work/keys/code.pub.der (built into both launchers)"

step "building launcher 1.0 and launcher 1.1 with that key"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$bin/CMakeCache.txt" 2>/dev/null || true)
releases=${SELFUPDATE_BUILD_DIR:-$bin-selfupdate}
cache=()
command -v ccache >/dev/null && cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
mkdir -p "$work/releases"
for version in 1.0 1.1; do
  cmake -S "$src" -B "$releases" -DCMAKE_BUILD_TYPE="${build_type:-Release}" \
    -DORNA_LAUNCHER_VERSION="$version.0.0" -DORNA_CODE_KEY="$work/keys/code.pub.der" "${cache[@]}" >/dev/null
  nice cmake --build "$releases" -j "$(nproc 2>/dev/null || echo 2)" --target ornalaunch >/dev/null
  cp "$releases/launcher_web/ornalaunch" "$work/releases/ornalaunch-$version"
  echo "launcher $version: $work/releases/ornalaunch-$version"
done
old_launcher=$work/releases/ornalaunch-1.0
new_launcher=$work/releases/ornalaunch-1.1

step "the player has launcher 1.0"
cp "$old_launcher" "$demo/player/ornalaunch"

step "the publisher packs launcher 1.1 into the installer and signs it"
"$bin/standins/installer/ornainstall" --pack "$new_launcher" --out "$demo/www/Setup"
"$publish" sign-file --key "$work/keys/code.der" --version 1.1.0.0 "$demo/www/Setup"
"$publish" verify-file --public-key "$work/keys/code.pub.der" "$demo/www/Setup"
cp "$src/tools/server/bg_launcher.png" "$demo/www/launcher/bg_launcher.png"

step "starting the local publisher server"
# The installer takes a few seconds to arrive, as from a distant server, so that the dialog can be
# seen; the page, the window shape and the launcher information document (under /launcher/) come
# at once.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$demo/token-secret"
"$bin/tools/server/ornaserver" --root "$demo/www" --port 0 --log "$demo/server-log.txt" \
  --slow "${DEMO_INSTALLER_DELAY_MS:-3000}" --token-secret "$demo/token-secret" \
  --user demo:4242:demo-password > "$demo/server.txt" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$demo/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/server.txt")
[ -n "$url" ] || fail "the server did not start"
echo "serving at $url"
"$publish" launcher-info --doc "$demo/www/launcher/launcher.ini" --version 1.1 --installer-url "$url/Setup" \
  --update-width 360 --update-height 80 --update-font-size 16 --update-font-name "DejaVu Sans" \
  --update-back-color 0x1B2447 --update-border-color 0xF5C451 --update-text-color 0xF5C451
sed 's/^/    /' "$demo/www/launcher/launcher.ini"

step "the player logs in at the publisher's front end"
token=$(curl -sf --data 'user=demo&password=demo-password' "$url/login") || fail "the login was refused"
cat > "$demo/qmcogame.conf" <<CONF
user_name=demo
user_code=$((4242 << 32))
passport=DEMO-PASSPORT
token_secret_file=$demo/token-secret
url_param=qmsid=demo
CONF
export QMCOGAME_CONFIG="$demo/qmcogame.conf" ORNALAUNCH_GAMELOG_HOST="${url#http://}"
export ORNALAUNCH_STRING_302="$url/launcher/launcher.aspx?user=demo-player&info=/launcher/launcher.ini"
export ORNALAUNCH_STRING_316="$url/launcher/bg_launcher.png"
export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" XDG_RUNTIME_DIR="$demo/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "the windows appear on $DISPLAY"
else
  start_private_display 180 189 "$demo/xvfb.txt"
  echo "no display: the windows appear on the private display $DISPLAY"
fi

shots=()
shoot() { import -window root "$demo/$1.png"; shots+=("$demo/$1.png"); }
reports() { grep -c -- "$1" "$demo/server-log.txt" 2>/dev/null || true; }
wait_reports() {  # wait_reports PATTERN COUNT SECONDS
  local i
  for i in $(seq $(( $3 * 10 ))); do [ "$(reports "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
window_up() { xwininfo -root -tree 2>/dev/null | grep -q "\"$1\""; }
wait_window() {  # wait_window TITLE SECONDS
  local i
  for i in $(seq $(( $2 * 20 ))); do window_up "$1" && return 0; sleep 0.05; done
  return 1
}
# The pid of the process that shows the launcher window (GTK names it in _NET_WM_PID).
launcher_window_pid() {
  local id
  id=$(xdotool search --onlyvisible --name '^ORNA Launcher$' 2>/dev/null | head -1)
  [ -n "$id" ] && xdotool getwindowpid "$id" 2>/dev/null
}
# The page's close button (top right of the 800 x 600 page), as the player presses it.
close_launcher() {
  local id
  id=$(xdotool search --onlyvisible --name '^ORNA Launcher$' | head -1)
  xdotool mousemove --window "$id" 764 64 click 1
}
wait_gone() {  # wait_gone PID SECONDS
  local i
  for i in $(seq $(( $2 * 10 ))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

step "launcher 1.0 starts; its page names the launcher information document"
cd "$demo/player"
./ornalaunch "$token" > "$demo/ornalaunch-1.0.txt" 2>&1 &
old=$!
pids+=($old)
wait_window "ORNA Launcher" 30 || fail "launcher 1.0 shows no window"
wait_window "updating launcher" 30 || fail "no update dialog"
sleep 0.5
shoot update-dialog
dialog_tree=$(xwininfo -root -tree)
echo "the update dialog is up while the installer downloads"
old_rc=0
wait "$old" || old_rc=$?
echo "launcher 1.0 ended with $old_rc"
# Page answers seen so far; each later start of the page adds one l2w_settingInfoResult.
started=$(reports '"call":"l2w_settingInfoResult"')

step "the installer replaces the launcher and starts it again"
for _ in $(seq 300); do cmp -s "$demo/player/ornalaunch" "$new_launcher" && break; sleep 0.1; done
cmp -s "$demo/player/ornalaunch" "$new_launcher" || fail "the player's launcher was not replaced by 1.1"
echo "the player's ornalaunch is now launcher 1.1"
wait_reports '"call":"l2w_settingInfoResult"' $((started + 1)) 60 || fail "launcher 1.1 did not get past its page's start"
new=$(launcher_window_pid) || true
[ -n "$new" ] || fail "no launcher window after the update"
[ "$new" != "$old" ] || fail "the window still belongs to launcher 1.0"
pids+=($new)  # started by the installer, ended here too if the demo stops early
exe=$(readlink "/proc/$new/exe")
echo "the launcher window now belongs to process $new, running $exe"
sleep 1
shoot launcher-1.1
window_up "updating launcher" && fail "launcher 1.1 offers an update again"
# The update check deletes a leftover installer of the announced name before it compares versions.
[ -e "$demo/player/Setup" ] && fail "launcher 1.1 left the downloaded installer behind"
echo "launcher 1.1 found its own version announced and deleted the downloaded installer"
close_launcher
wait_gone "$new" 15 || fail "launcher 1.1 did not close"

step "launcher 1.1 starts again: the announced version is its own, nothing is offered"
./ornalaunch "$token" > "$demo/ornalaunch-1.1.txt" 2>&1 &
again=$!
pids+=($again)
wait_reports '"call":"l2w_settingInfoResult"' $((started + 2)) 60 || fail "launcher 1.1 did not get past its page's start"
sleep 1
dialog_again=0
window_up "updating launcher" && dialog_again=1
shoot launcher-1.1-again
close_launcher
again_rc=0
wait "$again" || again_rc=$?
echo "launcher 1.1 ended with $again_rc"
cd "$src"

echo "screenshots:"
printf '  %s\n' "${shots[@]}"
echo "what the page received:"
grep -o '"call":"l2w_gameEnd","args":[^]]*\]\]' "$demo/server-log.txt" | sed 's/^/    /' || echo "    no l2w_gameEnd"

if [ "$check" = 1 ]; then
  step "checks"
  [ "$old_rc" = 0 ] || fail "launcher 1.0 ended with $old_rc, not 0"
  [ "$exe" = "$demo/player/ornalaunch" ] || fail "the new window's process runs $exe"
  [ "$dialog_again" = 0 ] || fail "the second start of 1.1 offered an update"
  [ "$again_rc" = 0 ] || fail "launcher 1.1 ended with $again_rc after close"
  [ "$(reports '"call":"l2w_gameEnd"')" = 0 ] || fail "the page was told of a failed update"
  [ "$(reports '"call":"l2w_getLauncherInfoUrl"')" = 3 ] || fail "not every start asked for the document"
  # The dialog has the document's size and colours: its inside is the background 0x1B2447, its
  # edge the border 0xF5C451, and it is centred on the 1280 x 800 screen.
  grep -q '"updating launcher".* 360x80+460+360' <<<"$dialog_tree" || fail "the dialog is not 360 x 80 in the middle of the screen"
  inside=$(convert "$demo/update-dialog.png" -format '%[hex:p{465,365}]' info:)
  edge=$(convert "$demo/update-dialog.png" -format '%[hex:p{460,380}]' info:)
  [ "${inside:0:6}" = "1B2447" ] || fail "the dialog's background is $inside, not 1B2447"
  [ "${edge:0:6}" = "F5C451" ] || fail "the dialog's border is $edge, not F5C451"
  for s in "${shots[@]}"; do
    sd=$(convert "$s" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    awk -v sd="$sd" 'BEGIN { exit !(sd > 0.02) }' || fail "$s is blank (deviation $sd)"
  done
  echo "all checks passed"
fi

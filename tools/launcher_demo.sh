#!/usr/bin/env bash
# The launcher on its page: a publisher publishes a generated game on the local server, a player
# has version 1 installed, versions 2 and 3 are released, and ornalaunch opens the launcher page,
# which checks the installation and patches it with deltas while its progress bars move.
#
#   tools/launcher_demo.sh BUILD_DIR [--headless] [--out DIR] [--check]
#
# With a usable display (and without --headless) the launcher is a real window on it: press
# UPDATE, then START or the close button. Without one it runs under Xvfb, the page drives itself,
# and screenshots of each stage (loading, patching, ready) are written as PNG files whose paths
# are printed. --check turns what the page received into assertions (the desktop end-to-end
# test); the script then fails on the first broken one.
set -euo pipefail
bin=$(cd "${1:-build}" && pwd)
shift || true
headless=0 check=0 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --check) check=1 ;;
    --out) out=$2; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
demo=${out:-$bin/demo-launcher}
rm -rf "$demo"
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  windowed=1
else
  windowed=0
fi

step "generating a sample game of three versions"
"$bin/tools/samplegame/ornasample" "$demo/game" 3 256 >/dev/null
publish="$bin/tools/publisher/ornapublish"
"$publish" keygen --private "$demo/publisher.der" --public "$demo/publisher.pub.der" >/dev/null
publish_args=(--tree "$demo/www/orna" --key "$demo/publisher.der" --rules "$demo/game/rules.txt"
              --protect Binaries/ORNA.exe --all-deltas --retry 3 --wait 500)
"$publish" publish "${publish_args[@]}" "$demo/game/v1" >/dev/null
mkdir -p "$demo/www/s2/game/Orna/launcher"
cp "$(dirname "$0")/server/bg_launcher.png" "$demo/www/s2/game/Orna/launcher/bg_launcher.png"

step "starting the local publisher server"
# Every patch file takes a moment, as from a distant server, so that the progress can be seen.
# The secret the server signs login tokens with; the stand-in login SDK checks them with it.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$demo/token-secret"
"$bin/tools/server/ornaserver" --root "$demo/www" --port 0 --log "$demo/server-log.txt" --slow "${DEMO_SLOW_MS:-120}" \
  --token-secret "$demo/token-secret" --user demo:4242:demo-password > "$demo/server.txt" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$demo/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/server.txt")
[ -n "$url" ] || fail "the server did not start"
echo "serving at $url"

step "the player logs in at the publisher's front end"
# The token is the player's authentication: it goes on the launcher's command line, which hides
# it from the process list, and is never printed here.
token=$(curl -sf --data 'user=demo&password=demo-password' "$url/login") || fail "the login was refused"
cat > "$demo/qmcogame.conf" <<CONF
user_name=demo
user_code=$((4242 << 32))
passport=DEMO-PASSPORT
token_secret_file=$demo/token-secret
url_param=qmsid=demo
CONF
export QMCOGAME_CONFIG="$demo/qmcogame.conf" ORNALAUNCH_GAMELOG_HOST="${url#http://}"
echo "token issued for demo"

step "the player has version 1; the publisher releases versions 2 and 3"
"$bin/tools/patcher_cli/ornapatch" update --game "$demo/player" --url "$url/orna" \
  --public-key "$demo/publisher.pub.der" >/dev/null
"$publish" publish "${publish_args[@]}" "$demo/game/v1" "$demo/game/v2" "$demo/game/v3" >/dev/null
: > "$demo/server-log.txt"

# The launcher as a publisher ships it: the executable with its resource bundle (the public key
# that checks the signed list of protected files).
mkdir -p "$demo/launcher/res/KEY_BINARY"
cp "$bin/launcher_web/ornalaunch" "$demo/launcher/ornalaunch"
cp "$demo/publisher.pub.der" "$demo/launcher/res/KEY_BINARY/203"
cat > "$demo/launcher/res/bundle.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<gresources><gresource prefix="/"><file>KEY_BINARY/203</file></gresource></gresources>
XML
glib-compile-resources --sourcedir="$demo/launcher/res" --target="$demo/launcher/ornalaunch.gresource" \
  "$demo/launcher/res/bundle.xml"

page="$url/launcher/launcher.aspx?game=$demo/player&user=demo-player"
export ORNALAUNCH_STRING_316="$url/s2/game/Orna/launcher/bg_launcher.png"
export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" XDG_RUNTIME_DIR="$demo/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

if [ "$windowed" = 1 ]; then
  step "opening the launcher on $DISPLAY: press UPDATE, then START or close the window"
  rc=0
  ORNALAUNCH_STRING_302="$page" "$demo/launcher/ornalaunch" "$token" || rc=$?
  echo "ornalaunch ended with $rc"
else
  step "no display: the launcher runs under Xvfb and the page drives itself"
  # The first display between :140 and :149 whose server answers (a number can be taken meanwhile).
  display=""
  for n in $(seq 140 149); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$demo/xvfb.txt" 2>&1 &
    xvfb=$!
    for _ in $(seq 150); do
      DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && { display=":$n"; break; }
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$display" ]; then pids+=($xvfb); break; fi
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  done
  [ -n "$display" ] || fail "no X display could be started between :140 and :149"
  export DISPLAY=$display
  shots=()
  shoot() { import -window root "$demo/$1.png"; shots+=("$demo/$1.png"); }
  reported() { grep -q -- "$1" "$demo/server-log.txt" 2>/dev/null; }
  wait_for() {  # wait_for PATTERN SECONDS
    local i
    for i in $(seq $(( $2 * 20 ))); do reported "$1" && return 0; sleep 0.05; done
    return 1
  }

  ORNALAUNCH_STRING_302="$page&auto=1&close=${DEMO_CLOSE_MS:-1500}" "$demo/launcher/ornalaunch" "$token" \
    >"$demo/ornalaunch.txt" 2>&1 &
  launcher=$!
  pids+=($launcher)
  loading=0
  for _ in $(seq 200); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Loading..."'; then loading=1; sleep 0.2; shoot loading; break; fi
    sleep 0.02
  done
  wait_for '"call":"l2w_currentProgress"' 60 || fail "the page never received any progress"
  sleep 0.3
  shoot patching
  patching_windows=$(xwininfo -root -tree 2>/dev/null)
  wait_for '"stage":"ready"' 120 || fail "the page never reached the ready stage"
  sleep 0.5
  shoot ready
  rc=0
  wait "$launcher" || rc=$?
  echo "ornalaunch ended with $rc"
  echo "screenshots:"
  printf '  %s\n' "${shots[@]}"
fi

step "the player's folder is byte-identical to version 3"
if diff -r --exclude=local.db --exclude=version.ini --exclude='$Patch' --exclude=hd "$demo/game/v3" "$demo/player"; then
  echo "identical"
else
  fail "the patched folder differs from version 3"
fi

if [ "$check" = 1 ]; then
  step "checks"
  [ "$windowed" = 0 ] || fail "--check needs the unattended mode"
  [ "$rc" = 0 ] || fail "ornalaunch ended with $rc, not 0 (close)"
  [ "$loading" = 1 ] || fail "no wait window before the page had loaded"
  ! grep -q '"Loading..."' <<<"$patching_windows" || fail "the wait window stayed after the page had loaded"
  # The progress calls arrive typed: percentages and byte counts are numbers, file names strings.
  reported '"call":"l2w_currentProgress","args":\[\["number",[0-9]*\],\["number",[0-9.e+]*\],\["number",[0-9.e+]*\],\["number",' \
    || fail "l2w_currentProgress without four numbers"
  reported '"call":"l2w_totalProgress","args":\[\["number",[0-9]*\],\["number",[0-9.e+]*\],\["number",' \
    || fail "l2w_totalProgress without three numbers"
  reported '"call":"l2w_currentFile","args":\[\["number",[0-9]*\],\["string",' || fail "l2w_currentFile not typed"
  reported '"call":"l2w_checkPatchResult","args":\[\["number",3\]' || fail "check_p did not find the update"
  reported '"call":"l2w_patchResult","args":\[\["number",0\],\["number",0\]' || fail "start_p did not end with 0"
  reported '"call":"l2w_versionInfoResult","args":\[\["number",0\],\["number",3\],\["number",3\]' \
    || fail "version_info does not report version 3"
  # The window is centred on the 1280 x 800 screen and shaped by the PNG: its cut corner shows the
  # black root window, its inside the page.
  corner=$(convert "$demo/ready.png" -format '%[fx:int(255*p{241,101}.r)],%[fx:int(255*p{241,101}.g)],%[fx:int(255*p{241,101}.b)]' info:)
  inside=$(convert "$demo/ready.png" -format '%[fx:int(255*p{250,300}.b)]' info:)
  [ "$corner" = "0,0,0" ] || fail "the window's corner is not cut away (pixel $corner)"
  [ "$inside" -gt 0 ] || fail "the page is not where the centred window should be"
  for s in "${shots[@]}"; do
    sd=$(convert "$s" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    awk -v sd="$sd" 'BEGIN { exit !(sd > 0.02) }' || fail "$s is blank (deviation $sd)"
  done
  echo "all checks passed"
fi

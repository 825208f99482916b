#!/usr/bin/env bash
# The launcher on its page: a publisher publishes a generated game on the local server, a player
# has version 1 installed, versions 2 and 3 are released, and ornalaunch opens the launcher page,
# which checks the installation and patches it with deltas while its progress bars move. The
# game's executable is the stand-in game ornagame: START runs it, the launcher hides itself and
# serves it over the game channel until it exits, then comes back with the game's end code.
#
#   tools/launcher_demo.sh BUILD_DIR [--headless] [--out DIR] [--check]
#
# With a usable display (and without --headless) the launcher is a real window on it: press
# UPDATE, then START (the game's log is printed while it runs) or the close button. Without one
# it runs under Xvfb (a free display between ORNA_XVFB_FIRST and ORNA_XVFB_LAST, default :140 to
# :149), the page drives itself through patching, the script presses START (xdotool) for one
# game, and screenshots of each stage (loading, patching, ready, game, returned) are written as
# PNG files whose paths are printed.
# --check turns what the page, the X server, the game and the game-log endpoint saw into
# assertions (the desktop end-to-end test); the script then fails on the first broken one.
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
# shellcheck source=tools/private_display.sh
source "$(dirname "$0")/private_display.sh"  # fail, the pids ended on exit, the private display

if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  windowed=1
else
  windowed=0
fi

step "generating a sample game of three versions"
"$bin/tools/samplegame/ornasample" "$demo/game" 3 256 >/dev/null
# The game's executable is the stand-in game; each version carries its own build text behind the
# program, so that patching delivers a new executable (by delta) like a real release.
for v in 1 2 3; do
  { cat "$bin/standins/game/ornagame"; printf '\nORNA game build %s\n' "$v"; } > "$demo/game/v$v/Binaries/ORNA.exe"
done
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
# The installer makes the game runnable; patches keep the executable's mode.
chmod 755 "$demo/player/Binaries/ORNA.exe"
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
# What the stand-in game does once the launcher has started it: ask for the player's id, the game
# token and the server list, ask for a web link, report the start-up events one by one (each is
# also a stage of the game log), play for a moment, and leave with an exit result whose end code
# the launcher derives (3, detail 0x8005) and hands the page.
export ORNAGAME_SCRIPT="${DEMO_GAME_SCRIPT:-id token list:1 link:7:news event:1002 sleep:200 event:1004 \
sleep:200 event:1010 sleep:200 event:1011 sleep:200 event:1012 sleep:${DEMO_PLAY_MS:-2500} exit:0:1:0x80050003}"
export ORNAGAME_LOG="$demo/game.log"
: > "$ORNAGAME_LOG"

if [ "$windowed" = 1 ]; then
  step "opening the launcher on $DISPLAY: press UPDATE, then START to play, or close the window"
  # The stand-in game has no window of its own: what it is told and does is printed here.
  tail -n +1 -f "$ORNAGAME_LOG" > >(sed -u 's/^/  game: /') &
  pids+=($!)
  rc=0
  ORNALAUNCH_STRING_302="$page" "$demo/launcher/ornalaunch" "$token" || rc=$?
  echo "ornalaunch ended with $rc"
else
  step "no display: the launcher runs under Xvfb and the page drives itself"
  first=${ORNA_XVFB_FIRST:-140} last=${ORNA_XVFB_LAST:-149}
  start_private_display "$first" "$last" "$demo/xvfb.txt"
  shots=()
  shoot() { import -window root "$demo/$1.png"; shots+=("$demo/$1.png"); }
  reported() { grep -q -- "$1" "$demo/server-log.txt" 2>/dev/null; }
  wait_for() {  # wait_for PATTERN SECONDS
    local i
    for i in $(seq $(( $2 * 20 ))); do reported "$1" && return 0; sleep 0.05; done
    return 1
  }

  # X11 facts about the launcher's top-level window: its title and whether it is mapped.
  window_state() { xwininfo -id "$1" 2>/dev/null | sed -n 's/^xwininfo: Window id: [^ ]* //p; s/^ *Map State: //p' | tr '\n' ' '; }
  wait_state() {  # wait_state WINDOW TEXT SECONDS: until window_state contains TEXT
    local i
    for i in $(seq $(( $3 * 20 ))); do [[ "$(window_state "$1")" == *"$2"* ]] && return 0; sleep 0.05; done
    return 1
  }

  ORNALAUNCH_STRING_302="$page&auto=1&play=1&close=${DEMO_CLOSE_MS:-2500}" \
    "$demo/launcher/ornalaunch" "$token" >"$demo/ornalaunch.txt" 2>&1 &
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
  window=""
  for w in $(xdotool search --name '^ORNA Launcher$' 2>/dev/null); do
    [[ "$(window_state "$w")" == *IsViewable* ]] && { window=$w; break; }
  done
  [ -n "$window" ] || fail "no mapped window titled \"ORNA Launcher\""
  before_game=$(window_state "$window")

  step "the player presses START; the launcher hides itself while ornagame plays"
  # The button's middle in the page (800 x 600, the page fills the window).
  left=$(xwininfo -id "$window" | sed -n 's/^ *Absolute upper-left X: *//p')
  top=$(xwininfo -id "$window" | sed -n 's/^ *Absolute upper-left Y: *//p')
  xdotool mousemove $(( left + 665 )) $(( top + 502 )) click 1
  for _ in $(seq 400); do grep -q '^list ' "$ORNAGAME_LOG" && break; sleep 0.05; done
  grep -q '^list ' "$ORNAGAME_LOG" || fail "the game never received the server list"
  during_game=$(window_state "$window")
  shoot game
  # The game ends: "Closing..." comes up for a moment, then the page hears of the end.
  closing=0
  for _ in $(seq 1200); do
    xwininfo -root -tree 2>/dev/null | grep -q '"Closing..."' && closing=1
    reported '"call":"l2w_gameEnd"' && break
    sleep 0.05
  done
  reported '"call":"l2w_gameEnd"' || fail "the page never received l2w_gameEnd"
  wait_state "$window" IsViewable 10 || fail "the launcher window was not shown again after the game"
  after_game=$(window_state "$window")
  sleep 0.5
  shoot returned
  sed 's/^/  game: /' "$ORNAGAME_LOG"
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
    [ "$s" != "$demo/game.png" ] || continue
    sd=$(convert "$s" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    awk -v sd="$sd" 'BEGIN { exit !(sd > 0.02) }' || fail "$s is blank (deviation $sd)"
  done

  # The game: the launcher hid its window (renamed for the game to find it) while the game ran,
  # and showed it again under its own title after the end.
  [[ "$before_game" == '"ORNA Launcher" IsViewable ' ]] || fail "before the game the window was: $before_game"
  [[ "$during_game" == '"LAUNCHER_WINDOW" IsUnMapped ' ]] || fail "while the game ran the window was: $during_game"
  [[ "$after_game" == '"ORNA Launcher" IsViewable ' ]] || fail "after the game the window was: $after_game"
  [ "$closing" = 1 ] || fail "no \"Closing...\" window when the game ended"
  # Nothing of the launcher is on the screen while the game runs: where the page was, the root
  # window shows through.
  hidden=$(convert "$demo/game.png" -format '%[fx:int(255*p{250,300}.b)],%[fx:int(255*p{640,400}.b)]' info:)
  [ "$hidden" = "0,0" ] || fail "the launcher's page is still visible while the game runs ($hidden)"
  inside=$(convert "$demo/returned.png" -format '%[fx:int(255*p{250,300}.b)]' info:)
  [ "$inside" -gt 0 ] || fail "the page is not back on the screen after the game"
  # What the game was told over the channel: started with the page's language, the player's
  # serial from the login, the game token (host address and the login's passport), the demo
  # server's list sorted by its first column, a link from the page; and it ran to its end.
  game_saw() { grep -q -- "$1" "$ORNAGAME_LOG" || fail "the game's log lacks \"$1\""; }
  game_saw '^start pid=[0-9]* language=KOR args=1$'
  game_saw '^id 4242$'
  game_saw '^token .*DEMO-PASSPORT$'
  game_saw '^list last=[0-9]* column=1 servers=3 '
  game_saw '^link 7 http://[0-9.:]*/orna/web/7?qmsid=demo|$'  # decorated by the login SDK
  game_saw '^end 0$'
  ! grep -q '^no-reply\|^no launcher' "$ORNAGAME_LOG" || fail "the game missed an answer: $(grep '^no' "$ORNAGAME_LOG")"
  # The page heard each event and the end: exit result (0, 1, 0x80050003) is end code 3 with
  # the high half of the negative third value as detail.
  for e in 1002 1004 1010 1011 1012; do
    reported "\"call\":\"l2w_gameEvent\",\"args\":\[\[\"number\",$e\]" || fail "the page missed game event $e"
  done
  reported '"call":"l2w_gameEnd","args":\[\["number",3\],\["number",32773\]\]' \
    || fail "l2w_gameEnd is not (3, 32773): $(grep -o '"call":"l2w_gameEnd"[^}]*' "$demo/server-log.txt")"

  # The game log: the launcher's stages reach the publisher's endpoint in the order of the run,
  # each naming the one before it: 1 logged in (a generated session: -2 before it), 2 patching,
  # 3 game start, 4 to 8 the game's start-up events, 99 the game's end. End code 3 is not an
  # error the launcher reports.
  stages=$(grep '^GET /[0-9]*\.html ' "$demo/server-log.txt" \
           | sed -n 's/.* stageFrom=\([-0-9]*\) stageTo=\([0-9]*\) type=stage .*/\1>\2/p' | tr '\n' ' ')
  [ "$stages" = "-2>1 1>2 2>3 3>4 4>5 5>6 6>7 7>8 8>99 " ] || fail "game-log stages in order: $stages"
  ! grep -q '^GET /[0-9]*\.html .*type=error' "$demo/server-log.txt" || fail "an error report: $(grep 'type=error' "$demo/server-log.txt")"
  # One session, one player, one machine across every report.
  for k in _sid _oid _mid uid; do
    n=$(grep '^GET /[0-9]*\.html ' "$demo/server-log.txt" | grep -o " $k=[^ ]*" | sort -u | wc -l)
    [ "$n" = 1 ] || fail "the reports carry $n different $k values"
  done
  echo "all checks passed"
fi

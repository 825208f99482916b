#!/usr/bin/env bash
# The launcher's main job on a built-in example: a publisher publishes a generated game on a
# local server, a player's fresh folder is installed, the publisher releases two more versions,
# and the player's folder is patched across them with deltas. Everything stays on 127.0.0.1.
set -euo pipefail
bin=${1:-build}
demo=$bin/demo
rm -rf "$demo"
mkdir -p "$demo"
step() { printf '\n== %s\n' "$*"; }

step "generating a sample game of three versions"
"$bin/tools/samplegame/ornasample" "$demo/game" 3 256 >/dev/null
du -sh "$demo/game/v1" | sed 's/\t.*/ per version/'

step "the publisher makes a key pair and publishes version 1"
publish="$bin/tools/publisher/ornapublish"
"$publish" keygen --private "$demo/publisher.der" --public "$demo/publisher.pub.der"
publish_args=(--tree "$demo/www/orna" --key "$demo/publisher.der" --rules "$demo/game/rules.txt"
              --protect Binaries/ORNA.exe --forbid Binaries/cheat.dll --all-deltas --retry 3 --wait 500)
"$publish" publish "${publish_args[@]}" "$demo/game/v1"

step "starting the local publisher server"
# The secret the server signs login tokens with; the stand-in login SDK checks them with it.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$demo/token-secret"
"$bin/tools/server/ornaserver" --root "$demo/www" --port 0 --log "$demo/gamelog.txt" \
  --token-secret "$demo/token-secret" --user demo:4242:demo-password > "$demo/server.txt" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$demo/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/server.txt")
echo "serving $demo/www at $url (page: $url/launcher/launcher.aspx)"

patcher=("$bin/tools/patcher_cli/ornapatch")
player=(--game "$demo/player" --url "$url/orna" --public-key "$demo/publisher.pub.der")

step "a player's fresh folder is installed"
"${patcher[@]}" update "${player[@]}"

step "the publisher releases versions 2 and 3"
"$publish" publish "${publish_args[@]}" "$demo/game/v1" "$demo/game/v2" "$demo/game/v3"

step "the player's installation is patched across both versions"
"${patcher[@]}" check "${player[@]}" || true
"${patcher[@]}" update "${player[@]}"
full=$(du -sb "$demo/game/v3" | cut -f1)
echo "for comparison: the whole game of version 3 is $((full / 1000)) KB"

step "the result is byte-identical to version 3"
if diff -r --exclude=local.db --exclude=version.ini --exclude='$Patch' --exclude=hd "$demo/game/v3" "$demo/player"; then
  echo "identical"
else
  echo "DIFFERENT" >&2
  exit 1
fi

step "the player logs in at the publisher's front end"
token=$(curl -sf --data 'user=demo&password=demo-password' "$url/login")
# The token is the player's authentication: show its shape, never its signature.
echo "token issued: ${token%:*}:<signature>"
if curl -sf -o /dev/null --data 'user=demo&password=wrong' "$url/login"; then
  echo "a wrong password got a token" >&2
  exit 1
fi
echo "a wrong password is refused"
cat > "$demo/qmcogame.conf" <<CONF
user_name=demo
user_code=$((4242 << 32))
passport=DEMO-PASSPORT
token_secret_file=$demo/token-secret
url_param=qmsid=demo
CONF
echo "the stand-in login SDK accepts it with QMCOGAME_CONFIG=$demo/qmcogame.conf;"
echo "the launcher reports its stages to $url/106529.html (ORNALAUNCH_GAMELOG_HOST=${url#http://})"

#!/usr/bin/env bash
# The launcher's self-update on a built-in example, headless: the publisher makes a code-signing
# key, packs launcher 1.1 into the stand-in installer, signs it and announces 1.1 in the launcher
# information document; a running 1.0 launcher downloads the installer, checks its signature,
# starts it and ends; the installer replaces the launcher and starts it again; 1.1 finds nothing
# to do. The launchers are the headless update probes of the test build (the windowed launcher
# runs the same code from its "loaded" command). Everything stays on 127.0.0.1.
set -euo pipefail
bin=${1:-build}
demo=$(realpath -m "$bin/selfupdate-demo")
rm -rf "$demo"
mkdir -p "$demo/www" "$demo/player"
step() { printf '\n== %s\n' "$*"; }
publish="$bin/tools/publisher/ornapublish"

step "the publisher makes its code-signing key pair (the private half stays here)"
"$publish" keygen --ed25519 --private "$demo/code.der" --public "$demo/code.pub.der"

step "the player has launcher 1.0"
cp "$bin/tests/update_probe_10" "$demo/player/ornalaunch"

step "the publisher packs launcher 1.1 into the installer and signs it"
"$bin/standins/installer/ornainstall" --pack "$bin/tests/update_probe_11" --out "$demo/www/Setup"
"$publish" sign-file --key "$demo/code.der" --version 1.1.0.0 "$demo/www/Setup"
"$publish" verify-file --public-key "$demo/code.pub.der" "$demo/www/Setup"

step "starting the local publisher server"
"$bin/tools/server/ornaserver" --root "$demo/www" --port 0 > "$demo/server.txt" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$demo/server.txt" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/server.txt")
"$publish" launcher-info --doc "$demo/www/launcher.ini" --version 1.1 --installer-url "$url/Setup"
sed 's/^/    /' "$demo/www/launcher.ini"

step "launcher 1.0 runs"
set +e
"$demo/player/ornalaunch" "$url/launcher.ini" "$demo/code.pub.der" "$demo/report.txt"
echo "launcher 1.0 ended with $?"
set -e
for _ in $(seq 200); do grep -q "no-update" "$demo/report.txt" 2>/dev/null && break; sleep 0.1; done
sed 's/^/    /' "$demo/report.txt"
grep -q "^1.1.0.0 no-update" "$demo/report.txt"
cmp -s "$demo/player/ornalaunch" "$bin/tests/update_probe_11"
echo "the player's launcher is now 1.1, and 1.1 found nothing to update"

step "an altered installer is never started"
printf 'X' | dd of="$demo/www/Setup" bs=1 seek=1000 conv=notrunc status=none
cp "$bin/tests/update_probe_10" "$demo/player/ornalaunch"
set +e
"$demo/player/ornalaunch" "$url/launcher.ini" "$demo/code.pub.der" "$demo/report2.txt"
echo "launcher 1.0 went on and ended with $? (10 + result 3: installer not started)"
set -e
sed 's/^/    /' "$demo/report2.txt"

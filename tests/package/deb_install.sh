#!/usr/bin/env bash
# The Linux package as a user gets it: installs the .deb with apt-get, starts `orvalin` from PATH,
# checks /health and a page, stops it, and removes the package again, checking that its files went
# with it. Needs root (or sudo); the service listens on loopback only.
#
# Usage: tests/package/deb_install.sh path/to/orvalin_<version>_<arch>.deb
set -euo pipefail
deb=$(realpath "$1")
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq)

fail() { echo "deb_install: $*" >&2; [ -f "$scratch/out.txt" ] && sed 's/^/  | /' "$scratch/out.txt" >&2; exit 1; }

scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  if [ "$(dpkg-query -W -f='${Status}' orvalin 2>/dev/null)" = "install ok installed" ]; then
    $SUDO "${APT[@]}" remove orvalin >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# One package test at a time on a machine (two checkouts testing at once share dpkg).
exec 9>/tmp/orvalin-deb-install.lock
flock 9

echo "deb_install: contents of $(basename "$deb") ($(du -h "$deb" | cut -f1))"
# Read into variables before matching: with pipefail, `cmd | grep -q` fails whenever grep's early
# exit ends the writer with SIGPIPE (seen on a busy machine with `orvalin --help`).
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
sed 's/^/  /' <<<"$listing"
for f in ./usr/bin/orvalin ./usr/share/doc/orvalin/copyright ./usr/share/orvalin/static/interview.html \
         ./usr/share/applications/orvalin.desktop ./usr/share/icons/hicolor/scalable/apps/orvalin.svg; do
  grep -qx "$f" <<<"$listing" || fail "the package lacks $f"
done
# The pages' browser libraries are not in git: scripts/setup fetches them into static/vendor/, so a
# package built without the set-up would serve pages without QR code, Markdown or highlighting.
for f in qrcode.js markdown-it.min.js purify.min.js highlight.min.js highlight-light.css highlight-dark.css; do
  grep -qx "./usr/share/orvalin/static/vendor/$f" <<<"$listing" ||
    fail "the package lacks the browser library static/vendor/$f"
done
if grep -q "/screenshots" <<<"$listing"; then fail "the package carries stored screenshots"; fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpulse0 libx11-6 libxi6 libxext6 libwebrtc-audio-processing1; do
  grep -q "$lib" <<<"$depends" || fail "the package does not depend on $lib (opened at run time)"
done

$SUDO "${APT[@]}" install "$deb" >"$scratch/apt.txt" 2>&1 || { cat "$scratch/apt.txt" >&2; fail "apt-get install failed"; }
[ "$(command -v orvalin)" = /usr/bin/orvalin ] || fail "orvalin is not on PATH as /usr/bin/orvalin"
command -v desktop-file-validate >/dev/null && desktop-file-validate /usr/share/applications/orvalin.desktop

version=$(orvalin --version)
grep -qx "Orvalin [0-9.]*" <<<"$version" || fail "orvalin --version: $version"
help=$(orvalin --help)
grep -q "/usr/share/orvalin/static" <<<"$help" || fail "orvalin --help does not name the installed pages"

# A stand-in browser: the program opens its sign-in page once it serves.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "$1" >> "%s/opened.txt"\n' "$scratch" > "$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A private home, temporary and log folder; no display, so the screenshot worker ends by itself.
(cd "$scratch" && exec env -i PATH="$scratch/bin:/usr/bin:/bin" HOME="$scratch" TMPDIR="$scratch" XDG_STATE_HOME="$scratch/state" \
   CLIENT_PORT="$port" MO_PORT_SCAN_SPAN=0 MO_BIND_HOST=127.0.0.1 SERVER_WS_URL=ws://127.0.0.1:9/ws/client \
   SERVER_HTTP_BASE=http://127.0.0.1:9 orvalin >"$scratch/out.txt" 2>&1) &
pid=$!

healthy=""
for _ in $(seq 1 100); do
  if body=$(curl -fsS --max-time 1 "http://127.0.0.1:$port/health" 2>/dev/null); then healthy=1; break; fi
  kill -0 "$pid" 2>/dev/null || fail "orvalin ended before it served"
  sleep 0.2
done
[ -n "$healthy" ] || fail "no /health answer on port $port"
echo "$body" | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["app"] != "Orvalin")' ||
  fail "/health answered: $body"
page=$(curl -fsS --max-time 5 "http://127.0.0.1:$port/interview") || fail "GET /interview failed"
[ "$page" = "$(cat /usr/share/orvalin/static/interview.html)" ] || fail "/interview is not the installed page"
curl -fsS --max-time 5 -o /dev/null "http://127.0.0.1:$port/static/vendor/qrcode.js" || fail "the QR code library is not served"

for _ in $(seq 1 50); do [ -s "$scratch/opened.txt" ] && break; sleep 0.2; done
[ "$(cat "$scratch/opened.txt" 2>/dev/null)" = "http://127.0.0.1:$port/login" ] || fail "the sign-in page was not opened"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "orvalin exited with status $status after SIGTERM"
[ "$(tail -n 1 "$scratch/out.txt")" = "Stopped" ] || fail "\"Stopped\" is not the last line"

$SUDO "${APT[@]}" remove orvalin >"$scratch/apt.txt" 2>&1 || { cat "$scratch/apt.txt" >&2; fail "apt-get remove failed"; }
for f in /usr/bin/orvalin /usr/libexec/orvalin /usr/share/orvalin /usr/share/applications/orvalin.desktop \
         /usr/share/doc/orvalin/copyright; do
  [ ! -e "$f" ] || fail "$f is still there after the removal"
done
echo "deb_install: installed, served /health and /interview from /usr/share/orvalin, stopped, removed"

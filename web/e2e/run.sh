#!/usr/bin/env bash
# Browser tests of the page against the real `kelvory serve`.
#
#   web/e2e/run.sh [BUILD_DIR]        (default: <repo>/build, or $KELVORY_BUILD_DIR)
#
# Uses BUILD_DIR/kelvory and, when built, BUILD_DIR/kelvory_e2e_fakes (model server and WhatsApp
# container). Builds the page when its sources are newer than web/dist and copies it into
# BUILD_DIR/static. Starts the server on a free port with a temporary data home, and runs the
# suites (every web/e2e/*.test.mjs, page.test.mjs first, or the files named by E2E_SUITE) in
# headless Debian chromium, one after another against the same server.
# Screenshots go to <repo>/build/screens (or $E2E_SCREENS).
set -euo pipefail

WEB="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOT="$(dirname "$WEB")"
BUILD="${1:-${KELVORY_BUILD_DIR:-$ROOT/build}}"
BUILD="$(cd "$BUILD" && pwd)"
BIN="$BUILD/kelvory"
FAKES="$BUILD/kelvory_e2e_fakes"
SCREENS="${E2E_SCREENS:-$ROOT/build/screens}"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"

[ -x "$BIN" ] || { echo "e2e: $BIN is not built" >&2; exit 1; }
[ -x "$CHROMIUM" ] || { echo "e2e: $CHROMIUM is missing (scripts/setup installs it)" >&2; exit 1; }
[ -d "$WEB/node_modules/playwright-core" ] || (cd "$WEB" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

# The page: rebuild when a source is newer than the last build, then copy it beside the binary.
if [ ! -f "$WEB/dist/index.html" ] || \
   [ -n "$(find "$WEB/src" "$WEB/public" "$WEB/avatars" "$WEB/index.html" "$WEB/vite.config.ts" "$WEB/package.json" -newer "$WEB/dist/index.html" -print -quit)" ]; then
  (cd "$WEB" && npm run --silent build >/dev/null)
fi
mkdir -p "$BUILD/static"
cp -R "$WEB/dist/." "$BUILD/static/"

TMP="$(mktemp -d)"
SERVER_PID=""
FAKES_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "$FAKES_PID" ] && kill "$FAKES_PID" 2>/dev/null && wait "$FAKES_PID" 2>/dev/null || true
  [ -n "${E2E_KEEP_LOG:-}" ] && cp "$TMP/server.err" "$E2E_KEEP_LOG" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

export BREVANT_HOME="$TMP/home"
mkdir -p "$BREVANT_HOME/data/chat_history" "$TMP/userhome" "$TMP/bin" "$SCREENS"

# Outside services: the fakes, when built. They stop when this script closes their input.
FAKES_JSON="{}"
if [ -x "$FAKES" ]; then
  mkfifo "$TMP/fakes.in"
  "$FAKES" "$TMP/fakes" <"$TMP/fakes.in" >"$TMP/fakes.out" 2>"$TMP/fakes.err" &
  FAKES_PID=$!
  exec 3>"$TMP/fakes.in"
  for _ in $(seq 1 100); do [ -s "$TMP/fakes.out" ] && break; sleep 0.1; done
  FAKES_JSON="$(head -n1 "$TMP/fakes.out")"
  [ -n "$FAKES_JSON" ] || { echo "e2e: fakes did not start" >&2; cat "$TMP/fakes.err" >&2; exit 1; }
else
  echo "e2e: $FAKES is not built: scenarios that need the model or WhatsApp are skipped" >&2
fi

# config.yaml, the selected chats and two saved conversations.
node "$WEB/e2e/seed.mjs" "$BREVANT_HOME" "$FAKES_JSON"
# The facts of the memory screen, written by our own registry code into the index of the data home.
if [ -x "$FAKES" ]; then "$FAKES" --memory; fi

# The server prints its address with the token and opens it with xdg-open: ours only records it.
cat >"$TMP/bin/xdg-open" <<'SH'
#!/bin/sh
printf '%s\n' "$1" >>"$E2E_OPENED"
SH
chmod +x "$TMP/bin/xdg-open"
export E2E_OPENED="$TMP/opened.txt"

PORT="$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
MODEL_URL="$(node -e "const j=JSON.parse(process.argv[1]);console.log(j.model||'')" "$FAKES_JSON")"
WA_DIR="$(node -e "const j=JSON.parse(process.argv[1]);console.log(j.whatsapp||'')" "$FAKES_JSON")"
# The WhatsApp container goes into the data home's .env, where the server reads its settings (and
# where the Connections screen changes it); so do the fake Microsoft identity platform and Graph.
printf 'WHATSAPP_CONTAINER=%s\n' "${WA_DIR:-$TMP/no-whatsapp}" >"$BREVANT_HOME/.env"
node -e "const g=(JSON.parse(process.argv[1]).graph)||{};for(const [k,v] of Object.entries(g))console.log(k+'='+v)" "$FAKES_JSON" >>"$BREVANT_HOME/.env"
# The model download host (the embedding model's files).
node -e "const m=JSON.parse(process.argv[1]).models;if(m)console.log('MODELS_BASE_URL='+m)" "$FAKES_JSON" >>"$BREVANT_HOME/.env"
# The business systems' fakes stand in for their service addresses (ZENDESK_BASE_URL, ...).
node -e "const g=(JSON.parse(process.argv[1]).env)||{};for(const [k,v] of Object.entries(g))console.log(k+'='+v)" "$FAKES_JSON" >>"$BREVANT_HOME/.env"
# Telegram: the fake TDLib library with one scripted account, when built.
TG_ID=""
TDJSON=""
if [ -f "$BUILD/fake_tdjson.so" ]; then
  TG_ID="12345"
  TDJSON="$BUILD/fake_tdjson.so"
fi

env -u DISPLAY -u WAYLAND_DISPLAY -u BREVANT_BASE_URL -u BREVANT_API_KEY -u WHATSAPP_CONTAINER \
  -u AZURE_CLIENT_ID -u AZURE_TENANT_ID -u MS_AUTHORITY_HOST -u GRAPH_BASE_URL \
  HOME="$TMP/userhome" XDG_CONFIG_HOME="$TMP/userhome/.config" PATH="$TMP/bin:$PATH" \
  OPENAI_API_KEY="sk-e2e-test" OPENAI_BASE_URL="${MODEL_URL:-http://127.0.0.1:9/v1}" \
  TG_API_ID="$TG_ID" TG_API_HASH="e2e" TDJSON_PATH="$TDJSON" \
  "$BIN" serve --port "$PORT" >"$TMP/server.out" 2>"$TMP/server.err" &
SERVER_PID=$!

URL=""
for _ in $(seq 1 150); do
  URL="$(grep -o "http://127.0.0.1:$PORT/?t=[A-Za-z0-9_-]*" "$TMP/server.out" 2>/dev/null | head -n1 || true)"
  [ -n "$URL" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "e2e: server exited" >&2; cat "$TMP/server.err" >&2; exit 1; }
  sleep 0.2
done
[ -n "$URL" ] || { echo "e2e: no address from the server" >&2; cat "$TMP/server.err" >&2; exit 1; }

if [ -n "${E2E_SUITE:-}" ]; then
  SUITES=($E2E_SUITE)
else
  SUITES=("$WEB/e2e/page.test.mjs")
  for f in "$WEB"/e2e/*.test.mjs; do [ "$f" = "$WEB/e2e/page.test.mjs" ] || SUITES+=("$f"); done
fi

# One test run per file, in the order above (the runner would sort the files, and the first-run
# screens of page.test.mjs must come first).
set +e
rc=0
for suite in "${SUITES[@]}"; do
  E2E_URL="$URL" E2E_SCREENS="$SCREENS" E2E_FAKES="$FAKES_JSON" E2E_HOME="$BREVANT_HOME" E2E_USER_HOME="$TMP/userhome" CHROMIUM="$CHROMIUM" \
    E2E_EMBED_FIXTURE="$BUILD/fixtures/embed" E2E_BUILD="$BUILD" \
    node --test --test-concurrency=1 "$suite" || rc=1
done
set -e
if [ $rc -ne 0 ]; then
  echo "---- server stderr (last 40 lines) ----" >&2
  tail -n 40 "$TMP/server.err" >&2
fi
exit $rc

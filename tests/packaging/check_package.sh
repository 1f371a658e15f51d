#!/usr/bin/env bash
# The Debian package made from a built tree: its control fields and file list, ownership and
# modes, the desktop entry and AppStream data validated, lintian without errors (where lintian
# is installed), and the program run from a throwaway root (dpkg -x) to show that the tree is
# relocatable: it prints its version and serves its page from beside itself.
# Usage: check_package.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/kelvory-assistant_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvory-assistant ] || fail "Package"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture"
depends="$(field Depends)"
for d in libc6 libsqlite3-0 ffmpeg tesseract-ocr-rus poppler-utils; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done

# Files: the program's folder, the link, the desktop integration; root-owned, nothing writable
# by group or others.
dpkg-deb -c "$deb" >"$work/list"
for f in ./usr/lib/kelvory-assistant/kelvory ./usr/lib/kelvory-assistant/static/index.html \
         ./usr/lib/kelvory-assistant/libtdjson.so ./usr/lib/kelvory-assistant/libonnxruntime.so \
         ./usr/share/applications/kelvory-assistant.desktop ./usr/share/metainfo/io.kelvory.Assistant.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/kelvory-assistant.svg \
         ./usr/share/icons/hicolor/48x48/apps/kelvory-assistant.png \
         ./usr/share/icons/hicolor/256x256/apps/kelvory-assistant.png \
         ./usr/share/man/man1/kelvory.1.gz ./usr/share/doc/kelvory-assistant/copyright; do
  grep -q " $f\$" "$work/list" || fail "missing $f"
done
grep -q ' ./usr/bin/kelvory -> ../lib/kelvory-assistant/kelvory$' "$work/list" || fail "no /usr/bin/kelvory link"
if [ -n "$(find "$build" -maxdepth 1 -name 'kelvory_window.so')" ]; then
  grep -q ' ./usr/lib/kelvory-assistant/kelvory_window.so$' "$work/list" || fail "missing the window module"
fi
awk '$2 != "root/root" {print}' "$work/list" | grep . && fail "files not owned by root"
awk '$1 !~ /^l/ && (substr($1,6,1) == "w" || substr($1,9,1) == "w") {print}' "$work/list" | grep . && fail "writable by others"

# Desktop entry and AppStream data.
mkdir -p "$work/root"
dpkg -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/kelvory-assistant.desktop" || fail "desktop entry"
appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/io.kelvory.Assistant.metainfo.xml" >"$work/as.log" 2>&1 \
  || { cat "$work/as.log"; fail "AppStream data"; }

# lintian: errors fail, warnings are listed.
if command -v lintian >/dev/null 2>&1; then
  lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
  grep '^W:' "$work/lintian.log" || true
  if grep -q '^E:' "$work/lintian.log"; then grep '^E:' "$work/lintian.log"; fail "lintian errors"; fi
fi

# The relocated program: its version, and its page served from beside it.
exe="$work/root/usr/bin/kelvory"
[ "$("$exe" --version)" = "$version" ] || fail "--version from the relocated tree"
export HOME="$work/home" BREVANT_HOME="$work/home/data"
unset KELVORY_STATIC TDJSON_PATH ONNXRUNTIME_PATH
mkdir -p "$HOME"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$exe" serve --no-browser --port "$port" >"$work/serve.log" 2>&1 &
server_pid=$!
# The page's files come from the packaged folder: a built asset, byte for byte.
asset="$(cd "$work/root/usr/lib/kelvory-assistant/static/assets" && ls | grep '\.js$' | head -1)"
[ -n "$asset" ] || fail "no page assets in the package"
for _ in $(seq 1 100); do
  if curl -sf -o "$work/asset" "http://127.0.0.1:$port/assets/$asset" 2>/dev/null; then break; fi
  sleep 0.2
done
[ -s "$work/asset" ] || { cat "$work/serve.log"; fail "the relocated server did not serve its page"; }
cmp -s "$work/asset" "$work/root/usr/lib/kelvory-assistant/static/assets/$asset" || fail "the page is not the packaged one"
echo "package ok: $(basename "$deb")"

#!/usr/bin/env bash
# The application icon in the sizes of the hicolor theme, drawn from its SVG.
# Usage: make_icons.sh SVG OUTDIR   (writes OUTDIR/<size>x<size>/kelvory-assistant.png)
set -euo pipefail
svg="$1"
out="$2"
for size in 48 128 256; do
  mkdir -p "$out/${size}x${size}"
  rsvg-convert --width "$size" --height "$size" --output "$out/${size}x${size}/kelvory-assistant.png" "$svg"
done

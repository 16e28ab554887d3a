#!/usr/bin/env bash
# Draws the hicolor PNG icons of zelvorant-helm.svg with ImageMagick's own primitives (Debian's
# ImageMagick has no SVG reader without extra delegates): the same rounded tile, gradient H and bar.
#   render.sh OUT_DIR    writes OUT_DIR/<size>x<size>/apps/zelvorant-helm.png for 16 to 512
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tile='roundrectangle 16,16,495,495,96,96'
letter="path 'M136 112h72v112h96V112h72v288h-72V288h-96v112h-72z'"
# The interface's logo gradient, left to right: #0ea5e9, #6366f1, #8b5cf6.
convert -define gradient:direction=east -size 256x512 gradient:'#0ea5e9-#6366f1' \
  \( -define gradient:direction=east -size 256x512 gradient:'#6366f1-#8b5cf6' \) +append "$work/gradient.png"
convert -size 512x512 xc:black -fill white -draw "$letter" \
  -fill none -stroke white -strokewidth 12 -draw "$tile" "$work/mask.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "$work/ink.png"
convert -size 512x512 xc:none -fill '#050507' -draw "$tile" \
  "$work/ink.png" -compose over -composite \
  -fill '#64748b' -draw 'roundrectangle 136,424,375,439,8,8' "$work/512.png"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$out/${size}x${size}/apps"
  convert "$work/512.png" -filter Lanczos -resize "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time "PNG32:$out/${size}x${size}/apps/zelvorant-helm.png"
done

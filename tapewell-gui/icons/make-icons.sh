#!/bin/sh
# Draws the Depthglass icon set with ImageMagick: a dark rounded square with a
# depth ladder, bid bars (green) growing left from the centre line and ask
# bars (red) growing right. Run once; the outputs are committed.
#   icons/256x256.png, 128x128.png, 32x32.png (RGBA), icon.ico (16..256)
set -eu
cd "$(dirname "$0")"

# Geometry on a 256 x 256 canvas; smaller sizes are scaled down from it.
draw_master() {
    convert -size 256x256 xc:none \
        -fill '#161b22' -draw 'roundrectangle 8,8 247,247 44,44' \
        -fill '#2ea043' \
        -draw 'rectangle 84,50 123,73' \
        -draw 'rectangle 60,84 123,107' \
        -draw 'rectangle 36,118 123,141' \
        -draw 'rectangle 70,152 123,175' \
        -draw 'rectangle 50,186 123,209' \
        -fill '#da3633' \
        -draw 'rectangle 133,50 200,73' \
        -draw 'rectangle 133,84 178,107' \
        -draw 'rectangle 133,118 160,141' \
        -draw 'rectangle 133,152 214,175' \
        -draw 'rectangle 133,186 188,209' \
        -fill '#8b949e' -draw 'rectangle 127,42 129,217' \
        "$1"
}

# Reproducible files: no timestamps or other metadata chunks.
png_opts='-strip -define png:exclude-chunks=date,time'

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
draw_master "$tmp/master.png"

# shellcheck disable=SC2086  # png_opts is a list of options
convert "$tmp/master.png" $png_opts PNG32:256x256.png
# shellcheck disable=SC2086
convert "$tmp/master.png" -resize 128x128 $png_opts PNG32:128x128.png
# shellcheck disable=SC2086
convert "$tmp/master.png" -resize 32x32 $png_opts PNG32:32x32.png
convert "$tmp/master.png" -strip -define icon:auto-resize=256,48,32,16 icon.ico

#!/usr/bin/env bash
# Makes a short sample clip with the FFmpeg build's test sources and encodes it.
set -euo pipefail
build=${1:-build}
prefix=$(tools/deps.sh --prefix)
out=$build/demo
mkdir -p "$out"
clip=$out/sample.y4m
if [ ! -s "$clip" ]; then
    "$prefix/bin/ffmpeg" -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=4 \
        -pix_fmt yuv420p -f yuv4mpegpipe "$clip"
fi
"$build/ovra" --version
# The defaults: constant rate factor 23 with MB-tree and adaptive quantisation.
"$build/ovra" --no-progress -o "$out/sample.264" "$clip"
echo "demo: wrote $out/sample.264 from $clip"

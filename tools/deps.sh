#!/usr/bin/env bash
# Installs what ovra builds with, and builds FFmpeg and FFMS2 from Debian's
# source packages (external libraries off; only the native encoders the tests
# use to make inputs: rawvideo, MPEG-4, MJPEG, FFV1, MPEG-2) into a cache
# prefix outside the clone, keyed by their versions.  Idempotent: a second run
# with a finished prefix only prints it.
#
#   tools/deps.sh             install + build, print the prefix on the last line
#   tools/deps.sh --prefix    print the prefix of an existing build (no work)
#   tools/deps.sh --media     print the folder of the sample camera clips (no work)
#   tools/deps.sh --avs       print the prefix of the AviSynth+ build (no work)
#
# OVRA_DEPS_CACHE overrides the cache root (default ~/.cache/ovra-deps).
set -euo pipefail

CACHE_ROOT=${OVRA_DEPS_CACHE:-$HOME/.cache/ovra-deps}
SUITE=trixie
# Bump when the build lines below change, so cached prefixes are rebuilt.
RECIPE=3
SRC_LIST=/etc/apt/sources.list.d/ovra-deb-src.sources

log() { printf 'deps: %s\n' "$*" >&2; }

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi

# Packages of the build itself.  Never FFmpeg's or FFMS2's binary packages:
# those pull in third-party encoder libraries.
PKGS=(build-essential cmake ninja-build pkg-config git xz-utils ca-certificates
      libgtest-dev libgmock-dev libbenchmark-dev
      nasm autoconf automake libtool zlib1g-dev dpkg-dev
      clang libclang-rt-14-dev
      # test tools: container read-back and a browser that plays MP4
      mkvtoolnix chromium)

find_prefix() {
    # A finished prefix carries a stamp; take the newest one.
    ls -d "$CACHE_ROOT"/ffmpeg-*-ffms2-*-r"$RECIPE" 2>/dev/null | while read -r d; do
        [ -f "$d/.complete" ] && echo "$d"
    done | sort | tail -n 1
}

# Real camera and phone footage for the tests, taken from Debian packages
# that ship sample videos (downloaded as .deb files and unpacked, never
# installed): a physics-lesson set (falling balls, carts; MPEG-4, VP9 and
# H.264 in AVI, MP4 and Ogg), a short bird clip and a phone recording.
MEDIA_RECIPE=1
MEDIA_DIR="$CACHE_ROOT/media-$MEDIA_RECIPE"
MEDIA_DEBS=(python3-mecavideo python3-imageio forensics-samples-files)

if [ "${1:-}" = "--media" ]; then
    [ -f "$MEDIA_DIR/.complete" ] || { log "no sample media in $MEDIA_DIR; run tools/deps.sh"; exit 1; }
    echo "$MEDIA_DIR"
    exit 0
fi

fetch_media() {
    [ -f "$MEDIA_DIR/.complete" ] && return 0
    local tmp
    tmp=$(mktemp -d)
    ( cd "$tmp" && apt-get download "${MEDIA_DEBS[@]}" >/dev/null 2>&1 ) || {
        $SUDO apt-get update -qq
        ( cd "$tmp" && apt-get download "${MEDIA_DEBS[@]}" >/dev/null ) || { log "download of the sample media failed"; rm -rf "$tmp"; return 1; }
    }
    mkdir -p "$MEDIA_DIR"
    for d in "$tmp"/*.deb; do dpkg-deb -x "$d" "$tmp/x"; done
    find "$tmp/x" -type f \( -name '*.mp4' -o -name '*.avi' -o -name '*.ogv' \) -exec cp {} "$MEDIA_DIR/" \;
    rm -rf "$tmp"
    touch "$MEDIA_DIR/.complete"
    log "sample media in $MEDIA_DIR"
}

if [ "${1:-}" = "--prefix" ]; then
    p=$(find_prefix)
    [ -n "$p" ] || { log "no dependency build in $CACHE_ROOT; run tools/deps.sh"; exit 1; }
    echo "$p"
    exit 0
fi

# AviSynth+ (the frame server the avs input loads), built from the source
# tarball in shared/vendor beside the clone; see the end of this script.
AVS_VER=3.7.5
AVS_RECIPE=1
AVS_PREFIX="$CACHE_ROOT/avisynthplus-$AVS_VER-r$AVS_RECIPE"

if [ "${1:-}" = "--avs" ]; then
    [ -f "$AVS_PREFIX/.complete" ] || { log "no AviSynth+ build in $AVS_PREFIX; run tools/deps.sh"; exit 1; }
    echo "$AVS_PREFIX"
    exit 0
fi

missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$SRC_LIST" ]; then
    mirror=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -m1 debian.org/debian$ || true)
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
    log "adding deb-src entry for $SUITE ($mirror)"
    $SUDO tee "$SRC_LIST" >/dev/null <<SRC
Types: deb-src
URIs: $mirror
Suites: $SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
fi

# Only the deb-src entry above lists source packages, so the newest version
# shown is the one of $SUITE.
srcver() { apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -n 1; }
FFMPEG_DEB=$(srcver ffmpeg)
FFMS_DEB=$(srcver ffms2)
if [ -z "$FFMPEG_DEB" ] || [ -z "$FFMS_DEB" ]; then
    $SUDO apt-get update -qq
    FFMPEG_DEB=$(srcver ffmpeg); FFMS_DEB=$(srcver ffms2)
fi
[ -n "$FFMPEG_DEB" ] && [ -n "$FFMS_DEB" ] || { log "cannot find ffmpeg/ffms2 source packages in $SUITE"; exit 1; }
FFMPEG_VER=${FFMPEG_DEB#*:}; FFMPEG_VER=${FFMPEG_VER%%-*}; FFMPEG_VER=${FFMPEG_VER%%+*}
FFMS_VER=${FFMS_DEB#*:}; FFMS_VER=${FFMS_VER%%-*}; FFMS_VER=${FFMS_VER%%+*}

mkdir -p "$CACHE_ROOT"
fetch_media

PREFIX="$CACHE_ROOT/ffmpeg-$FFMPEG_VER-ffms2-$FFMS_VER-r$RECIPE"
# In a subshell, so that the early exit of a cached build still reaches the
# AviSynth+ section after it.
(
if [ -f "$PREFIX/.complete" ]; then
    log "using cached build in $PREFIX"
    echo "$PREFIX"
    exit 0
fi

JOBS=$(nproc 2>/dev/null || echo 4)
WORK="$CACHE_ROOT/src-$FFMPEG_VER-$FFMS_VER"
mkdir -p "$WORK" "$PREFIX"
cd "$WORK"

fetch() { # package, tarball pattern
    local t
    t=$(ls $2 2>/dev/null | head -n 1 || true)
    if [ -z "$t" ]; then
        # ffms2's .dsc and diff are missing on the mirror and apt-get then fails;
        # its upstream tarball, which does arrive, is all we need.
        apt-get source --download-only "$1/$SUITE" >/dev/null 2>&1 || true
        t=$(ls $2 2>/dev/null | head -n 1 || true)
    fi
    [ -n "$t" ] || { log "download of the $1 source failed"; exit 1; }
    rm -rf "$1"; mkdir "$1"
    tar -xf "$t" -C "$1" --strip-components=1
}

if [ ! -f "$PREFIX/.ffmpeg-complete" ]; then
    log "building ffmpeg $FFMPEG_DEB"
    fetch ffmpeg 'ffmpeg_*.orig.tar.*[!c]'
    ( cd ffmpeg && ./configure --prefix="$PREFIX" --disable-doc \
          --disable-encoders --enable-encoder=rawvideo,wrapped_avframe,mpeg4,mjpeg,ffv1,mpeg2video \
          --disable-autodetect --enable-zlib --disable-debug --enable-shared --disable-static \
          --extra-ldflags="-Wl,-rpath,$PREFIX/lib" \
          >"$WORK/ffmpeg-configure.log" 2>&1 \
      && make -j"$JOBS" >"$WORK/ffmpeg-build.log" 2>&1 && make install >>"$WORK/ffmpeg-build.log" 2>&1 ) \
      || { log "ffmpeg build failed; see $WORK/ffmpeg-*.log"; tail -n 30 "$WORK"/ffmpeg-*.log >&2; exit 1; }
    touch "$PREFIX/.ffmpeg-complete"
fi

log "building ffms2 $FFMS_DEB"
fetch ffms2 'ffms2_*.orig.tar.*[!c]'
export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
export LDFLAGS="-L$PREFIX/lib -Wl,-rpath,$PREFIX/lib"
( cd ffms2 && mkdir -p src/config && autoreconf -if >"$WORK/ffms2-build.log" 2>&1 \
  && ./configure --prefix="$PREFIX" --enable-shared --disable-static >>"$WORK/ffms2-build.log" 2>&1 \
  && make -j"$JOBS" >>"$WORK/ffms2-build.log" 2>&1 && make install >>"$WORK/ffms2-build.log" 2>&1 ) \
  || { log "ffms2 build failed; see $WORK/ffms2-build.log"; tail -n 30 "$WORK/ffms2-build.log" >&2; exit 1; }

echo "ffmpeg $FFMPEG_DEB, ffms2 $FFMS_DEB" >"$PREFIX/.complete"
cd /
rm -rf "$WORK"
log "built into $PREFIX"
echo "$PREFIX"
)

# AviSynth+ from its source tarball: <clone>/../shared/vendor, or beside the
# main checkout when this clone is a git worktree, or $OVRA_VENDOR_DIR.
# Without the tarball the real-library tests of the avs input are skipped.
build_avisynth() {
    local repo tarball="" d common work
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    common=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    for d in "${OVRA_VENDOR_DIR:-}" "$repo/../shared/vendor" ${common:+"$common/../../shared/vendor"}; do
        if [ -n "$d" ] && [ -f "$d/avisynthplus-$AVS_VER-core.tar.gz" ]; then
            tarball="$d/avisynthplus-$AVS_VER-core.tar.gz"
            break
        fi
    done
    if [ -f "$AVS_PREFIX/.complete" ]; then
        log "using cached AviSynth+ in $AVS_PREFIX"
        return 0
    fi
    if [ -z "$tarball" ]; then
        log "no avisynthplus-$AVS_VER-core.tar.gz in ../shared/vendor; skipping AviSynth+"
        return 0
    fi
    log "building AviSynth+ $AVS_VER"
    work="$CACHE_ROOT/src-avisynthplus-$AVS_VER"
    rm -rf "$work" "$AVS_PREFIX"
    mkdir -p "$work"
    tar -xzf "$tarball" -C "$work" --strip-components=1
    ( cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_PLUGINS=OFF \
          -DCMAKE_INSTALL_PREFIX="$AVS_PREFIX" -DCMAKE_INSTALL_LIBDIR=lib >"$CACHE_ROOT/avisynthplus-build.log" 2>&1 \
      && cmake --build "$work/build" -j "${JOBS:-$(nproc)}" >>"$CACHE_ROOT/avisynthplus-build.log" 2>&1 \
      && cmake --install "$work/build" >>"$CACHE_ROOT/avisynthplus-build.log" 2>&1 ) \
      || { log "AviSynth+ build failed; see $CACHE_ROOT/avisynthplus-build.log"; tail -n 30 "$CACHE_ROOT/avisynthplus-build.log" >&2; exit 1; }
    [ -f "$AVS_PREFIX/lib/libavisynth.so" ] || { log "AviSynth+ installed no lib/libavisynth.so"; exit 1; }
    echo "AviSynth+ $AVS_VER" >"$AVS_PREFIX/.complete"
    rm -rf "$work" "$CACHE_ROOT/avisynthplus-build.log"
    log "AviSynth+ built into $AVS_PREFIX"
}
build_avisynth

#!/usr/bin/env bash
# check_interface.sh: checks of the library's edge from outside, run by ctest.
#   header  SRC CC CXX        ovra.h compiles alone as C99 and as C++
#   exports SRC LIB           the shared library exports exactly the ovra_ names ovra.h declares
#   install SRC BUILD CC      an installed tree links a C program with pkg-config, shared and static,
#                             and its program runs moved elsewhere without the build's dependency prefix
set -euo pipefail
mode=$1; src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $mode in
header)
    cc=$3; cxx=$4
    printf '#include "ovra.h"\nint main(void) { ovra_param_t p; ovra_param_default(&p); return p.i_width; }\n' >"$tmp/h.c"
    "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I"$src" -c "$tmp/h.c" -o "$tmp/h_c.o"
    "$cxx" -x c++ -std=c++11 -pedantic -Wall -Wextra -Werror -I"$src" -c "$tmp/h.c" -o "$tmp/h_cxx.o"
    echo "ovra.h compiles alone as C99 and C++"
    ;;
exports)
    lib=$3
    grep -oE '\bovra_[a-z0-9_]+ *[\(\[]' "$src/ovra.h" | grep -oE 'ovra_[a-z0-9_]+' | sort -u >"$tmp/declared"
    # what the dynamic symbol table defines, less the linker's own section markers
    nm -D --defined-only "$lib" | awk '{print $NF}' | grep -vxE '_init|_fini|_edata|_end|__bss_start' | sort -u >"$tmp/exported"
    if ! diff -u "$tmp/declared" "$tmp/exported" >"$tmp/diff"; then
        echo "exported symbols differ from those ovra.h declares (- declared only, + exported only):"
        grep -E '^[-+][^-+]' "$tmp/diff" | head -50
        exit 1
    fi
    echo "$(wc -l <"$tmp/exported") symbols exported, all declared in ovra.h"
    ;;
install)
    build=$3; cc=$4
    cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
    for f in include/ovra.h lib/libovra.a lib/pkgconfig/ovra.pc bin/ovra; do
        [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
    done
    ls "$tmp/prefix"/lib/libovra.so* >/dev/null
    export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
    # shared: found through the installed libdir only
    "$cc" -std=c99 -Wall -Werror $(pkg-config --cflags ovra) "$src/tests/c_api/encode_clip.c" \
        $(pkg-config --libs ovra) -o "$tmp/shared_prog"
    # (read whole first: grep -q leaving early would fail the pipe under pipefail)
    libs=$(LD_LIBRARY_PATH="$tmp/prefix/lib" ldd "$tmp/shared_prog")
    case $libs in *"$tmp/prefix/lib/libovra.so"*) ;; *) echo "not linked to the installed library: $libs"; exit 1 ;; esac
    LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/shared_prog" "$tmp/shared.264" "$tmp/shared.yuv"
    # static: the whole program linked statically from pkg-config's private libraries
    "$cc" -std=c99 -Wall -Werror -static $(pkg-config --cflags ovra) "$src/tests/c_api/encode_clip.c" \
        $(pkg-config --static --libs ovra) -o "$tmp/static_prog"
    if ldd "$tmp/static_prog" >/dev/null 2>&1; then echo "static program is dynamic"; exit 1; fi
    "$tmp/static_prog" "$tmp/static.264" "$tmp/static.yuv"
    [ -s "$tmp/shared.264" ] && cmp "$tmp/shared.264" "$tmp/static.264" && cmp "$tmp/shared.yuv" "$tmp/static.yuv"
    echo "installed tree links and encodes from C, shared and static, with identical output"

    # The program, the prefix moved elsewhere: no runtime path of it or of the
    # libraries installed with it leads into the build or the dependency
    # prefix it was built against, and it loads every library from the prefix.
    deps=$(sed -n 's/^OVRA_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    cp -a "$tmp/prefix" "$tmp/moved"
    rm -rf "$tmp/prefix"
    for f in "$tmp/moved/bin/ovra" "$tmp/moved"/lib/*.so*; do
        [ -L "$f" ] && continue
        paths=$(readelf -d "$f" | grep -E 'R(UN)?PATH' || true)
        case $paths in *"$build"* | *"${deps:-/nonexistent}"* | *"$tmp/prefix"*)
            echo "$f looks for libraries where it was built: $paths"; exit 1 ;;
        esac
    done
    libs=$(env -u LD_LIBRARY_PATH ldd "$tmp/moved/bin/ovra")
    case $libs in *"not found"* | *"${deps:-/nonexistent}"*) echo "the moved program does not load from its prefix: $libs"; exit 1 ;; esac
    head -c $((64 * 48 * 3 / 2 * 3)) /dev/zero >"$tmp/clip.yuv"
    # with the dependency prefix hidden behind an empty folder, where a
    # mount namespace of our own can be had
    if [ -n "$deps" ] && [ -d "$deps" ] && unshare -m true 2>/dev/null; then
        env -u LD_LIBRARY_PATH unshare -m sh -c 'mount -t tmpfs none "$1" && [ -z "$(ls -A "$1")" ] && shift && exec "$@"' \
            sh "$deps" "$tmp/moved/bin/ovra" --quiet --qp 20 -o "$tmp/moved.mkv" "$tmp/clip.yuv" 64x48
        hidden=" with the dependency prefix hidden"
    else
        env -u LD_LIBRARY_PATH "$tmp/moved/bin/ovra" --quiet --qp 20 -o "$tmp/moved.mkv" "$tmp/clip.yuv" 64x48
        hidden=""
    fi
    [ -s "$tmp/moved.mkv" ]
    echo "the installed program runs from a moved prefix$hidden"
    ;;
*)
    echo "unknown mode $mode"; exit 2 ;;
esac

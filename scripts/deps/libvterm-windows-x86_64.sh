# libvterm as a static library for Windows. Its Makefile drives the build machine's libtool, so
# the seven C files are compiled directly (the encoding tables are generated in the source
# package already). Args: source, work, final prefix, staging.
deps_recipe() {
  local src="$1" work="$2" final="$3" stage="$4"
  local cc=("$deps_mingw-gcc-posix") f
  command -v ccache >/dev/null && cc=(ccache "${cc[@]}")
  mkdir -p "$work/obj" "$stage/lib/pkgconfig" "$stage/include"
  for f in "$src"/src/*.c; do
    deps_logged "$work/build.log" "${cc[@]}" -std=c99 -O2 -Wall -I"$src/include" \
      -c "$f" -o "$work/obj/$(basename "$f" .c).o" || return 1
  done
  deps_logged "$work/ar.log" "$deps_mingw-ar" rcs "$stage/lib/libvterm.a" "$work"/obj/*.o || return 1
  cp "$src/include/vterm.h" "$src/include/vterm_keycodes.h" "$stage/include/" || return 1
  local version
  version=$(sed -n 's/^#define VTERM_VERSION_\(MAJOR\|MINOR\) *\([0-9]*\).*/\2/p' "$src/include/vterm.h" | paste -sd.)
  cat >"$stage/lib/pkgconfig/vterm.pc" <<PC
prefix=$final
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: vterm
Description: Abstract VT220/Xterm/ECMA-48 emulation library
Version: $version
Libs: -L\${libdir} -lvterm
Cflags: -I\${includedir}
PC
}

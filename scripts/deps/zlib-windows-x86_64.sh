# zlib for Windows from Debian's libz-mingw-w64-dev: the static library, its headers and its .pc
# (not the DLL's import library), so nothing links the DLL by mistake. Args: source (none), work,
# final prefix, staging.
deps_recipe() {
  local final="$3" stage="$4" from=/usr/$deps_mingw
  mkdir -p "$stage/lib/pkgconfig" "$stage/include"
  cp "$from/lib/libz.a" "$stage/lib/" && cp "$from/include/zlib.h" "$from/include/zconf.h" "$stage/include/" &&
    sed "s|^prefix=.*|prefix=$final|" "$from/lib/pkgconfig/zlib.pc" >"$stage/lib/pkgconfig/zlib.pc"
}

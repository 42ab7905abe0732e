# libsodium as a static library for Windows. Debian's upstream tarball is a git export without
# configure: autoreconf runs on a copy in the work folder, so the shared source tree stays as
# Debian unpacked it. Args: source, work, final prefix, staging.
deps_recipe() {
  local src="$1" work="$2" final="$3" stage="$4"
  mkdir -p "$work/src" && cp -a "$src/." "$work/src/" || return 1
  local cc="$deps_mingw-gcc-posix"
  command -v ccache >/dev/null && cc="ccache $cc"
  (cd "$work/src" && deps_logged ../autoreconf.log autoreconf -fi &&
    deps_logged ../configure.log ./configure --host="$deps_mingw" CC="$cc" --prefix="$final" \
      --disable-shared --enable-static --disable-dependency-tracking) || return 1
  deps_logged "$work/build.log" make -C "$work/src" -j "$(deps_jobs)" || return 1
  deps_logged "$work/install.log" make -C "$work/src" install DESTDIR="$work/destdir" || return 1
  deps_take_destdir "$work/destdir" "$final" "$stage"
}

# OpenSSL's libcrypto and libssl as static libraries for Windows (libssh's back end, and pelk's own
# key generation, AES and HMAC): no engines or modules to load at run time, no tests, no manuals.
# Args: source, work, final prefix, staging.
deps_recipe() {
  local src="$1" work="$2" final="$3" stage="$4"
  local cc="$deps_mingw-gcc-posix"
  command -v ccache >/dev/null && cc="ccache $cc"
  # Built outside the shared source tree, which stays as Debian unpacked it.
  (cd "$work" && deps_logged configure.log perl "$src/Configure" mingw64 no-shared no-tests no-module \
    --prefix="$final" --libdir=lib CC="$cc" CXX="$deps_mingw-g++-posix" AR="$deps_mingw-ar" \
    RANLIB="$deps_mingw-ranlib" RC="$deps_mingw-windres") || return 1
  deps_logged "$work/build.log" make -C "$work" -j "$(deps_jobs)" build_libs || return 1
  deps_logged "$work/install.log" make -C "$work" install_dev DESTDIR="$work/destdir" || return 1
  deps_take_destdir "$work/destdir" "$final" "$stage"
}

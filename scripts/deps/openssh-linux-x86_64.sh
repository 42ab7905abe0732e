# OpenSSH's server only (sshd, sshd-session, sshd-auth), for the tests; nothing is installed into
# the system. The programs find each other under the final prefix, so configure names it.
# Args: source, work, final prefix, staging.
deps_recipe() {
  local src="$1" work="$2" final="$3" stage="$4"
  # Debian's patches change configure.ac; the tarball's configure refuses to run until it is
  # made again (autoconf alone: OpenSSH needs no automake).
  if [ "$src/configure.ac" -nt "$src/configure" ] || [ ! -f "$src/.pelk-autoconf" ]; then
    (cd "$src" && autoconf && autoheader && touch .pelk-autoconf) >"$work/autoconf.log" 2>&1 ||
      { tail -20 "$work/autoconf.log" >&2; return 1; }
  fi
  local cc=cc
  command -v ccache >/dev/null && cc="ccache cc"
  (cd "$work" && CC="$cc" "$src/configure" --prefix="$final" --sysconfdir="$final/etc" --libexecdir="$final/libexec" \
    --with-privsep-path=/run/sshd --with-privsep-user=sshd --with-pid-dir="$final/run" \
    --without-pam --without-selinux --without-kerberos5 --without-libedit --without-security-key-builtin \
    --with-zlib) >"$work/configure.log" 2>&1 || { tail -20 "$work/configure.log" >&2; return 1; }
  make -C "$work" -j "${PELK_JOBS:-$(nproc)}" sshd sshd-session sshd-auth >"$work/build.log" 2>&1 ||
    { tail -20 "$work/build.log" >&2; return 1; }
  mkdir -p "$stage/sbin" "$stage/libexec" "$stage/etc"
  cp "$work/sshd" "$stage/sbin/"
  cp "$work/sshd-session" "$work/sshd-auth" "$stage/libexec/"
  cp "$src/moduli" "$stage/etc/moduli"
}

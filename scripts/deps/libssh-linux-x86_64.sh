# libssh as a static library on its OpenSSL back end, with zlib and the server part (pelk takes
# channels the server opens through it), without GSSAPI. Args: source, work, final prefix, staging.
#
# libssh reads its socket MAX_BUF_SIZE bytes per poll (4 KiB by default): a large download then
# costs a recv, a poll and a pass through the packet callbacks every 4 KiB. Reads as large as the
# pump's writes (256 KiB), as on Windows, make them up to 64 times fewer. The constant only sizes
# that read buffer and a heap buffer for path expansion.
# revision: 1
deps_recipe() {
  local src="$1" work="$2" final="$3" stage="$4"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$work" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$final" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=ON -DWITH_SERVER=ON \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
    -DWITH_PCAP=OFF -DWITH_SYMBOL_VERSIONING=OFF -DWITH_NACL=OFF -DWITH_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS=-DMAX_BUF_SIZE=262144 \
    >"$work/configure.log" 2>&1 || { tail -20 "$work/configure.log" >&2; return 1; }
  cmake --build "$work" -j "${PELK_JOBS:-$(nproc)}" >"$work/build.log" 2>&1 || { tail -20 "$work/build.log" >&2; return 1; }
  cmake --install "$work" --prefix "$stage" >"$work/install.log" 2>&1 || { tail -20 "$work/install.log" >&2; return 1; }
}

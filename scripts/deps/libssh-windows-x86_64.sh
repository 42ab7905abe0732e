# needs: openssl zlib
# libssh as a static library for Windows, on the same version and options as the Linux build:
# OpenSSL back end (far quicker to start than libgcrypt under Wine), zlib, the server part (pelk
# takes channels the server opens through it), no GSSAPI. Args: source, work, final prefix, staging.
#
# One difference: libssh reads its socket MAX_BUF_SIZE bytes per poll (4 KiB by default), and on
# Windows its poll is select() plus a 64-byte MSG_PEEK recv. Under Wine each of those is a round
# trip to wineserver (8 per read), which held downloads to a few MB/s. Reads as large as the
# pump's writes (256 KiB) make them up to 64 times fewer. The constant only sizes that read buffer
# and a heap buffer for path expansion.
# revision: 1
deps_recipe() {
  local src="$1" work="$2" final="$3" stage="$4"
  deps_windows_cmake "$src" "$work" "$final" "$stage" "openssl zlib" \
    -DOPENSSL_USE_STATIC_LIBS=ON \
    -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=ON -DWITH_SERVER=ON \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
    -DWITH_PCAP=OFF -DWITH_SYMBOL_VERSIONING=OFF -DWITH_NACL=OFF -DWITH_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS=-DMAX_BUF_SIZE=262144
}

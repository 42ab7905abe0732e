# nlohmann-json's headers and CMake package, copied from the machine's nlohmann-json3-dev (the
# package's files are the same for every platform). Args: source (none), work, final prefix, staging.
deps_recipe() {
  local final="$3" stage="$4"
  mkdir -p "$stage/include" "$stage/share/cmake" "$stage/share/pkgconfig" &&
    cp -a /usr/include/nlohmann "$stage/include/" &&
    cp -a /usr/share/cmake/nlohmann_json "$stage/share/cmake/" &&
    sed "s|/usr/include|$final/include|" /usr/share/pkgconfig/nlohmann_json.pc >"$stage/share/pkgconfig/nlohmann_json.pc"
}

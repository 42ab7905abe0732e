# fmt as a static library for Windows. Args: source, work, final prefix, staging.
deps_recipe() {
  deps_windows_cmake "$1" "$2" "$3" "$4" "" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

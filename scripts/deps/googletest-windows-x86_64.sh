# GoogleTest and GoogleMock as static libraries for Windows. Args: source, work, final prefix, staging.
deps_recipe() {
  deps_windows_cmake "$1" "$2" "$3" "$4" "" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# toml++'s headers, copied from the machine's libtomlplusplus-dev, used header-only: Debian's .pc
# and CMake package name its compiled shared library, so neither is copied; the Windows build
# defines TOML_HEADER_ONLY=1 itself. Args: source (none), work, final prefix, staging.
deps_recipe() {
  mkdir -p "$4/include" && cp -a /usr/include/toml++ "$4/include/"
}

# Standalone Asio's headers, copied from the machine's libasio-dev. Args: source (none), work,
# final prefix, staging.
deps_recipe() {
  mkdir -p "$4/include" && cp -a /usr/include/asio /usr/include/asio.hpp "$4/include/"
}

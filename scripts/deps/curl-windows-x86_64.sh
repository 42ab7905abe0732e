# libcurl's headers, copied from the machine's libcurl4-openssl-dev (curl/system.h picks the types
# per compiler, so they serve mingw-w64 too). The update channel loads the library itself at run
# time and links nothing of it. Args: source (none), work, final prefix, staging.
deps_recipe() {
  mkdir -p "$4/include" && cp -a /usr/include/x86_64-linux-gnu/curl "$4/include/"
}

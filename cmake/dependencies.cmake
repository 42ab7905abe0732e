# System libraries from Debian packages installed by scripts/setup, and libssh, which setup builds
# from Debian's source package into a cache outside the tree (scripts/deps/).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(pelk_asio INTERFACE)
target_include_directories(pelk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(pelk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(pelk_asio INTERFACE Threads::Threads)

# libssh: a static build of the version pinned in scripts/deps/versions. PELK_LIBSSH_PREFIX points
# elsewhere when set; by default scripts/deps/prefix names the folder in the dependency cache.
find_package(ZLIB REQUIRED)
set(PELK_LIBSSH_PREFIX "" CACHE PATH "libssh install prefix (empty: the dependency cache of scripts/setup)")
set(pelk_libssh_prefix "${PELK_LIBSSH_PREFIX}")
if(NOT pelk_libssh_prefix)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/deps/prefix libssh
                  OUTPUT_VARIABLE pelk_libssh_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/deps/versions)
endif()
if(NOT EXISTS "${pelk_libssh_prefix}/lib/libssh.a" OR NOT EXISTS "${pelk_libssh_prefix}/include/libssh/libssh.h")
  message(FATAL_ERROR "libssh is not built in ${pelk_libssh_prefix}: run scripts/setup")
endif()
message(STATUS "libssh: ${pelk_libssh_prefix}")
add_library(pelk_libssh STATIC IMPORTED GLOBAL)
set_target_properties(pelk_libssh PROPERTIES
  IMPORTED_LOCATION "${pelk_libssh_prefix}/lib/libssh.a"
  INTERFACE_INCLUDE_DIRECTORIES "${pelk_libssh_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

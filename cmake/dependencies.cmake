# System libraries from Debian packages installed by scripts/setup, and libssh, which setup builds
# from Debian's source package into a cache outside the tree (scripts/deps/). The Windows build
# (cmake/toolchain-mingw64.cmake) takes every library from that cache, as static archives.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
if(WIN32)
  # Static archives: their headers must not declare the functions as DLL imports, and what the
  # archives call in Windows itself is linked here (pkg-config's private libraries are not read).
  target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
  target_link_libraries(PkgConfig::SODIUM INTERFACE advapi32)
  target_compile_definitions(PkgConfig::PCRE2 INTERFACE PCRE2_STATIC)
  target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt user32 advapi32)
  # Debian's toml++ package names its compiled shared library; the cache has the headers only.
  find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
  add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
  target_include_directories(PkgConfig::TOMLPP SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIR})
  target_compile_definitions(PkgConfig::TOMLPP INTERFACE TOML_HEADER_ONLY=1)
  # The update channel loads libcurl at run time: only its headers, from the cache.
  find_path(CURL_INCLUDE_DIRS curl/curl.h REQUIRED)
else()
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(pelk_asio INTERFACE)
target_include_directories(pelk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(pelk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(pelk_asio INTERFACE Threads::Threads)
if(WIN32)
  # Windows 10 and later: the named pipes, ConPTY and socket calls Asio and the platform layer use.
  target_compile_definitions(pelk_asio INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(pelk_asio INTERFACE ws2_32 mswsock)
endif()

# libssh: a static build of the version pinned in scripts/deps/versions. PELK_LIBSSH_PREFIX points
# elsewhere when set; by default scripts/deps/prefix names the folder in the dependency cache.
find_package(ZLIB REQUIRED)
set(PELK_LIBSSH_PREFIX "" CACHE PATH "libssh install prefix (empty: the dependency cache of scripts/setup)")
set(pelk_libssh_prefix "${PELK_LIBSSH_PREFIX}")
if(NOT pelk_libssh_prefix)
  set(pelk_deps_platform "")
  if(WIN32)
    set(pelk_deps_platform windows-x86_64)
  endif()
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/deps/prefix libssh ${pelk_deps_platform}
                  OUTPUT_VARIABLE pelk_libssh_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # A changed recipe ("# revision: N") names another folder of the cache.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/deps/versions
               ${CMAKE_SOURCE_DIR}/scripts/deps/libssh-linux-x86_64.sh
               ${CMAKE_SOURCE_DIR}/scripts/deps/libssh-windows-x86_64.sh)
endif()
if(NOT EXISTS "${pelk_libssh_prefix}/lib/libssh.a" OR NOT EXISTS "${pelk_libssh_prefix}/include/libssh/libssh.h")
  message(FATAL_ERROR "libssh is not built in ${pelk_libssh_prefix}: run scripts/setup (--windows for Windows)")
endif()
message(STATUS "libssh: ${pelk_libssh_prefix}")
add_library(pelk_libssh STATIC IMPORTED GLOBAL)
set_target_properties(pelk_libssh PROPERTIES
  IMPORTED_LOCATION "${pelk_libssh_prefix}/lib/libssh.a"
  INTERFACE_INCLUDE_DIRECTORIES "${pelk_libssh_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
if(WIN32)
  set_property(TARGET pelk_libssh APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 iphlpapi)
endif()

# On Linux the C libraries are linked from their static archives where the -dev packages ship
# them (libcrypto, libsodium, PCRE2, libvterm, zlib): every command used to spend more of its
# start resolving libcrypto's and its neighbours' symbols than doing its own work. The C++ ones
# (fmt, toml++) stay shared, so the program keeps one libstdc++.
option(PELK_STATIC_C_LIBS "link the C libraries from their static archives when present (Linux)" ON)
if(PELK_STATIC_C_LIBS AND NOT WIN32)
  # The archive beside a shared library (libX.so -> libX.a), or nothing.
  function(pelk_archive_of library out)
    set(archive "")
    if(library MATCHES "^(.*)\\.so(\\.[0-9.]+)?$")
      if(EXISTS "${CMAKE_MATCH_1}.a")
        set(archive "${CMAKE_MATCH_1}.a")
      endif()
    endif()
    set(${out} "${archive}" PARENT_SCOPE)
  endfunction()
  foreach(target OpenSSL::Crypto ZLIB::ZLIB)
    set(replaced FALSE)
    foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
      get_target_property(location ${target} ${property})
      pelk_archive_of("${location}" archive)
      if(archive)
        set_target_properties(${target} PROPERTIES ${property} "${archive}")
        set(replaced TRUE)
      endif()
    endforeach()
    if(replaced)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS})
    endif()
  endforeach()
  foreach(target PkgConfig::SODIUM PkgConfig::PCRE2 PkgConfig::VTERM)
    get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
    set(linked "")
    foreach(library IN LISTS libraries)
      pelk_archive_of("${library}" archive)
      if(archive)
        list(APPEND linked "${archive}")
      else()
        list(APPEND linked "${library}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${linked};Threads::Threads")
  endforeach()
endif()

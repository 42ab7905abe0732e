# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads) and runs what it builds
# under wine64. The libraries come from the dependency cache that `scripts/setup --windows` fills;
# PELK_DEPS_PREFIXES (a CMake list) names other install prefixes instead, as the dependency
# recipes do when one library builds on another.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(pelk_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${pelk_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${pelk_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${pelk_mingw}-windres)
set(CMAKE_AR ${pelk_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${pelk_mingw}-ranlib CACHE FILEPATH "")

# try_compile projects load this file again: hand them what the first load worked out.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELK_DEPS_PREFIXES PELK_WINE_PREFIX)

get_filename_component(pelk_toolchain_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# Asked at every configure (a changed pin in scripts/deps/versions configures again), never
# cached; a -DPELK_DEPS_PREFIXES given on the command line, even empty, is taken as it stands.
if(NOT DEFINED PELK_DEPS_PREFIXES)
  execute_process(COMMAND "${pelk_toolchain_root}/scripts/deps/prefix" windows
                  OUTPUT_VARIABLE pelk_prefixes OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE pelk_prefix_result)
  if(NOT pelk_prefix_result EQUAL 0)
    message(FATAL_ERROR "scripts/deps/prefix windows failed: run scripts/setup --windows")
  endif()
  string(REPLACE "\n" ";" pelk_prefixes "${pelk_prefixes}")
  set(PELK_DEPS_PREFIXES "${pelk_prefixes}")
endif()

# Only the cache and the cross compiler's own folder are searched for headers, libraries and
# packages; programs (code generators, pkg-config) are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${PELK_DEPS_PREFIXES} /usr/${pelk_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained pelk.exe: static archives only, never a DLL's import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config reads the cache's .pc files and nothing of the build machine's.
set(pelk_pc_path "")
foreach(p IN LISTS PELK_DEPS_PREFIXES)
  list(APPEND pelk_pc_path "${p}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" pelk_pc_path "${pelk_pc_path}")
set(ENV{PKG_CONFIG_LIBDIR} "${pelk_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (and gtest's test listing) run under wine64 in the cache's Wine prefix, quietly.
if(NOT DEFINED PELK_WINE_PREFIX)
  execute_process(COMMAND "${pelk_toolchain_root}/scripts/deps/prefix" wine
                  OUTPUT_VARIABLE pelk_wine OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PELK_WINE_PREFIX "${pelk_wine}")
endif()
find_program(PELK_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(PELK_WINE64 wine64)
if(PELK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${PELK_WINE_PREFIX} WINEDEBUG=-all ${PELK_WINE64})
endif()

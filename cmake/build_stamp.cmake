# The build stamp is fixed when the build is configured (or taken from SOURCE_DATE_EPOCH),
# so every configured build carries its own and the daemon can tell builds apart.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PELK_STAMP_SECONDS "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP PELK_STAMP_SECONDS "%s" UTC)
endif()
# A test can force a distinct stamp to build a second binary of "another build".
if(DEFINED PELK_BUILD_STAMP_OVERRIDE)
  set(PELK_STAMP_SECONDS "${PELK_BUILD_STAMP_OVERRIDE}")
endif()
execute_process(
  COMMAND date -u -d "@${PELK_STAMP_SECONDS}" +%Y%m%d.%H%M%S
  OUTPUT_VARIABLE PELK_STAMP_DATETIME OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_SOURCE_DIR}/src/core/build_info.cpp.in
               ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)

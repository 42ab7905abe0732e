# The Windows build's test programs: the areas that need no Windows service that is not written
# yet. Each program is ONE CTest entry run under wine64 (CMAKE_CROSSCOMPILING_EMULATOR): a Wine
# process takes seconds to start, so the cases of a program run in one process, not one each.
#
# A test file that cannot be built for Windows is left out with its reason; a test that reaches a
# Windows piece still to be written ("... is not available on this platform yet") or a limit of
# Wine is left out by the program's gtest filter, with its reason beside it.

# The portable part of the fixtures: temporary folders and the stand-in credential store.
add_library(pelk_wine_test_support STATIC support/temp_dir.cpp support/fake_credential_store.cpp)
target_include_directories(pelk_wine_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(pelk_wine_test_support PUBLIC pelk_core GTest::gtest GTest::gmock)
target_compile_definitions(pelk_wine_test_support PUBLIC PELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Test files take gtest and the common headers from here, as on Linux.
target_precompile_headers(pelk_wine_test_support PUBLIC
  <gtest/gtest.h> <gmock/gmock.h> <string> <string_view> <vector> <optional> <filesystem> <fmt/format.h>)

# pelk_wine_tests(NAME DIRS dir... [FILES file...] [SKIP_FILES regex...] [EXCLUDE gtest-pattern...] DEPS lib...)
function(pelk_wine_tests name)
  cmake_parse_arguments(A "" "" "DIRS;FILES;SKIP_FILES;EXCLUDE;DEPS" ${ARGN})
  set(srcs ${A_FILES})
  foreach(dir IN LISTS A_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(skip IN LISTS A_SKIP_FILES)
    list(FILTER srcs EXCLUDE REGEX "${skip}")
  endforeach()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pelk_wine_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM pelk_wine_test_support)
  set(filter "*")
  if(A_EXCLUDE)
    list(JOIN A_EXCLUDE ":" excluded)
    set(filter "*-${excluded}")
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_filter=${filter} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
endfunction()

# Core: errors, time, text, JSON kit, protocol records, logs, async primitives.
pelk_wine_tests(pelk_core_tests DIRS core DEPS pelk_core
  # The per-thread owner of the core's caches, whose reason to be is mingw's thread storage.
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/platform/thread_owned_test.cpp
  SKIP_FILES
    # Runs /bin/sh to check the quoting: no POSIX shell under Wine.
    "/core/text/shell_quote_test\\.cpp$"
    # Puts a named pipe (mkfifo) where the audit log stands.
    "/core/log/audit_log_pipe_test\\.cpp$"
  EXCLUDE
    # The process-wide event log keeps its file open for the process's life (by design); Wine's
    # removal of the test's folder then never ends on the deleted-but-open file.
    "EventLogTest.ProcessLogIsSetUpOnceAndSilentBefore"
    # Expects the glibc texts of POSIX error codes; mingw's C runtime says "Unknown error" (and
    # the log path joins with '\\'): the Windows texts come with the Windows step.
    "Messages.ErrorsFromAbsentValues" "Messages.ValueHelpers"
    # Builds paths from narrow strings (the ANSI code page on Windows) and from bytes that are not
    # UTF-8, which a Windows path cannot hold.
    "HostRecords.PoolRowsKeysAndPaths")

# Store: data folder, configuration (TOML kit), secrets, hosts, OpenSSH config.
pelk_wine_tests(pelk_store_tests DIRS store DEPS pelk_store
  SKIP_FILES
    # POSIX modes, stat(), mkfifo(), fork() or the POSIX process fixture in the test itself.
    "/store/data_dir_test\\.cpp$" "/store/data_dir_resolution_test\\.cpp$" "/store/migration_test\\.cpp$"
    "/store/merge_files_test\\.cpp$" "/store/path_edit_test\\.cpp$"
    "/store/secret_store_test\\.cpp$" "/store/config_edit_test\\.cpp$"
    # Runs the system's ssh -G to compare: no OpenSSH client under Wine.
    "/store/ssh_config_openssh_test\\.cpp$"
    # POSIX modes, owners and named pipes, compared with the system's ssh -G.
    "/store/ssh_config_file_test\\.cpp$"
  EXCLUDE
    # Makes a symbolic link: Wine's C runtime answers "Function not implemented".
    "SshConfigConvert.IdentityFilesMustExist"
    # Expect '/'-joined POSIX paths; "~" expansion on Windows is decided in the Windows step.
    "SshConfigConvert.IdentityPathsExpandTokensThenHome" "SshConfigConvert.KnownHostsFiles"
    "SshConfigEnv.TokensAndHome"
    # Set USER or PELK_MASTER_KEY to the empty string: Windows removes a variable set to "".
    "SshConfigEnv.DefaultUser" "SealedSecrets.AnEmptyPassPhraseIsRefused"
    # Expects the POSIX text for reading a folder ("Is a directory"); Windows answers access denied.
    "HostsFile.ByPositionAndUnreadableFiles"
    # A POSIX TZ rule string: the Windows C runtime reads only "XXX[+-]h[YYY]" from TZ.
    "HostValidation.ExpiresDateAtADaylightSavingMidnight")

# The command-line parser: argument values, suggestions and each command's parsing and printing.
pelk_wine_tests(pelk_cli_parse_tests DIRS cli/args cli/commands DEPS pelk_cli
  SKIP_FILES
    # Compares with the system's ssh -G: no OpenSSH client under Wine.
    "/cli/commands/host_export_test\\.cpp$"
    # Hands paths on as c_str(), which is wide text on Windows.
    "/cli/commands/host_import_test\\.cpp$"
    # The PATH edit is a registry value on Windows, not a profile file.
    "/cli/commands/path_test\\.cpp$"
    # Start the built pelk as a child program through the POSIX process fixture.
    "/cli/commands/config_test\\.cpp$" "/cli/commands/audit_test\\.cpp$" "/cli/commands/key_test\\.cpp$"
    "/cli/commands/secret_test\\.cpp$"
  EXCLUDE
    # Expects local paths joined with '/' and "g:" to name a host; on Windows a local path is
    # joined with a backslash and "g:" is a drive (CopyCommandWindows holds those cases).
    "CopyCommand.OperandsBecomeEndpoints")

# The local side of copies: the file tree (links, junctions, removal), file streams, times, paths
# past the classic length limit, and whole copies from this machine to itself through the copy task.
pelk_wine_tests(pelk_local_tree_tests
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/platform/local_tree_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/engine/transfer/local_copy_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/engine/transfer/copy_paths_test.cpp
  DEPS pelk_engine)

# Windows files: owner-only security (SDDL texts and access lists as data, since Wine reads lists
# back as its default), atomic and retried replacement, byte-range and lock files, folders,
# copies, logs and the running program's path.
pelk_wine_tests(pelk_windows_files_tests DIRS windows/files DEPS pelk_platform)

# Processes and sockets: the socket pair libssh gets, ProxyCommand children, detached
# starts, captured program output, the agent connection and the program-file swap. The program
# is its own child: `main` runs a child mode (--echo-lines, --print, ...) instead of the tests.
add_executable(pelk_winproc_tests
  windows/winproc_main.cpp windows/winproc_socket_pair_test.cpp windows/winproc_process_test.cpp
  windows/winproc_agent_test.cpp windows/winproc_program_swap_test.cpp)
target_link_libraries(pelk_winproc_tests PRIVATE pelk_platform pelk_wine_test_support GTest::gtest GTest::gmock)
target_precompile_headers(pelk_winproc_tests REUSE_FROM pelk_wine_test_support)
add_test(NAME pelk_winproc_tests COMMAND pelk_winproc_tests --gtest_brief=1
  # Unix-domain sockets (the stand-in agent's listener): Windows 10 has them, Wine 8.0 does not.
  # Wine 8.0 answers the rename class FileRenameInfoEx with ERROR_INVALID_PARAMETER (87), so a
  # replacing rename by handle falls back to FileRenameInfo there, without POSIX semantics.
  --gtest_filter=*-WinAgentListener.*:WinProgramSwap.AReplacingRenameTakesTheNameOfAFileStillOpen)
set_tests_properties(pelk_winproc_tests PROPERTIES TIMEOUT 1800)

# The local channel over a named pipe: names, first instance, identities and their trust, busy pipe,
# and request and answer lines through both ends in one process.
pelk_wine_tests(pelk_channel_tests DIRS windows/channel DEPS pelk_store pelk_core pelk_platform)

# Windows services of the data folder, secrets, PATH, console and dialogs: the Credential
# Manager, HKEY_CURRENT_USER\Environment, the data folder from LOCALAPPDATA, the console and
# dialog decisions as data (no console under a pipe; no dialog is ever opened here), and the
# hidden-input choice through stand-in sources.
pelk_wine_tests(pelk_winsvc_tests
  FILES windows/credential_manager_test.cpp windows/keyring_secret_store_test.cpp
        windows/user_path_registry_test.cpp windows/data_folder_windows_test.cpp
        platform/console_and_dialogs_test.cpp cli/hidden_input_sources_test.cpp
  DEPS pelk_cli)

# The update channel's URL rules: on Windows the library-free parser is the one in use (WinHTTP
# fetches but parses nothing for the channel).
pelk_wine_tests(pelk_update_url_tests FILES update/url_reference_test.cpp DEPS pelk_update)

# Not a test: the end-to-end script runs pelk.exe through it, so a Windows exit code survives Wine
# killing a process that is slow to leave after its last thread ended.
add_executable(pelk_exit_code_runner windows/exit_code_runner.cpp)
target_link_libraries(pelk_exit_code_runner PRIVATE pelk_platform pelk_core)

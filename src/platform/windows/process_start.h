// Creating a process the way every starter here needs it: a command line quoted so that the
// child's argument parser gets the words back, an environment built from this one, and only the
// handles named for its standard streams inherited, never any other handle of this process.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelk::win {

// One word as the Windows argument parser reads it back (the C runtime's and CommandLineToArgvW's
// rules: quotes around blanks and quotes, backslashes doubled only before a quote).
std::wstring quote_argument(std::wstring_view word);
std::wstring command_line(const std::vector<std::string>& words);

struct ProcessStart {
  // Empty: the system finds the first word of the command line (the program folder, the
  // current folder, the system folders, then PATH).
  std::wstring application;
  std::wstring command_line;
  // Set (or replaced) on top of this process's environment; `drop_env` names are removed.
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> drop_env;
  // Inheritable handles for the child's standard streams; all three or none.
  HANDLE std_in = nullptr, std_out = nullptr, std_err = nullptr;
  DWORD flags = 0;
  // The folder the child starts in; empty: this process's.
  std::wstring cwd;
};

// PROCESS_INFORMATION with both handles open, or IO and the system's text.
Result<PROCESS_INFORMATION> start_process(const ProcessStart& start);

// The null device, opened inheritable for a child's standard stream.
HANDLE open_null_device(bool for_writing);

}  // namespace pelk::win

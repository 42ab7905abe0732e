// `pelk file`: remote file read, write, edit, ls and stat, and the record they fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The entries of `FileCmd`, one per subcommand.
namespace file_cmd_entries {

struct Read {
  std::string host;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool sudo = false;
  std::optional<std::string> encoding;
  bool operator==(const Read&) const = default;
};

struct Write {
  std::string host;
  std::string path;
  std::optional<std::filesystem::path> from_file;
  bool from_stdin = false;
  std::optional<std::string> content;
  std::optional<std::string> mode;
  bool no_backup = false;
  bool mkdirs = false;
  bool sudo = false;
  std::optional<std::string> expect_sha256;
  bool secrets = false;
  bool operator==(const Write&) const = default;
};

struct Edit {
  std::string host;
  std::string path;
  std::optional<std::string> old;
  std::optional<std::string> new_;  // `new`
  std::optional<std::filesystem::path> old_file;
  std::optional<std::filesystem::path> new_file;
  bool replace_all = false;
  bool no_backup = false;
  bool sudo = false;
  bool secrets = false;
  bool operator==(const Edit&) const = default;
};

struct Ls {
  std::string host;
  std::string path;
  bool operator==(const Ls&) const = default;
};

struct Stat {
  std::string host;
  std::string path;
  bool operator==(const Stat&) const = default;
};

}  // namespace file_cmd_entries

struct FileCmd {
  using Read = file_cmd_entries::Read;
  using Write = file_cmd_entries::Write;
  using Edit = file_cmd_entries::Edit;
  using Ls = file_cmd_entries::Ls;
  using Stat = file_cmd_entries::Stat;

  // One alternative per row of the subcommand table (file_args.cpp), in its order: the build checks it.
  std::variant<Read, Write, Edit, Ls, Stat> value;
  bool operator==(const FileCmd&) const = default;
};

extern const CommandSpec kFileCommand;

Result<FileCmd> file_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const FileCmd& cmd);

}  // namespace pelk::cli

// `cp`, `upload` and `download`: their path operands and the copy options they share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// A new option needs a field here, a row in kCopyOpts and a read in copy_opts_from_matches.
struct CopyOpts {
  bool sudo = false;
  // Empty when the option was not given, which keeps the default apart from a mode that was typed.
  std::optional<std::string> mode;
  bool recursive = false;
  bool checksum = false;
  std::vector<std::string> exclude;
  bool delete_ = false;  // `delete`
  bool dry_run = false;
  bool links = false;
  bool verify = false;
  bool force = false;

  bool operator==(const CopyOpts&) const = default;
};

struct Cp {
  // Sources first, destination last; the argument table asks for at least two.
  std::vector<std::string> paths;
  CopyOpts opts;
  bool operator==(const Cp&) const = default;
};

// The last path is on the host and the ones before it are local.
struct Upload {
  std::string host;
  std::vector<std::string> paths;
  CopyOpts opts;
  bool operator==(const Upload&) const = default;
};

// The reverse of Upload: the last path is local and the ones before it are on the host.
struct Download {
  std::string host;
  std::vector<std::string> paths;
  CopyOpts opts;
  bool operator==(const Download&) const = default;
};

extern const CommandSpec kCpCommand;
extern const CommandSpec kUploadCommand;
extern const CommandSpec kDownloadCommand;

Result<CopyOpts> copy_opts_from_matches(Matches& m);
Result<Cp> cp_from_matches(Matches& m);
Result<Upload> upload_from_matches(Matches& m);
Result<Download> download_from_matches(Matches& m);

}  // namespace pelk::cli

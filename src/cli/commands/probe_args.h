// `status`, `perf`, `diag` and `logs`: a host's health and logs, and the records they fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// Every field starts at a plain default, so a record can be built empty and then filled by
// status_from_matches.
struct Status {
  std::string host;
  std::vector<std::string> only;
  std::size_t top = 0;
  bool sudo = false;
  bool operator==(const Status&) const = default;
};

struct Perf {
  std::string host;
  // Duration and interval stay text here, so this record holds whatever was typed and its type
  // rules out no malformed value.
  std::string duration;
  std::string interval;
  bool series = false;
  bool operator==(const Perf&) const = default;
};

struct Diag {
  std::string host;
  bool sudo = false;
  bool operator==(const Diag&) const = default;
};

struct Logs {
  std::string host;
  // An unset optional keeps "not given" apart from an empty value, and the defaulted comparison
  // tells the two apart as well.
  std::optional<std::string> unit;
  // When set, remote_arguments lists this as a remote path, so check_command_arguments refuses a
  // value such as C:/var/log/x.
  std::optional<std::string> file;
  std::optional<std::string> since;
  std::optional<std::string> grep;
  std::optional<std::string> priority;
  std::uint64_t tail = 0;
  bool sudo = false;
  bool operator==(const Logs&) const = default;
};

extern const CommandSpec kStatusCommand;
extern const CommandSpec kPerfCommand;
extern const CommandSpec kDiagCommand;
extern const CommandSpec kLogsCommand;

Result<Status> status_from_matches(Matches& m);
Result<Perf> perf_from_matches(Matches& m);
Result<Diag> diag_from_matches(Matches& m);
Result<Logs> logs_from_matches(Matches& m);

}  // namespace pelk::cli

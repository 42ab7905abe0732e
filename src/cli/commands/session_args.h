// `pelk session`: the calling agent, the eleven subcommands and the screen wait conditions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The screen conditions of `session send`, `read` and `wait`.
struct WaitArgs {
  // Empty when the condition was not asked for. This and `gone` hold the regular expression as
  // typed.
  std::optional<std::string> until;
  std::optional<std::string> gone;
  // A duration still in its text form, not a pattern.
  std::optional<std::string> stable;
  bool operator==(const WaitArgs&) const = default;
};

// The entries of `SessionCmd`, one per subcommand.
namespace session_cmd_entries {

struct Open {
  std::string host;
  std::optional<std::string> name;
  // Empty means no size was asked for, which is different from a size of 0.
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::vector<std::string> respond;
  bool no_autofill = false;
  std::optional<std::string> encoding;
  bool persist = false;
  bool operator==(const Open&) const = default;
};

struct Run {
  std::string id;
  // One element per word, in the order typed.
  std::vector<std::string> command;
  // The 90s default comes from the argument definition, not from this type: a `Run` made by hand
  // has an empty timeout. The same holds for the other `timeout` and `wait` strings below.
  std::string timeout;
  bool no_wait = false;
  bool operator==(const Run&) const = default;
};

struct Send {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> keys;
  bool enter = false;
  bool paste = false;
  // The quiet period that ends a wait in line mode; the screen conditions are in `wait_args`.
  std::string wait;
  std::string timeout;
  std::optional<std::string> if_prompt;
  WaitArgs wait_args;
  bool operator==(const Send&) const = default;
};

struct Read {
  std::string id;
  std::string wait;
  std::string timeout;
  WaitArgs wait_args;
  bool operator==(const Read&) const = default;
};

struct Wait {
  std::string id;
  std::string timeout;
  WaitArgs wait_args;
  bool operator==(const Wait&) const = default;
};

struct Expect {
  std::string id;
  // After parsing exactly one of this and `pattern_flag` is set, so a user of the record has to
  // look at both.
  std::optional<std::string> pattern;
  std::optional<std::string> pattern_flag;
  std::string timeout;
  bool operator==(const Expect&) const = default;
};

struct Screen {
  std::string id;
  bool operator==(const Screen&) const = default;
};

// The positional sizes and the option sizes are separate fields, and a size may be present in both
// forms. With all four empty the parser refuses the command.
struct Resize {
  std::string id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols_flag;
  std::optional<std::uint16_t> rows_flag;
  bool operator==(const Resize&) const = default;
};

struct List {
  std::optional<std::string> host;
  bool operator==(const List&) const = default;
};

struct Close {
  std::string id;
  bool operator==(const Close&) const = default;
};

struct Log {
  std::string id;
  // Zero only in a record made by hand; a parsed command line gives 200 unless `--tail` says
  // otherwise.
  std::uint64_t tail = 0;
  bool operator==(const Log&) const = default;
};

}  // namespace session_cmd_entries

// The family record the subcommand table works on, which requires the member to be called `value`.
// The aliases let other code write `SessionCmd::Run`. A default-made one holds `Open`, the first
// alternative.
struct SessionCmd {
  using Open = session_cmd_entries::Open;
  using Run = session_cmd_entries::Run;
  using Send = session_cmd_entries::Send;
  using Read = session_cmd_entries::Read;
  using Wait = session_cmd_entries::Wait;
  using Expect = session_cmd_entries::Expect;
  using Screen = session_cmd_entries::Screen;
  using Resize = session_cmd_entries::Resize;
  using List = session_cmd_entries::List;
  using Close = session_cmd_entries::Close;
  using Log = session_cmd_entries::Log;

  // One alternative per row of the subcommand table (session_args.cpp), in its order: the build checks it.
  std::variant<Open, Run, Send, Read, Wait, Expect, Screen, Resize, List, Close, Log> value;
  bool operator==(const SessionCmd&) const = default;
};

struct SessionArgs {
  // The name from `--as` or PELK_AGENT, empty when neither gives one.
  std::optional<std::string> agent;
  SessionCmd cmd;
  bool operator==(const SessionArgs&) const = default;
};

extern const CommandSpec kSessionCommand;

// Shared by the readers of `send`, `read` and `wait`; its matches must be those of the subcommand,
// not of `session`.
Result<WaitArgs> wait_args_from_matches(Matches& m);
Result<SessionArgs> session_cmd_from_arg_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const SessionArgs& args);

}  // namespace pelk::cli

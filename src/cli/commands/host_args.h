// `pelk host`: the thirteen subcommands that manage saved hosts, and the records they fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// Plain records carry one parsed `pelk host` command line from the argument matches to the arm
// that runs it. `host_from_matches` returns a `HostCmd`, whose variant holds the record of the
// chosen subcommand. An arm gets that record along with the stores and the context, and an empty
// optional tells it that no value was given.
struct HostAddArgs {
  std::string alias;
  std::string hostname;
  std::uint16_t port = 22;
  std::string user;
  bool password_stdin = false;
  bool ask_password = false;
  std::optional<std::string> key;
  std::optional<std::string> key_name;
  std::optional<std::string> jump;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::string> encoding;
  std::optional<std::string> proxy_command;
  bool legacy_algos = false;
  std::optional<std::string> host_key_policy;
  std::optional<std::string> compression;
  std::optional<std::string> expires;
  bool no_test = false;
  bool operator==(const HostAddArgs&) const = default;
};

struct HostEditArgs {
  std::string alias;
  std::optional<std::string> hostname;
  // No default of 22 as in `HostAddArgs`: an explicit 22 stays distinct from no port at all.
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> key;
  std::optional<std::string> key_name;
  // A separate flag, since an empty `key` already stands for "no value given" and cannot also ask
  // for removal.
  bool no_key = false;
  std::optional<std::string> jump;
  bool no_jump = false;
  std::optional<std::string> group;
  std::vector<std::string> add_tag;
  std::vector<std::string> rm_tag;
  std::optional<std::string> note;
  std::optional<std::string> encoding;
  std::optional<std::string> proxy_command;
  bool legacy_algos = false;
  bool no_legacy_algos = false;
  std::optional<std::string> host_key_policy;
  std::optional<std::string> host_key_alias;
  std::optional<std::string> compression;
  std::optional<std::string> expires;
  bool operator==(const HostEditArgs&) const = default;
};

// The entries of `HostCmd`, one per subcommand.
namespace host_cmd_entries {

struct Add {
  HostAddArgs args;
  bool operator==(const Add&) const = default;
};

struct List {
  std::optional<std::string> query;
  std::optional<std::string> tag;
  std::optional<std::string> group;
  bool operator==(const List&) const = default;
};

struct Show {
  std::string alias;
  bool operator==(const Show&) const = default;
};

struct Edit {
  HostEditArgs args;
  bool operator==(const Edit&) const = default;
};

struct Rm {
  std::string alias;
  bool keep_secrets = false;
  bool operator==(const Rm&) const = default;
};

struct SetPassword {
  std::string alias;
  bool sudo = false;
  bool passphrase = false;
  bool from_stdin = false;
  bool clear = false;
  bool operator==(const SetPassword&) const = default;
};

// Without `ssh_config` the arm reads `.ssh/config` in the user's home. One rejected host stops the
// whole import with exit code 64, before any record is saved.
struct Import {
  std::optional<std::filesystem::path> ssh_config;
  bool dry_run = false;
  bool operator==(const Import&) const = default;
};

// An empty `alias` checks the hosts of the whole file, a given one just that host; the exit code
// is 64 if any checked host has config errors.
struct CheckConfig {
  std::optional<std::string> alias;
  std::optional<std::filesystem::path> ssh_config;
  bool operator==(const CheckConfig&) const = default;
};

struct Test {
  std::string alias;
  bool operator==(const Test&) const = default;
};

struct Prune {
  std::optional<std::string> unused;
  bool dry_run = false;
  bool operator==(const Prune&) const = default;
};

// No selector means all saved hosts. Saved jump hosts are added either way.
struct Export {
  std::optional<std::string> selector;
  bool operator==(const Export&) const = default;
};

struct Trust {
  std::string alias;
  // Compared, with outer blanks trimmed, to the key the host presents; a mismatch records nothing.
  // When empty, a key not yet known is recorded only after a yes at the terminal, else just
  // reported with exit code 0.
  std::optional<std::string> fingerprint;
  bool operator==(const Trust&) const = default;
};

// Unlike `Test` and `Trust`, this goes to a running daemon only and fails without one.
struct Disconnect {
  std::string alias;
  bool operator==(const Disconnect&) const = default;
};

}  // namespace host_cmd_entries

// The entries live outside this struct because their default member initialisers, if nested here,
// would not be usable by the variant until `HostCmd` is complete. A default-constructed `HostCmd`
// holds an `Add` with an empty alias.
struct HostCmd {
  using Add = host_cmd_entries::Add;
  using List = host_cmd_entries::List;
  using Show = host_cmd_entries::Show;
  using Edit = host_cmd_entries::Edit;
  using Rm = host_cmd_entries::Rm;
  using SetPassword = host_cmd_entries::SetPassword;
  using Import = host_cmd_entries::Import;
  using CheckConfig = host_cmd_entries::CheckConfig;
  using Test = host_cmd_entries::Test;
  using Prune = host_cmd_entries::Prune;
  using Export = host_cmd_entries::Export;
  using Trust = host_cmd_entries::Trust;
  using Disconnect = host_cmd_entries::Disconnect;

  // One alternative per row of the subcommand table (host_args.cpp), in its order: the build checks it.
  std::variant<Add, List, Show, Edit, Rm, SetPassword, Import, CheckConfig, Test, Prune, Export, Trust, Disconnect>
      value;
  // Compares the alternative first, so `Show` and `Test` with the same alias are unequal.
  bool operator==(const HostCmd&) const = default;
};

extern const CommandSpec kHostCommand;

// `m` is taken by non-const reference, so do not count on it being unchanged after the call.
Result<HostCmd> host_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const HostCmd& cmd);

}  // namespace pelk::cli

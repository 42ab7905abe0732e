// `pelk secret` and `pelk key`: named secrets and generated key pairs, and the records they fill.
#pragma once

#include <string>
#include <variant>

#include "cli/args/arg_spec.h"
#include "cli/args/matches.h"
#include "core/error.h"

namespace pelk::cli {

// The entries of `SecretCmd`, one per subcommand.
namespace secret_cmd_entries {

struct Set {
  std::string name;
  bool from_stdin = false;
  bool operator==(const Set&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Rm {
  std::string name;
  bool operator==(const Rm&) const = default;
};

}  // namespace secret_cmd_entries

struct SecretCmd {
  using Set = secret_cmd_entries::Set;
  using List = secret_cmd_entries::List;
  using Rm = secret_cmd_entries::Rm;
  // One alternative per row of the subcommand table (credential_args.cpp), in its order: the build checks it.
  std::variant<Set, List, Rm> value;
  bool operator==(const SecretCmd&) const = default;
};

// The entries of `KeyCmd`, one per subcommand.
namespace key_cmd_entries {

struct Gen {
  std::string name;
  std::string kind;
  bool operator==(const Gen&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Show {
  std::string name;
  bool operator==(const Show&) const = default;
};

struct Rm {
  std::string name;
  bool operator==(const Rm&) const = default;
};

struct Deploy {
  std::string host;
  std::string key;
  bool operator==(const Deploy&) const = default;
};

}  // namespace key_cmd_entries

struct KeyCmd {
  using Gen = key_cmd_entries::Gen;
  using List = key_cmd_entries::List;
  using Show = key_cmd_entries::Show;
  using Rm = key_cmd_entries::Rm;
  using Deploy = key_cmd_entries::Deploy;
  // One alternative per row of the subcommand table (credential_args.cpp), in its order: the build checks it.
  std::variant<Gen, List, Show, Rm, Deploy> value;
  bool operator==(const KeyCmd&) const = default;
};

extern const CommandSpec kSecretCommand;
extern const CommandSpec kKeyCommand;

Result<SecretCmd> secret_from_matches(Matches& m);
Result<KeyCmd> key_from_matches(Matches& m);

// The definition of the subcommand the record holds.
const CommandSpec* subcommand_spec(const SecretCmd& cmd);
const CommandSpec* subcommand_spec(const KeyCmd& cmd);

}  // namespace pelk::cli

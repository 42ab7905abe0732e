// Reads an OpenSSH client configuration: lines and words with OpenSSH's quoting, Include,
// Host and Match blocks, first-value precedence. It answers which directives apply to one host
// name and which concrete names the text declares. Lines that cannot be used are skipped and
// unsupported Match criteria come back as warnings; only an included file that cannot be taken
// (see store/ssh_config_file.h) fails the whole reading, as it fails OpenSSH's.
//
// Text is read as bytes, as OpenSSH reads it: a comment may hold anything, and a value keeps
// its bytes even where they are not UTF-8. Such a value is reported with the place it stands,
// so that whoever needs it as text can refuse it by name.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

struct SshConfigEntry {
  // IncludeStart and IncludeEnd enclose the entries of one included file: the block state at the
  // Include line governs them (a file included where no block applies contributes nothing), and
  // comes back after them, as in OpenSSH's client.
  enum class Kind { HostBlock, MatchBlock, Directive, IncludeStart, IncludeEnd };
  Kind kind = Kind::Directive;
  std::string keyword;               // lower-case; "host"/"match" for blocks
  std::vector<std::string> values;   // patterns, criteria or directive values, case kept
  std::string file;                  // the file the line stands in; empty for a text given as it is
  int line = 0;                      // its line number there, from 1
};

// Where an entry stands, for messages: "{file}, line {n}", or "line {n}" in a text given as it is.
std::string ssh_config_place(const SshConfigEntry& entry);

struct ResolvedSshHost {
  // "Match {}" for each unsupported criterion of a Match line whose supported criteria held.
  std::vector<std::string> warnings;
  // Lower-case keyword to its stored values (never empty), unexpanded.
  std::map<std::string, std::vector<std::string>> options;
  // What is read as OpenSSH reads it but not carried out the same way ("match canonical: ...",
  // "include: {file} is nested more than 16 levels deep; not read"): texts for the host's
  // configuration warnings.
  std::vector<std::string> notes;
  // Stored values whose bytes are not UTF-8, with their keyword and place, in file order.
  struct Undecodable {
    std::string keyword;
    std::string place;
  };
  std::vector<Undecodable> undecodable;

  // The keyword's values (empty when absent) and its first value.
  const std::vector<std::string>& values(std::string_view keyword) const;
  std::optional<std::string> first(std::string_view keyword) const;
};

// Appends the entries of `text` (a leading byte-order mark is dropped), which stands in `file`;
// Include lines below depth 16 are replaced by the entries of the files they name (relative paths
// against `include_base`), one at depth 16 stays a directive (resolving notes its files as unread).
// A missing included file or folder adds nothing; one that cannot be taken fails with
// read_ssh_config_file's error.
Result<void> parse_ssh_config(std::string_view text, const std::filesystem::path& include_base, int depth,
                              std::vector<SshConfigEntry>& entries, const std::filesystem::path& file = {});

// The files one Include argument names, in the order they are read.
std::vector<std::filesystem::path> expand_include_path(std::string_view argument,
                                                       const std::filesystem::path& include_base);

// Bytes that are not UTF-8 match only themselves, one character per byte.
bool wildcard_match(std::string_view pattern, std::string_view text, bool ignore_case);
// Comma lists with '!' negations: true when a positive piece matches and no negated one does.
bool match_host_patterns(const std::vector<std::string>& patterns, std::string_view name);

// Resolution runs twice when a `Match final` line (or CanonicalizeHostname) asks for it, as
// OpenSSH's client does: the second pass matches Host lines against the expanded HostName and
// holds `canonical` and `final`; values found first stay.
// `file` names where `text` came from, for the places of undecodable values.
Result<ResolvedSshHost> resolve_ssh_host(std::string_view text, const std::filesystem::path& include_base,
                                         std::string_view host_name,
                                         const std::optional<std::string>& user = std::nullopt,
                                         const std::filesystem::path& file = {});

// HostName's first value with its tokens expanded for `name` (port 22, no remote user yet),
// else `name`: the address a host connects to, and what `Match host` compares.
std::string resolved_host_address(const ResolvedSshHost& resolved, std::string_view name);

// Names of Host lines without wildcards or negation, first spelling kept, in order, each with
// the place of the Host line that first names it.
struct ConcreteHostName {
  std::string name;
  std::string place;
};
Result<std::vector<ConcreteHostName>> list_concrete_hosts(std::string_view text,
                                                          const std::filesystem::path& include_base,
                                                          const std::filesystem::path& file = {});
// The names alone.
Result<std::vector<std::string>> list_concrete_host_names(std::string_view text,
                                                          const std::filesystem::path& include_base,
                                                          const std::filesystem::path& file = {});

}  // namespace pelk

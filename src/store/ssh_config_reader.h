// Reads an OpenSSH client configuration: lines and words with OpenSSH's quoting, Include,
// Host and Match blocks, first-value precedence. It answers which directives apply to one host
// name and which concrete names the text declares. Nothing here fails: what cannot be used is
// skipped, and unsupported Match criteria come back as warnings.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

struct SshConfigEntry {
  // IncludeStart and IncludeEnd enclose the entries of one included file: the block state at the
  // Include line governs them (a file included where no block applies contributes nothing), and
  // comes back after them, as in OpenSSH's client.
  enum class Kind { HostBlock, MatchBlock, Directive, IncludeStart, IncludeEnd };
  Kind kind = Kind::Directive;
  std::string keyword;               // lower-case; "host"/"match" for blocks
  std::vector<std::string> values;   // patterns, criteria or directive values, case kept
};

struct ResolvedSshHost {
  // "Match {}" for each unsupported criterion of a Match line whose supported criteria held.
  std::vector<std::string> warnings;
  // Lower-case keyword to its stored values (never empty), unexpanded.
  std::map<std::string, std::vector<std::string>> options;
  // What is read as OpenSSH reads it but not carried out the same way ("match canonical: ..."):
  // texts for the host's configuration warnings.
  std::vector<std::string> notes;

  // The keyword's values (empty when absent) and its first value.
  const std::vector<std::string>& values(std::string_view keyword) const;
  std::optional<std::string> first(std::string_view keyword) const;
};

// Appends the entries of `text` (a leading byte-order mark is dropped); Include lines below depth 16 are replaced by the entries of
// the files they name (relative paths against `include_base`).
void parse_ssh_config(std::string_view text, const std::filesystem::path& include_base, int depth,
                      std::vector<SshConfigEntry>& entries);

// The files one Include argument names, in the order they are read.
std::vector<std::filesystem::path> expand_include_path(std::string_view argument,
                                                       const std::filesystem::path& include_base);

bool wildcard_match(std::string_view pattern, std::string_view text, bool ignore_case);
// Comma lists with '!' negations: true when a positive piece matches and no negated one does.
bool match_host_patterns(const std::vector<std::string>& patterns, std::string_view name);

// Resolution runs twice when a `Match final` line (or CanonicalizeHostname) asks for it, as
// OpenSSH's client does: the second pass matches Host lines against the expanded HostName and
// holds `canonical` and `final`; values found first stay.
ResolvedSshHost resolve_ssh_host(std::string_view text, const std::filesystem::path& include_base,
                                 std::string_view host_name, const std::optional<std::string>& user = std::nullopt);

// HostName's first value with its tokens expanded for `name` (port 22, no remote user yet),
// else `name`: the address a host connects to, and what `Match host` compares.
std::string resolved_host_address(const ResolvedSshHost& resolved, std::string_view name);

// Names of Host lines without wildcards or negation, first spelling kept, in order.
std::vector<std::string> list_concrete_host_names(std::string_view text, const std::filesystem::path& include_base);

}  // namespace pelk

// Our TOML writer: builds a document table by table with one writer per kind of field, and
// gives the exact text the system's files and printed configuration use (hosts.toml,
// remotes.toml, `config` output). Reading TOML is toml++'s job; writing is ours.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

struct Facts;
struct RemoteFacts;

class TomlDocument {
 public:
  // With multi-line arrays on, lists of two or more texts take one line per element.
  explicit TomlDocument(bool multiline_arrays = true);

  // Opens a sub-table `key` under the open table; it is the open table until closed.
  void open_table(std::string_view key);
  // Opens a new element of the array of tables `key` under the open table.
  void open_array_element(std::string_view key);
  // Makes the parent of the open table the open table again.
  void close_table();

  // Appends one "key = value" line to the open table; `value` is already TOML.
  void append_field(std::string_view key, std::string_view value);
  bool multiline_arrays() const { return multiline_arrays_; }

  // The finished text: tables in the order they were opened, headers, blank lines between.
  std::string finish() const;

 private:
  struct Table {
    std::vector<std::string> path;
    bool array_element = false;
    bool has_sub_table = false;
    std::string body;
    std::size_t parent = 0;
  };
  void open(std::string_view key, bool array_element);

  bool multiline_arrays_;
  std::vector<Table> tables_;
  std::size_t open_ = 0;
};

// The one failure a field writer can report; callers of the hosts/remotes writers turn it into
// INTERNAL "toml serialize: {}".
inline constexpr std::string_view kTomlWriteError = "an error occurred when writing a value";

// A text as a TOML string, in the form its content calls for (basic, literal, multi-line).
std::string toml_string(std::string_view text);
// A key: bare when it is made of ASCII letters, digits, '-' and '_', else quoted.
std::string toml_key(std::string_view key);

Result<void> toml_write_text_field(TomlDocument& doc, std::string_view key, std::string_view value);
Result<void> toml_write_optional_text_field(TomlDocument& doc, std::string_view key,
                                            const std::optional<std::string>& value);
Result<void> toml_write_bool_field(TomlDocument& doc, std::string_view key, bool value);
Result<void> toml_write_u16_field(TomlDocument& doc, std::string_view key, std::uint16_t value);
Result<void> toml_write_u64_field(TomlDocument& doc, std::string_view key, std::uint64_t value);
Result<void> toml_write_i64_field(TomlDocument& doc, std::string_view key, std::int64_t value);
Result<void> toml_write_text_list_field(TomlDocument& doc, std::string_view key, std::span<const std::string> values);
// The `facts` sub-table of a host (nothing when absent; a bare header when present but empty).
Result<void> toml_write_facts_table(TomlDocument& doc, const std::optional<Facts>& facts);
// The `facts` sub-table of a remote.
Result<void> toml_write_remote_facts_table(TomlDocument& doc, const std::optional<RemoteFacts>& facts);
// The `algorithms` sub-table of a host, one line per entry in key order.
Result<void> toml_write_algorithms_table(TomlDocument& doc, const std::map<std::string, std::string>& algorithms);

// One auto-responder rule as the configuration printer writes it.
struct TomlResponderRow {
  std::string_view pattern;
  std::string_view reply;
  bool enter = false;
};
// The `responders` field line with [] when there are none; otherwise one element of the array
// of tables `responders` per rule. Later settings still go into the root table.
Result<void> responders_to_toml(TomlDocument& doc, std::span<const TomlResponderRow> rules);

}  // namespace pelk
